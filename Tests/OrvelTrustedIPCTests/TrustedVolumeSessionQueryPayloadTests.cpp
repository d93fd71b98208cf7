/*
 * Checks how request payloads for a trusted volume's session and namespace queries are encoded,
 * decoded and refused. Payload types list the operations they may travel under, so the tests pair
 * a value with an operation, send it through the codec and compare the decoded value or the
 * refusal. Refusals come in two kinds: an invalid-argument text such as "payload.limit" names the
 * first offending field, while bytes of the wrong JSON shape give an integrity failure. Replies
 * have no operation check here and are simply encoded and decoded back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAccessPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAttributesPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedEnumeratePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRefreshPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSessionReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeStatistics.hpp"
#include "TrustedVolumePayloadTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_volume_session_query_payload_tests {
namespace {

using namespace testing;
using Codec = TrustedXPCVolumeWireCodec;
using Op = TrustedXPCDataPlaneOperation;

// These checks run at compile time, so a request type that stops meeting the concept breaks the
// build instead of failing a test. The reply types are not listed because they are only passed to
// encode and decode.
static_assert(TrustedXPCVolumeRequestPayload<TrustedOpenCartridgePayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedRefreshPayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedAccessPayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedLookupPayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedEnumeratePayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedAttributesPayload>);

// Calls with the same flag must compare equal, since tests use one call as input and a second call
// as the expected value.
TrustedOpenCartridgePayload validOpenCartridge(bool readOnly = false) {
    return TrustedOpenCartridgePayload{validCartridge(), readOnly};
}

// Encodes and decodes without naming an operation, which suits replies and nested values. Request
// payloads go through decodeUnder instead, so that the operation check also runs.
template <typename T>
T roundTrip(const T& value) {
    return Codec::decode<T>(Codec::encode(value));
}

// Copies into a vector because std::span has no equality operator. The comparison then covers both
// the order and the number of operations.
std::vector<Op> operationsOf(std::span<const Op> ops) { return std::vector<Op>(ops.begin(), ops.end()); }

// MARK: - Cartridge and session payloads

TEST(TrustedVolumeSessionPayloads, OperationsOfEachType) {
    // The whole list is pinned, so an added, dropped or reordered operation fails here.
    // checkCartridge is absent from it, which is why the refusal table expects "payload-operation"
    // for that one.
    EXPECT_EQ(operationsOf(TrustedOpenCartridgePayload::operations()),
              (std::vector<Op>{Op::prepareCartridge, Op::recoverCartridge}));
    EXPECT_EQ(operationsOf(TrustedRefreshPayload::operations()), std::vector<Op>{Op::refresh});
    EXPECT_EQ(operationsOf(TrustedAccessPayload::operations()),
              (std::vector<Op>{Op::closeSession, Op::revokeSession, Op::statistics}));
}

// Loops run over operations() itself, so an operation added to a type's list is tried here without
// editing the loop.
TEST(TrustedVolumeSessionPayloads, EveryPayloadAndReplyDecodesBackEqual) {
    for (Op op : TrustedOpenCartridgePayload::operations()) {
        EXPECT_EQ(decodeUnder(op, validOpenCartridge(true)), validOpenCartridge(true));
    }
    EXPECT_EQ(decodeUnder(Op::refresh, TrustedRefreshPayload{validAccess()}), TrustedRefreshPayload{validAccess()});
    for (Op op : TrustedAccessPayload::operations()) {
        EXPECT_EQ(decodeUnder(op, TrustedAccessPayload{validAccess()}), TrustedAccessPayload{validAccess()});
    }
    // The two replies hold the same session and scope but are separate types, so each needs its
    // own pass through the codec.
    const TrustedOpenCartridgeReply opened{validSession(), validScope()};
    EXPECT_EQ(roundTrip(opened), opened);
    const TrustedSessionReply renewed{validSession(), validScope()};
    EXPECT_EQ(roundTrip(renewed), renewed);
    // UINT64_MAX and 0 cover both ends of the unsigned range. A codec that went through a signed
    // or floating-point number would not return 18446744073709551615 intact.
    const TrustedVolumeStatistics statistics{UINT64_MAX, 2, 3, 4, 0};
    EXPECT_EQ(roundTrip(statistics), statistics);
}

TEST(TrustedVolumeSessionPayloads, KeyedFormsArePinned) {
    // The nested text is taken from the codec, so only the outer member names, their order and the
    // punctuation are pinned. A change inside the cartridge's own encoding would not fail this
    // test.
    const std::string cartridge = textOf(Codec::encode(validCartridge()));
    EXPECT_EQ(textOf(Codec::encode(validOpenCartridge(true))), "{\"cartridge\":" + cartridge + ",\"readOnly\":true}");
    const std::string access = textOf(Codec::encode(validAccess()));
    EXPECT_EQ(textOf(Codec::encode(TrustedRefreshPayload{validAccess()})), "{\"access\":" + access + "}");
    const auto reply =
        platform::json::parseStrict(textOf(Codec::encode(TrustedSessionReply{validSession(), validScope()})));
    // Exactly two members are allowed, so an extra one fails even though the contents of the
    // session and the scope are not pinned here.
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_TRUE(reply.at("session").is_object());
    EXPECT_TRUE(reply.at("scope").is_object());
}

// A row gives a title, a check made from an operation, a valid starting value and an edit, and the
// expected refusal, where an empty text means the payload is accepted. Field refusals spell the
// path to the field, for example "payload.access.sessionID".
TEST(TrustedVolumeSessionPayloads, RefusalsInOrder) {
    using C = TrustedOpenCartridgePayload;
    using A = TrustedAccessPayload;
    using R = TrustedRefreshPayload;
    // Sixty-four characters with only index 3 changed, giving "dddDdd...". The length and all
    // other characters are right, so a check that looked just at the first character or at the
    // length would let it through.
    std::string upper = hashOf('d');
    upper[3] = 'D';
    // Passing an unrelated third hash to uncheckedCartridge gets the cartridge refused as a whole,
    // for read-only and writable opens alike. Leaving that hash out moves the refusal to the bad
    // digest: 64 letters 'A' are hex digits in the wrong case, and 64 letters 'z' are not hex at
    // all. The "payload-operation" rows leave the payload valid, so only its pairing with the
    // operation can be the cause.
    runValidationCases({
        {"open cartridge valid, read-only", payloadCheck(Op::prepareCartridge, validOpenCartridge(true), [](C&) {}),
         ""},
        {"open cartridge valid, writable", payloadCheck(Op::recoverCartridge, validOpenCartridge(false), [](C&) {}),
         ""},
        {"cartridge unbound, read-only",
         payloadCheck(Op::prepareCartridge, validOpenCartridge(true),
                      [](C& c) { c.cartridge = uncheckedCartridge(hashOf('5'), hashOf('6'), hashOf('7')); }),
         "payload.cartridge"},
        {"cartridge unbound, writable",
         payloadCheck(Op::recoverCartridge, validOpenCartridge(false),
                      [](C& c) { c.cartridge = uncheckedCartridge(hashOf('5'), hashOf('6'), hashOf('7')); }),
         "payload.cartridge"},
        {"cartridge namespace upper case bound to itself",
         payloadCheck(Op::prepareCartridge, validOpenCartridge(),
                      [&](C& c) { c.cartridge = uncheckedCartridge(std::string(64, 'A'), hashOf('6')); }),
         "payload.cartridge.namespaceDigest"},
        {"cartridge view not hex bound to itself",
         payloadCheck(Op::prepareCartridge, validOpenCartridge(),
                      [&](C& c) { c.cartridge = uncheckedCartridge(hashOf('5'), std::string(64, 'z')); }),
         "payload.cartridge.expectedViewHash"},
        {"open cartridge under cartridge.check", payloadCheck(Op::checkCartridge, validOpenCartridge(), [](C&) {}),
         "payload-operation"},
        {"refresh sessionID", payloadCheck(Op::refresh, R{validAccess()}, [](R& r) { r.access.sessionID = ""; }),
         "payload.access.sessionID"},
        {"refresh mountID", payloadCheck(Op::refresh, R{validAccess()}, [](R& r) { r.access.mountID = "a b"; }),
         "payload.access.mountID"},
        {"close leaseID", payloadCheck(Op::closeSession, A{validAccess()}, [](A& a) { a.access.leaseID = "x..y"; }),
         "payload.access.leaseID"},
        {"revoke viewHash", payloadCheck(Op::revokeSession, A{validAccess()}, [](A& a) { a.access.viewHash = ""; }),
         "payload.access.viewHash"},
        {"statistics generation upper case",
         payloadCheck(Op::statistics, A{validAccess()}, [&](A& a) { a.access.generationID = std::string(64, 'D'); }),
         "payload.access.generationID"},
        {"statistics generation one upper letter",
         payloadCheck(Op::statistics, A{validAccess()}, [&](A& a) { a.access.generationID = upper; }),
         "payload.access.generationID"},
        {"access payload under view.refresh", payloadCheck(Op::refresh, A{validAccess()}, [](A&) {}),
         "payload-operation"},
        {"refresh payload under view.close", payloadCheck(Op::closeSession, R{validAccess()}, [](R&) {}),
         "payload-operation"},
    });
}

// Both types wrap a single access value and encode to the same bytes, so the payload alone cannot
// tell them apart. Only the operation in the request decides which type may read it.
TEST(TrustedVolumeSessionPayloads, RefreshAndAccessShareOneEncoding) {
    const Bytes bytes = Codec::encode(TrustedAccessPayload{validAccess()});
    EXPECT_EQ(bytes, Codec::encode(TrustedRefreshPayload{validAccess()}));
    const auto request = volumeRequest(Op::refresh, bytes);
    // One request is decoded as both types: under refresh the access type is refused although the
    // bytes would fit it, and the refresh type succeeds.
    EXPECT_EQ(invalidArgumentOf([&] { Codec::decodeRequest<TrustedAccessPayload>(request); }), "payload-operation");
    EXPECT_EQ(Codec::decodeRequest<TrustedRefreshPayload>(request), TrustedRefreshPayload{validAccess()});
}

TEST(TrustedVolumeSessionPayloads, OpenCartridgeNeedsItsReadOnlyMember) {
    const std::string cartridge = textOf(Codec::encode(validCartridge()));
    // Puts hand-written text straight into a request, which allows shapes the encoder would not
    // produce from a typed value.
    const auto decodeText = [](const std::string& text) {
        return Codec::decodeRequest<TrustedOpenCartridgePayload>(volumeRequest(Op::prepareCartridge, bytesOf(text)));
    };
    // The four texts have no readOnly, a null readOnly, the number 1 in its place, and no
    // cartridge. None of them may fall back to a default: a missing flag is not read as false, nor
    // is 1 read as true.
    for (const std::string& text : {"{\"cartridge\":" + cartridge + "}", "{\"cartridge\":" + cartridge +
                                                                            ",\"readOnly\":null}",
                                   "{\"cartridge\":" + cartridge + ",\"readOnly\":1}", std::string("{\"readOnly\":true}")}) {
        SCOPED_TRACE(text);
        const auto failure = dataPlaneFailureOf([&] { decodeText(text); });
        // Must be an ASSERT, because the next lines dereference the failure.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), TrustedXPCDataPlaneErrorCode::integrityFailure);
        // The message stays empty, so a shape failure does not say which member was wrong, unlike
        // the field paths of the validation refusals.
        EXPECT_EQ(failure->message(), "");
    }
    // The same cartridge text with a proper boolean decodes, which shows that the refusals above
    // come from the altered members and not from the cartridge.
    EXPECT_EQ(decodeText("{\"cartridge\":" + cartridge + ",\"readOnly\":false}"), validOpenCartridge(false));
}

// MARK: - Namespace query payloads

TEST(TrustedVolumeQueryPayloads, OperationsOfEachType) {
    // These three types belong to one operation each, unlike the open and access payloads, which
    // are shared by several.
    EXPECT_EQ(operationsOf(TrustedLookupPayload::operations()), std::vector<Op>{Op::lookup});
    EXPECT_EQ(operationsOf(TrustedEnumeratePayload::operations()), std::vector<Op>{Op::enumerate});
    EXPECT_EQ(operationsOf(TrustedAttributesPayload::operations()), std::vector<Op>{Op::attributes});
}

TEST(TrustedVolumeQueryPayloads, EveryPayloadAndReplyDecodesBackEqual) {
    // The bytes C3 A9 are the single code point for an accented e, so the name is in composed form
    // and must come back byte for byte. The space after the escape also ends it; a hex digit there
    // would be read as part of the escape.
    const TrustedLookupPayload lookup{"handle-root", "caf\xc3\xa9 notes.txt"};
    EXPECT_EQ(decodeUnder(Op::lookup, lookup), lookup);
    // Covers a first call without a verifier, the largest cookie and verifier, and a verifier of
    // 0, which must come back as present and not as absent. The limits stay within the accepted 1
    // to 4, as decodeUnder is used.
    for (const auto& enumerate : {TrustedEnumeratePayload{"handle-root", 0, std::nullopt, 1},
                                  TrustedEnumeratePayload{"handle-root", UINT64_MAX, UINT64_MAX, 4},
                                  TrustedEnumeratePayload{"handle-root", 17, 0, 2}}) {
        EXPECT_EQ(decodeUnder(Op::enumerate, enumerate), enumerate);
    }
    const TrustedAttributesPayload attributes{"handle-7"};
    EXPECT_EQ(decodeUnder(Op::attributes, attributes), attributes);
    EXPECT_EQ(roundTrip(validNode()), validNode());
    // Entries pair a node with its own cookie, 1 and 2 here, while the verifier 99 belongs to the
    // page as a whole.
    const TrustedDirectoryPage page{{TrustedDirectoryEntry{validNode(3, "a"), 1}, TrustedDirectoryEntry{validNode(4, "b"), 2}},
                                    99};
    EXPECT_EQ(roundTrip(page), page);
}

TEST(TrustedVolumeQueryPayloads, AbsentVerifierHasNoMemberAndNullReadsAsAbsent) {
    const TrustedEnumeratePayload first{"handle-root", 0, std::nullopt, 4};
    // An absent verifier is left out of the text rather than written as null, and members appear
    // in alphabetical order rather than in the order of the initializer.
    EXPECT_EQ(textOf(Codec::encode(first)), "{\"cookie\":0,\"directoryHandleID\":\"handle-root\",\"limit\":4}");
    // Reading is more lenient than writing: an explicit null gives the same value as a missing
    // member.
    EXPECT_EQ(Codec::decode<TrustedEnumeratePayload>(
                  "{\"cookie\":0,\"directoryHandleID\":\"handle-root\",\"limit\":4,\"verifier\":null}"),
              first);
    // The largest cookie must be written with all its digits. Passing through a double would round
    // it up to 18446744073709551616, which no longer fits.
    EXPECT_EQ(textOf(Codec::encode(TrustedEnumeratePayload{"handle-root", 18446744073709551615ULL, 7, 1})),
              "{\"cookie\":18446744073709551615,\"directoryHandleID\":\"handle-root\",\"limit\":1,\"verifier\":7}");
}

TEST(TrustedVolumeQueryPayloads, ShapeFaultsAreRefusedByTheCodec) {
    // In turn: a negative cookie, a missing limit, a negative verifier, a limit one above the
    // largest signed 64-bit value, a cookie one above the largest unsigned one, and a cookie given
    // as text. These fail while members are read, so the result is an integrity failure and not a
    // "payload.limit" refusal.
    for (const char* text : {
             "{\"cookie\":-1,\"directoryHandleID\":\"d\",\"limit\":1}",
             "{\"cookie\":0,\"directoryHandleID\":\"d\"}",
             "{\"cookie\":0,\"directoryHandleID\":\"d\",\"limit\":1,\"verifier\":-2}",
             "{\"cookie\":0,\"directoryHandleID\":\"d\",\"limit\":9223372036854775808}",
             "{\"cookie\":18446744073709551616,\"directoryHandleID\":\"d\",\"limit\":1}",
             "{\"cookie\":\"0\",\"directoryHandleID\":\"d\",\"limit\":1}",
         }) {
        SCOPED_TRACE(text);
        const auto failure = dataPlaneFailureOf([&] {
            Codec::decodeRequest<TrustedEnumeratePayload>(volumeRequest(Op::enumerate, bytesOf(text)));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), TrustedXPCDataPlaneErrorCode::integrityFailure);
    }
}

// Several rows break two things at once to fix the order of the checks: operation first, then the
// handle, then the name or limit.
TEST(TrustedVolumeQueryPayloads, RefusalsInOrder) {
    using L = TrustedLookupPayload;
    using E = TrustedEnumeratePayload;
    using T = TrustedAttributesPayload;
    const L lookup{"handle-root", "notes.txt"};
    const E enumerate{"handle-root", 0, std::nullopt, 4};
    const T attributes{"handle-7"};
    // The name "e" followed by CC 81 is the decomposed accented e and is refused, while the
    // composed form is accepted elsewhere in these tests. A name of 256 bytes is one over the 255
    // allowed. The limit must lie in 1 to 4, so 0, 5, -1 and INT64_MIN all fail, whereas the
    // cookie may take its largest value.
    runValidationCases({
        {"lookup valid", payloadCheck(Op::lookup, lookup, [](L&) {}), ""},
        {"lookup parent before name", payloadCheck(Op::lookup, lookup, [](L& l) {
             // Both fields are bad, and the refusal must name the parent handle, which proves that
             // it is checked before the name.
             l.parentHandleID = "..";
             l.name = "..";
         }),
         "payload.parentHandleID"},
        {"lookup parent with slash", payloadCheck(Op::lookup, lookup, [](L& l) { l.parentHandleID = "a/b"; }),
         "payload.parentHandleID"},
        {"lookup name two dots", payloadCheck(Op::lookup, lookup, [](L& l) { l.name = ".."; }), "payload.name"},
        {"lookup name decomposed", payloadCheck(Op::lookup, lookup, [](L& l) { l.name = "e\xcc\x81"; }),
         "payload.name"},
        {"lookup name 256 bytes", payloadCheck(Op::lookup, lookup, [](L& l) { l.name = std::string(256, 'n'); }),
         "payload.name"},
        {"enumerate limit 1", payloadCheck(Op::enumerate, enumerate, [](E& e) { e.limit = 1; }), ""},
        {"enumerate limit 4 with verifier", payloadCheck(Op::enumerate, enumerate, [](E& e) { e.verifier = 5; }),
         ""},
        {"enumerate largest cookie", payloadCheck(Op::enumerate, enumerate, [](E& e) { e.cookie = UINT64_MAX; }),
         ""},
        {"enumerate directory before limit", payloadCheck(Op::enumerate, enumerate, [](E& e) {
             // Again both fields are bad; the empty directory handle is reported and the limit of
             // 0 is not.
             e.directoryHandleID = "";
             e.limit = 0;
         }),
         "payload.directoryHandleID"},
        {"enumerate limit 0", payloadCheck(Op::enumerate, enumerate, [](E& e) { e.limit = 0; }), "payload.limit"},
        {"enumerate limit 5", payloadCheck(Op::enumerate, enumerate, [](E& e) { e.limit = 5; }), "payload.limit"},
        {"enumerate limit -1", payloadCheck(Op::enumerate, enumerate, [](E& e) { e.limit = -1; }), "payload.limit"},
        {"enumerate smallest limit", payloadCheck(Op::enumerate, enumerate, [](E& e) { e.limit = INT64_MIN; }),
         "payload.limit"},
        {"attributes valid", payloadCheck(Op::attributes, attributes, [](T&) {}), ""},
        {"attributes handle", payloadCheck(Op::attributes, attributes, [](T& t) { t.handleID = "-7"; }),
         "payload.handleID"},
        {"lookup under view.attributes", payloadCheck(Op::attributes, lookup, [](L& l) { l.name = ".."; }),
         "payload-operation"},
    });
}

TEST(TrustedVolumeQueryPayloads, WrongOperationIsRefusedBeforeThePayloadIsRead) {
    // These bytes cannot be parsed, so reading them would end in a different failure. Getting
    // "payload-operation" shows that the operation is compared first.
    const auto lookupRequest = volumeRequest(Op::lookup, bytesOf("not json"));
    EXPECT_EQ(invalidArgumentOf([&] { Codec::decodeRequest<TrustedEnumeratePayload>(lookupRequest); }),
              "payload-operation");
    EXPECT_EQ(invalidArgumentOf([&] {
                  // The trailing space matters: operation texts must match exactly, and a near
                  // match is refused like any other wrong operation.
                  Codec::decodeRequest<TrustedEnumeratePayload>(withOperationText(lookupRequest, "view.enumerate "));
              }),
              "payload-operation");
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_volume_session_query_payload_tests
