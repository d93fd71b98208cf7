/*
 * Checks how the create, remove, rename, open and close payloads and their replies are encoded,
 * decoded and refused. Sample values go through the codec and must come back equal, and a few are
 * also compared with fixed JSON text, so a change made alike to encoder and decoder still shows.
 * For refusals, payloadCheck alters a copy of a sample, wraps it in a request and decodes it, and
 * runValidationCases compares the failure message. Several rows break two rules at once, which
 * makes the order of the checks part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"
#include "TrustedVolumePayloadTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_volume_mutation_handle_payload_tests {
namespace {

using namespace testing;
using Codec = TrustedXPCVolumeWireCodec;
using Op = TrustedXPCDataPlaneOperation;

static_assert(TrustedXPCVolumeRequestPayload<TrustedCreatePayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedRemovePayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedRenamePayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedOpenPayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedCloseOpenPayload>);
// The negative case guards the concept itself: one loose enough to accept a reply would still
// satisfy the five assertions above.
static_assert(!TrustedXPCVolumeRequestPayload<TrustedMutationReply>);

// Goes through the codec with no request around the bytes, so neither an operation nor an open
// identifier takes part. That suits replies and a bare open handle; request payloads go through
// decodeUnder instead.
template <typename T>
T roundTrip(const T& value) {
    return Codec::decode<T>(Codec::encode(value));
}

// std::span has no equality operator, so the operations are copied into a vector that EXPECT_EQ
// can compare and print.
std::vector<Op> operationsOf(std::span<const Op> ops) { return std::vector<Op>(ops.begin(), ops.end()); }

// The mode is octal: 0644 is 420 in decimal, the number that appears in the pinned JSON below.
const TrustedCreatePayload sampleCreate{"handle-root", "draft.txt", TrustedVolumeNodeKind::file, 0644};
const TrustedRemovePayload sampleRemove{"handle-root", "handle-7", "draft.txt"};
// Source and destination differ in both parent and name, so an encoder that swapped the two sides
// would change the pinned text.
const TrustedRenamePayload sampleRename{"handle-7", "handle-root", "draft.txt", "handle-docs", "final.txt", std::nullopt};

// Fills the optional parts of the receipt as well. UINT64_MAX has no exact double, so a decoder
// that read the number through floating point would return a different value and break the
// equality check. The verifier of 0 shows that zero is carried like any other number.
TrustedMutationReply sampleMutationReply() {
    TrustedDurableMutationReceipt receipt{"mutation-1", UINT64_MAX, hashOf('e'), validSession(), validNode(),
                                          validOpen(), {{"handle-root", 3}, {"handle-docs", 0}}};
    return TrustedMutationReply{receipt, validScope()};
}

// MARK: - Namespace mutations

TEST(TrustedVolumeMutationPayloads, EachTypeHasExactlyItsOperation) {
    // Whole vectors are compared, so an extra operation fails here just as a missing one does.
    EXPECT_EQ(operationsOf(TrustedCreatePayload::operations()), std::vector<Op>{Op::create});
    EXPECT_EQ(operationsOf(TrustedRemovePayload::operations()), std::vector<Op>{Op::remove});
    EXPECT_EQ(operationsOf(TrustedRenamePayload::operations()), std::vector<Op>{Op::rename});
}

TEST(TrustedVolumeMutationPayloads, EveryPayloadAndReplyDecodesBackEqual) {
    EXPECT_EQ(decodeUnder(Op::create, sampleCreate), sampleCreate);
    TrustedCreatePayload directory = sampleCreate;
    directory.kind = TrustedVolumeNodeKind::directory;
    // Zero is the lowest mode and must survive as a real value, not be taken for an absent one.
    directory.mode = 0;
    EXPECT_EQ(decodeUnder(Op::create, directory), directory);
    EXPECT_EQ(decodeUnder(Op::remove, sampleRemove), sampleRemove);
    EXPECT_EQ(decodeUnder(Op::rename, sampleRename), sampleRename);
    TrustedRenamePayload replacing = sampleRename;
    // The replaced handle has to differ from the renamed one, handle-7, because a rename that
    // replaces itself is refused.
    replacing.replacedHandleID = "handle-9";
    EXPECT_EQ(decodeUnder(Op::rename, replacing), replacing);
    // The reply is larger than one payload may be once it carries a whole
    // session, node and open; its keyed form still round-trips.
    const auto reply = sampleMutationReply();
    const auto json = TrustedVolumeWireCoding<TrustedMutationReply>::encode(reply);
    EXPECT_EQ(TrustedVolumeWireCoding<TrustedMutationReply>::decode(platform::json::JsonView(json)), reply);
    TrustedMutationReply small = reply;
    // Dropping the node, the open and the verifiers makes the reply small enough for the codec. It
    // also covers the absent optionals and the empty list, while the session stays in place.
    small.receipt.node.reset();
    small.receipt.reboundOpen.reset();
    small.receipt.directoryVerifiers.clear();
    EXPECT_EQ(roundTrip(small), small);
}

TEST(TrustedVolumeMutationPayloads, KeyedFormsArePinned) {
    // Members are written in alphabetical order, not in the order in which the sample lists its
    // values.
    EXPECT_EQ(textOf(Codec::encode(sampleCreate)),
              "{\"kind\":\"file\",\"mode\":420,\"name\":\"draft.txt\",\"parentHandleID\":\"handle-root\"}");
    // The sample has no replaced handle, and the pinned text has no such member: an absent
    // optional is left out, not written as null. The decode further down cuts the closing brace
    // off this text to append two more members.
    const std::string renameText = textOf(Codec::encode(sampleRename));
    EXPECT_EQ(renameText,
              "{\"destinationName\":\"final.txt\",\"destinationParentHandleID\":\"handle-docs\",\"handleID\":"
              "\"handle-7\",\"sourceName\":\"draft.txt\",\"sourceParentHandleID\":\"handle-root\"}");
    // An unknown member and a null replaced handle read as nothing.
    EXPECT_EQ(Codec::decode<TrustedRenamePayload>(renameText.substr(0, renameText.size() - 1) +
                                                  ",\"replacedHandleID\":null,\"unknown\":[1]}"),
              sampleRename);
    // Kind names are matched by exact case, so "File" is not "file". The other members are well
    // formed, which leaves the kind as the cause. The code is integrityFailure, whereas the
    // refusal tables expect invalidArgument for values that decode but break a rule.
    const auto failure = dataPlaneFailureOf([] {
        Codec::decode<TrustedCreatePayload>(
            "{\"kind\":\"File\",\"mode\":420,\"name\":\"a\",\"parentHandleID\":\"handle-root\"}");
    });
    // Must be ASSERT: the next line dereferences the optional, so the test has to stop here if
    // nothing was thrown.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), TrustedXPCDataPlaneErrorCode::integrityFailure);
}

// Pins which message wins when several fields are bad. Create checks parent, name, then mode;
// remove checks parent, handle, then name. Rename checks the destination parent and the replaced
// handle before the source name, although the source name comes earlier in the sample. Reordering
// the checks in a payload changes the reported field and fails here.
TEST(TrustedVolumeMutationPayloads, RefusalsInOrder) {
    using C = TrustedCreatePayload;
    using D = TrustedRemovePayload;
    using R = TrustedRenamePayload;
    // The mode limit is tested on both sides: 511 (octal 0777) passes and 512 is refused. The
    // create payload sent under the remove operation also has a bad mode of 4095, yet reports
    // payload-operation, so the operation is matched before the fields. The last rename row uses
    // "e" followed by the two UTF-8 bytes of the combining acute accent, a decomposed spelling
    // that is refused as a name.
    runValidationCases({
        {"create mode 511", payloadCheck(Op::create, sampleCreate, [](C& c) { c.mode = 511; }), ""},
        {"create directory", payloadCheck(Op::create, sampleCreate, [](C& c) { c.kind = TrustedVolumeNodeKind::directory; }),
         ""},
        {"create parent before mode", payloadCheck(Op::create, sampleCreate, [](C& c) {
             c.parentHandleID = "";
             c.mode = 4095;
         }),
         "payload.parentHandleID"},
        {"create name", payloadCheck(Op::create, sampleCreate, [](C& c) { c.name = "a/b"; }), "payload.name"},
        {"create directory name", payloadCheck(Op::create, sampleCreate, [](C& c) {
             // The name rule applies to directories too, so "." is refused whatever the kind.
             c.kind = TrustedVolumeNodeKind::directory;
             c.name = ".";
         }),
         "payload.name"},
        {"create name before mode", payloadCheck(Op::create, sampleCreate, [](C& c) {
             c.name = "";
             c.mode = 512;
         }),
         "payload.name"},
        {"create mode 512", payloadCheck(Op::create, sampleCreate, [](C& c) { c.mode = 512; }), "payload.mode"},
        {"create mode largest", payloadCheck(Op::create, sampleCreate, [](C& c) { c.mode = UINT32_MAX; }), "payload.mode"},
        {"create under overlay.remove", payloadCheck(Op::remove, sampleCreate, [](C& c) { c.mode = 4095; }),
         "payload-operation"},
        {"remove valid", payloadCheck(Op::remove, sampleRemove, [](D&) {}), ""},
        {"remove handle equal to parent", payloadCheck(Op::remove, sampleRemove, [](D& d) { d.handleID = d.parentHandleID; }),
         ""},
        {"remove parent", payloadCheck(Op::remove, sampleRemove, [](D& d) {
             d.parentHandleID = "a..b";
             d.handleID = "";
         }),
         "payload.parentHandleID"},
        {"remove handle", payloadCheck(Op::remove, sampleRemove, [](D& d) {
             d.handleID = "";
             d.name = "";
         }),
         "payload.handleID"},
        {"remove name", payloadCheck(Op::remove, sampleRemove, [](D& d) { d.name = ".."; }), "payload.name"},
        {"rename valid", payloadCheck(Op::rename, sampleRename, [](R&) {}), ""},
        {"rename in place", payloadCheck(Op::rename, sampleRename, [](R& r) {
             // A rename onto its own parent and name is accepted; the payload does not require the
             // two sides to differ.
             r.destinationParentHandleID = r.sourceParentHandleID;
             r.destinationName = r.sourceName;
         }),
         ""},
        {"rename handle", payloadCheck(Op::rename, sampleRename, [](R& r) { r.handleID = ""; }), "payload.handleID"},
        {"rename source parent", payloadCheck(Op::rename, sampleRename, [](R& r) { r.sourceParentHandleID = "/"; }),
         "payload.sourceParentHandleID"},
        {"rename destination parent before source name", payloadCheck(Op::rename, sampleRename, [](R& r) {
             r.destinationParentHandleID = "";
             r.sourceName = "";
         }),
         "payload.destinationParentHandleID"},
        {"rename replaced before source name", payloadCheck(Op::rename, sampleRename, [](R& r) {
             // The replaced handle is optional, but once present it must be a valid identifier,
             // and one with a space is not.
             r.replacedHandleID = "bad id";
             r.sourceName = "";
         }),
         "payload.replacedHandleID"},
        {"rename replaces itself", payloadCheck(Op::rename, sampleRename, [](R& r) { r.replacedHandleID = r.handleID; }),
         "payload.replacedHandleID"},
        {"rename source name", payloadCheck(Op::rename, sampleRename, [](R& r) { r.sourceName = "a\\b"; }),
         "payload.sourceName"},
        {"rename destination name", payloadCheck(Op::rename, sampleRename, [](R& r) { r.destinationName = "e\xcc\x81"; }),
         "payload.destinationName"},
    });
}

// Namespace mutations do not look at the request's open identifier, and create also accepts a
// request whose final chunk flag is false. The open and close payloads below do compare the
// identifier.
TEST(TrustedVolumeMutationPayloads, NoEnvelopeCheck) {
    EXPECT_EQ(decodeUnder(Op::rename, sampleRename, "any-open"), sampleRename);
    EXPECT_EQ(decodeUnder(Op::create, sampleCreate, "any-open", false), sampleCreate);
}

// MARK: - Handle open and close

TrustedOpenPayload firstOpen() { return TrustedOpenPayload{7, "handle-7", std::nullopt, TrustedVolumeOpenMode::read}; }

// The previous open repeats inode 7 and handle-7 because both must agree with the payload's own,
// and its identifier open-1 must be the one the request names. Table rows that change `previous`
// must start from this value, since firstOpen() leaves that optional empty.
TrustedOpenPayload reopen() {
    return TrustedOpenPayload{7, "handle-7", validOpen("open-1", "handle-7", 7), TrustedVolumeOpenMode::readWrite};
}

TrustedCloseOpenPayload closing() { return TrustedCloseOpenPayload{validOpen(), std::nullopt}; }

TEST(TrustedVolumeHandlePayloads, EachTypeHasExactlyItsOperation) {
    EXPECT_EQ(operationsOf(TrustedOpenPayload::operations()), std::vector<Op>{Op::openFile});
    EXPECT_EQ(operationsOf(TrustedCloseOpenPayload::operations()), std::vector<Op>{Op::closeFile});
}

TEST(TrustedVolumeHandlePayloads, EveryPayloadAndReplyDecodesBackEqual) {
    EXPECT_EQ(decodeUnder(Op::openFile, firstOpen()), firstOpen());
    // A reopen has to travel in a request naming its previous open; the first open above travels
    // in one that names none.
    EXPECT_EQ(decodeUnder(Op::openFile, reopen(), "open-1"), reopen());
    EXPECT_EQ(decodeUnder(Op::closeFile, closing(), "open-1"), closing());
    TrustedCloseOpenPayload retaining = closing();
    retaining.retaining = TrustedVolumeOpenMode::write;
    EXPECT_EQ(decodeUnder(Op::closeFile, retaining, "open-1"), retaining);
    EXPECT_EQ(roundTrip(validOpen()), validOpen());
    const TrustedCloseOpenReply remaining{validOpen(), validScope()};
    EXPECT_EQ(roundTrip(remaining), remaining);
}

// An absent member and a null member both decode to the same empty reply, but encoding produces
// the form without members.
TEST(TrustedVolumeHandlePayloads, FullCloseReplyIsAnEmptyObject) {
    const TrustedCloseOpenReply closed{};
    EXPECT_EQ(textOf(Codec::encode(closed)), "{}");
    EXPECT_EQ(Codec::decode<TrustedCloseOpenReply>("{}"), closed);
    EXPECT_EQ(Codec::decode<TrustedCloseOpenReply>("{\"open\":null,\"scope\":null}"), closed);
}

TEST(TrustedVolumeHandlePayloads, KeyedFormsArePinned) {
    EXPECT_EQ(textOf(Codec::encode(firstOpen())), "{\"handleID\":\"handle-7\",\"inode\":7,\"mode\":\"read\"}");
    TrustedCloseOpenPayload retaining = closing();
    retaining.retaining = TrustedVolumeOpenMode::readWrite;
    // The nested handle is encoded here instead of being spelled out, so this line pins the member
    // names and their order around it, not the handle's own text.
    EXPECT_EQ(textOf(Codec::encode(retaining)),
              "{\"open\":" + textOf(Codec::encode(validOpen())) + ",\"retaining\":\"readWrite\"}");
    // Open modes are matched by exact case as well: "readWrite" is known, "readwrite" is not.
    const auto failure = dataPlaneFailureOf([] {
        Codec::decode<TrustedOpenPayload>("{\"handleID\":\"handle-7\",\"inode\":7,\"mode\":\"readwrite\"}");
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), TrustedXPCDataPlaneErrorCode::integrityFailure);
}

// The request's open identifier is compared before the fields are examined, so a payload with
// inode 0 under the wrong identifier still reports openID-payload. Open then checks the inode
// before the handle, and a previous open must pass its own rules before it is compared with the
// payload.
TEST(TrustedVolumeHandlePayloads, RefusalsInOrder) {
    using O = TrustedOpenPayload;
    using X = TrustedCloseOpenPayload;
    const std::optional<std::string> none;
    const std::optional<std::string> open1 = "open-1";
    // The lowest inode accepted for an open is 2; 0 and 1 are both refused.
    runValidationCases({
        {"open inode 2", payloadCheck(Op::openFile, firstOpen(), [](O& o) { o.inode = 2; }, none), ""},
        {"open without previous, request names an open", payloadCheck(Op::openFile, firstOpen(), [](O&) {}, open1),
         "openID-payload"},
        {"open with previous, request names none", payloadCheck(Op::openFile, reopen(), [](O&) {}, none),
         "openID-payload"},
        {"open with previous, request names another", payloadCheck(Op::openFile, reopen(), [](O&) {}, "open-2"),
         "openID-payload"},
        {"open envelope before semantics", payloadCheck(Op::openFile, firstOpen(), [](O& o) { o.inode = 0; }, open1),
         "openID-payload"},
        {"open inode 0", payloadCheck(Op::openFile, firstOpen(), [](O& o) {
             o.inode = 0;
             o.handleID = "";
         }, none),
         "payload.inode"},
        {"open inode 1", payloadCheck(Op::openFile, firstOpen(), [](O& o) { o.inode = 1; }, none), "payload.inode"},
        {"open handle", payloadCheck(Op::openFile, firstOpen(), [](O& o) { o.handleID = "h/7"; }, none),
         "payload.handleID"},
        {"open previous access", payloadCheck(Op::openFile, reopen(), [](O& o) { o.previous->access.mountID = ""; },
                                              open1),
         "payload.access.mountID"},
        {"open previous inode 1 reports the handle rule", payloadCheck(Op::openFile, reopen(), [](O& o) {
             // Inode 1 breaks two rules: it is too low for a handle and it differs from the
             // payload's 7. The handle's own rule is reported. The next row uses 8, valid by
             // itself, so the mismatch is what gets refused.
             o.previous->inode = 1;
         }, open1),
         "payload.open.inode"},
        {"open previous of another inode", payloadCheck(Op::openFile, reopen(), [](O& o) { o.previous->inode = 8; },
                                                        open1),
         "payload.previous"},
        {"open previous of another handle", payloadCheck(Op::openFile, reopen(), [](O& o) {
             // handle-8 is a well-formed identifier, so the refusal comes from its disagreement
             // with handle-7.
             o.previous->handleID = "handle-8";
         }, open1),
         "payload.previous"},
        {"open widening the previous mode", payloadCheck(Op::openFile, reopen(), [](O& o) {
             // Modes are left out of that comparison: a previous read open may be reopened as
             // readWrite.
             o.previous->mode = TrustedVolumeOpenMode::read;
             o.mode = TrustedVolumeOpenMode::readWrite;
         }, open1),
         ""},
        {"close without request openID", payloadCheck(Op::closeFile, closing(), [](X&) {}, none), "openID-payload"},
        {"close with another openID", payloadCheck(Op::closeFile, closing(), [](X&) {}, "open-2"), "openID-payload"},
        {"close envelope before semantics", payloadCheck(Op::closeFile, closing(), [](X& x) { x.open.inode = 0; },
                                                         "open-2"),
         "openID-payload"},
        {"close handle", payloadCheck(Op::closeFile, closing(), [](X& x) { x.open.handleID = ""; }, open1),
         "payload.open.handleID"},
        {"close access session", payloadCheck(Op::closeFile, closing(), [](X& x) {
             // Both the session and the inode are bad; the access is checked before the inode, so
             // the session is reported.
             x.open.access.sessionID = "";
             x.open.inode = 1;
         }, open1),
         "payload.access.sessionID"},
        {"close retaining narrower", payloadCheck(Op::closeFile, closing(), [](X& x) {
             x.retaining = TrustedVolumeOpenMode::read;
         }, open1),
         ""},
        {"close retaining wider", payloadCheck(Op::closeFile, closing(), [](X& x) {
             // The retained mode is not compared with the open's mode: read kept from readWrite,
             // readWrite kept from read, and an equal mode all pass.
             x.open.mode = TrustedVolumeOpenMode::read;
             x.retaining = TrustedVolumeOpenMode::readWrite;
         }, open1),
         ""},
        {"close retaining equal", payloadCheck(Op::closeFile, closing(), [](X& x) {
             x.retaining = x.open.mode;
         }, open1),
         ""},
        {"open payload under handle.close", payloadCheck(Op::closeFile, firstOpen(), [](O&) {}, none),
         "payload-operation"},
    });
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_volume_mutation_handle_payload_tests
