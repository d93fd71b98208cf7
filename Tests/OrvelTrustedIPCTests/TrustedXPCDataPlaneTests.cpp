/*
 * Pins the rules for requests and replies on the trusted XPC data plane, along with the scopes,
 * provisional accesses, reap receipts and replay acknowledgements that belong to them. Most
 * request tests take a spec from RequestSpec::forOperation, change a little of it, build it and
 * validate the result. Stored fields are the second way in: they go through fromStoredFields with
 * their digests as given, which lets a test create a mismatch. Broken rules surface in two forms,
 * a data plane failure with a code and message, or a field error with a label, and each has its
 * own capture helper.
 */
#include <gtest/gtest.h>

#include <functional>

#include <limits>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalReap.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_xpc_data_plane_tests {
namespace {

using namespace testing;
using Op = TrustedXPCDataPlaneOperation;
using Code = TrustedXPCDataPlaneErrorCode;

// Builds text whose length is counted in characters: with a two-byte unit and a count of 1024 the
// result has 2048 bytes. A count of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Parsing is an exact match on the wire text, so a capital letter, a trailing space or an empty
// string yields no operation. The loop over the whole list then checks that wireText and the
// parser are inverses for the listed operations.
TEST(TrustedXPCDataPlaneVocabulary, OperationsAndCodesParseExactly) {
    EXPECT_EQ(parseTrustedXPCDataPlaneOperation("cartridge.check"), Op::checkCartridge);
    for (const char* text : {"Cartridge.check", "cartridge.check ", ""}) {
        EXPECT_FALSE(parseTrustedXPCDataPlaneOperation(text)) << text;
    }
    // "ok" is no error code; a failed reply that carries it is refused as malformed further down.
    EXPECT_FALSE(parseTrustedXPCDataPlaneErrorCode("ok"));
    EXPECT_EQ(parseTrustedXPCDataPlaneErrorCode("io-failure"), Code::ioFailure);
    EXPECT_EQ(wireText(Code::malformedReply), "malformed-reply");
    for (auto op : allTrustedXPCDataPlaneOperations()) EXPECT_EQ(parseTrustedXPCDataPlaneOperation(wireText(op)), op);
    EXPECT_TRUE(isMutation(Op::write) && permitsChunkIndex(Op::write) && permitsOpenID(Op::write));
    // Synchronize takes no open ID, and the rule table below expects "unexpected-openID" when one
    // is given.
    EXPECT_FALSE(isMutation(Op::synchronize) || permitsOpenID(Op::synchronize));
    EXPECT_TRUE(requiresEmptyPayload(Op::commitCartridge) && !requiresBoundAccess(Op::recoverCartridge));
}

// The failure counts characters and not bytes: 2000 letters are cut to 1024, while 1024 two-byte
// characters stay whole at 2048 bytes. The reply applies a tighter limit in bytes, so the same
// text can be shortened again there.
TEST(TrustedXPCDataPlaneFailure, KeepsTheFirst1024Characters) {
    const TrustedXPCDataPlaneFailure longFailure(Code::busy, std::string(2000, 'x'));
    EXPECT_EQ(longFailure.message(), std::string(1024, 'x'));
    const std::string multibyte = repeat("\xc3\xa9", 1024);  // 1024 characters, 2048 bytes
    EXPECT_EQ(TrustedXPCDataPlaneFailure(Code::busy, multibyte).message(), multibyte);
}

// Two fields are broken at once, so the reported label shows which one is checked first. Once the
// incarnation is repaired, the lease label appears.
TEST(TrustedXPCDataPlaneScope, ValidationLabelsAndOrder) {
    auto scope = validScope();
    EXPECT_NO_THROW(scope.validate());
    scope.mountIncarnationID = std::string(64, 'A');
    scope.leaseID.clear();
    EXPECT_EQ(xpcErrorOf([&] { scope.validate(); })->field(), "scope.mountIncarnationID");
    scope.mountIncarnationID = hashOf('1');
    EXPECT_EQ(xpcErrorOf([&] { scope.validate(); })->field(), "scope.leaseID");
}

// A wrong binding and a passed expiry both give the code unauthenticated, so the caller cannot
// tell them apart by code. The binding is restored before the expiry check so that only the expiry
// can be the cause.
TEST(TrustedXPCProvisionalMountAccess, BindingAndExpiry) {
    auto access = validProvisional();
    EXPECT_NO_THROW(access.validate(bindingHash()));
    std::string upper = bindingHash();
    // Changing a single character to upper case is enough to be refused.
    upper[0] = 'B';
    EXPECT_EQ(dataPlaneFailureOf([&] { access.validate(upper); })->code(), Code::unauthenticated);
    access.expiresAtMilliseconds = 0;
    EXPECT_EQ(dataPlaneFailureOf([&] { access.validate(bindingHash()); })->code(), Code::unauthenticated);
}

TEST(TrustedXPCProvisionalReap, RequestAndReceiptBounds) {
    // Both sides of the range are probed: 0 and 33 are refused as invalidArgument, and 32 is the
    // largest limit accepted.
    for (std::int64_t limit : {0, 33}) {
        EXPECT_EQ(dataPlaneFailureOf([&] { TrustedXPCProvisionalReapRequest{0, limit}.validate(); })->code(),
                  Code::invalidArgument);
    }
    EXPECT_NO_THROW((TrustedXPCProvisionalReapRequest{0, 32}.validate()));
    // A receipt is judged against the limit that was asked for. With a limit of 32, a count of 32
    // passes and 33 is an integrity failure, because more was reported than requested.
    EXPECT_NO_THROW((TrustedXPCProvisionalReapReceipt{32, false, hashOf('a')}.validate(32)));
    EXPECT_EQ(dataPlaneFailureOf([] { TrustedXPCProvisionalReapReceipt{33, false, hashOf('a')}.validate(32); })->code(),
              Code::integrityFailure);
    // The count and the hash are both bad here, and the count's failure is the one that appears,
    // so the count is checked before the hash.
    EXPECT_EQ(dataPlaneFailureOf([] { TrustedXPCProvisionalReapReceipt{-1, false, "bad"}.validate(32); })->code(),
              Code::integrityFailure);
    // With a count in range the bad hash is reached, and it is reported as a labelled field error
    // instead of a data plane failure.
    EXPECT_EQ(xpcErrorOf([] { TrustedXPCProvisionalReapReceipt{1, true, "bad"}.validate(32); })->field(),
              "reap.receiptHash");
}

TEST(TrustedXPCReplayAcknowledgementPayload, ChunkRules) {
    struct Row {
        const char* operation;
        std::int64_t chunk;
        bool passes;
    };
    // A chunk index above zero depends on the operation: 5 passes for a read and fails for a
    // lookup. An acknowledgement cannot acknowledge itself, even at chunk 0. An operation name
    // outside the known list still passes at chunk 0, so this payload does not demand a known
    // operation. A negative index is refused.
    for (const Row& row : {Row{"handle.read", 5, true}, Row{"view.lookup", 5, false}, Row{"replay.acknowledge", 0, false},
                           Row{"some.other-op", 0, true}, Row{"overlay.write", -1, false}}) {
        const TrustedXPCReplayAcknowledgementPayload ack{row.operation, "stable-1", row.chunk, hashOf('c')};
        // An empty result means that validate() threw no data plane failure, which is how a
        // passing row is recognised.
        const auto failure = dataPlaneFailureOf([&] { ack.validate(); });
        EXPECT_EQ(!failure.has_value(), row.passes) << row.operation;
        // The refused rows share one message, so the row's operation is printed to tell them
        // apart.
        if (failure) {
            EXPECT_EQ(failure->message(), "replay-ack");
        }
    }
}

// This is the baseline for the other request tests: since the unchanged spec of each operation is
// valid, a failure in them comes from the change they make.
TEST(TrustedXPCDataPlaneRequest, EveryOperationBuildsAValidRequest) {
    for (auto op : allTrustedXPCDataPlaneOperations()) {
        EXPECT_NO_THROW(RequestSpec::forOperation(op).build().validate()) << wireText(op);
    }
}

// Rebuilds both preimages by hand for a lookup and compares the digests. The full one has 3
// common, 4 identity and 16 remaining items, 23 in all; the replay one leaves out the identity and
// has 3 + 16 = 19. The payload follows as one more item and is not part of these counts.
TEST(TrustedXPCDataPlaneRequest, DigestPreimageHas23And19Items) {
    const auto spec = RequestSpec::forOperation(Op::lookup);
    const auto request = spec.build();
    const auto& f = request.fields();
    const auto item = [](TrustedDigestPreimage& p, std::string_view text) { p.lengthPrefixed(text); };
    TrustedDigestPreimage full, replay;
    full.purpose("quillbank-trusted-xpc-data-request-v2");
    replay.purpose("quillbank-trusted-xpc-data-replay-v2");
    // The purpose text has 37 characters and yields 38 bytes, so one extra byte is written with
    // it. The replay purpose is one character shorter and gives 37.
    EXPECT_EQ(full.bytes().size(), 38u);
    EXPECT_EQ(replay.bytes().size(), 37u);
    const std::vector<std::string> common{"2", f.capabilitySet, f.operation};
    // Session, binding, request ID and sequence identify one particular sending. Leaving them out
    // of the replay digest lets the same action be recognised when it is sent again under other
    // identifiers.
    const std::vector<std::string> identity{f.sessionID, f.peerSessionBindingHash, f.requestID, "1"};
    const std::vector<std::string> rest{f.accountID, f.checkoutID, f.namespaceID, f.mountID, f.mountIncarnationID,
                                        f.leaseID,   f.viewHash,   f.generationID, "", "", "", "", "", "", "0", "1"};
    // The order of the three loops is part of the digest. The identity items must sit between the
    // common and the remaining ones in the full preimage, so merging or swapping the loops changes
    // the result.
    for (const auto& t : common) item(full, t), item(replay, t);
    for (const auto& t : identity) item(full, t);
    for (const auto& t : rest) item(full, t), item(replay, t);
    EXPECT_EQ(common.size() + identity.size() + rest.size(), 23u);
    EXPECT_EQ(common.size() + rest.size(), 19u);
    // The payload comes last in both preimages.
    full.lengthPrefixed(f.payload);
    replay.lengthPrefixed(f.payload);
    EXPECT_EQ(request.requestDigest(), full.hex());
    EXPECT_EQ(request.replayDigest(), replay.hex());
}

// The digests follow the preimage field by field, one request after another
// on the same thread: numbers of many digits, optional texts present or
// absent, an empty payload and one of the largest size.
TEST(TrustedXPCDataPlaneRequest, DigestsFollowThePreimageFromRequestToRequest) {
    struct Case {
        const char* name;
        std::function<void(RequestSpec&)> change;
    };
    // The first and last cases are identical, with the shortest and the largest payload between
    // them. Anything left over from an earlier digest on this thread would show up as a wrong
    // digest in a later case.
    const std::vector<Case> cases{
        {"as built", [](RequestSpec&) {}},
        {"long sequence and chunk index",
         [](RequestSpec& s) {
             // This sequence and a read that is not final would both be refused by validate().
             // That does not matter here, since the loop builds and digests the requests without
             // validating them.
             s.sequence = 9223372036854775807;
             s.chunkIndex = 1234567;
             s.finalChunk = false;
         }},
        {"open and mutation identifiers",
         [](RequestSpec& s) {
             s.openID = "open-77";
             s.mutationID = "mutation-9";
         }},
        {"empty payload", [](RequestSpec& s) { s.payload.clear(); }},
        {"largest payload", [](RequestSpec& s) { s.payload.assign(TrustedXPCDataPlane::maximumPayloadBytes, 0x5a); }},
        {"as built again", [](RequestSpec&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = RequestSpec::forOperation(Op::read);
        // Set before the case's change runs, so a case can replace it, as "open-77" does.
        spec.openID = "open-1";
        c.change(spec);
        const auto request = spec.build();
        const auto& f = request.fields();
        TrustedDigestPreimage full, replay;
        full.purpose("quillbank-trusted-xpc-data-request-v2");
        replay.purpose("quillbank-trusted-xpc-data-replay-v2");
        // An absent optional still takes its place as an empty item, which keeps the number and
        // position of the items fixed.
        const auto opt = [](const std::optional<std::string>& v) { return v.value_or(""); };
        const std::vector<std::string> common{std::to_string(f.dataPlaneVersion), f.capabilitySet, f.operation};
        const std::vector<std::string> identity{f.sessionID, f.peerSessionBindingHash, f.requestID,
                                                std::to_string(f.sequence)};
        // The order is the contract: scope fields, the provisional group, open ID, mutation ID,
        // chunk index and final flag. Numbers go in as decimal text and the flag as "1" or "0".
        const std::vector<std::string> rest{f.accountID,         f.checkoutID,          f.namespaceID,
                                            f.mountID,           f.mountIncarnationID,  f.leaseID,
                                            f.viewHash,          f.generationID,        opt(f.provisionalID),
                                            opt(f.provisionalMountID), opt(f.provisionalMountIncarnationID),
                                            opt(f.provisionalCapability), opt(f.openID), opt(f.mutationID),
                                            std::to_string(f.chunkIndex), f.finalChunk ? "1" : "0"};
        for (const auto& t : common) full.lengthPrefixed(t), replay.lengthPrefixed(t);
        for (const auto& t : identity) full.lengthPrefixed(t);
        for (const auto& t : rest) full.lengthPrefixed(t), replay.lengthPrefixed(t);
        full.lengthPrefixed(f.payload);
        replay.lengthPrefixed(f.payload);
        EXPECT_EQ(request.requestDigest(), full.hex());
        EXPECT_EQ(request.replayDigest(), replay.hex());
        // The digest computed on demand must agree with the stored one, as validation relies on
        // comparing them.
        EXPECT_EQ(request.computedRequestDigest(), full.hex());
    }
}

TEST(TrustedXPCDataPlaneRequest, IdentityFieldsChangeOnlyTheRequestDigest) {
    const auto base = RequestSpec::forOperation(Op::lookup);
    const auto original = base.build();
    // Four copies of the same lookup, one for each identity item, so that each inequality below is
    // caused by a single field.
    std::vector<RequestSpec> variants(4, base);
    variants[0].sessionID = "session-2";
    variants[1].binding = hashOf('c');
    variants[2].requestID = "request-2";
    variants[3].sequence = 2;
    for (const auto& variant : variants) {
        const auto request = variant.build();
        EXPECT_NE(request.requestDigest(), original.requestDigest());
        EXPECT_EQ(request.replayDigest(), original.replayDigest());
    }
    // An absent optional and a present empty one give the same digest item.
    auto withEmpty = base;
    withEmpty.openID = "";
    EXPECT_EQ(withEmpty.build().requestDigest(), original.requestDigest());
}

// A change to a stored field leaves the old digest in place, because fromStoredFields does not
// compute it again. Validation then finds that the lease and the digest no longer belong together.
TEST(TrustedXPCDataPlaneRequest, AlteredStoredFieldFailsTheRequestDigest) {
    auto fields = RequestSpec::forOperation(Op::lookup).build().fields();
    fields.leaseID = "lease-2";
    const auto altered = TrustedXPCDataPlaneRequest::fromStoredFields(fields);
    const auto failure = dataPlaneFailureOf([&] { altered.validate(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, TrustedXPCDataPlaneFailure(Code::integrityFailure, "request-digest"));
    // Starts from fresh fields so that only the replay digest is wrong. The replay digest is not
    // an item of the request preimage, so the request digest still matches and the second check is
    // the one that reports.
    fields = RequestSpec::forOperation(Op::lookup).build().fields();
    fields.replayDigest = hashOf('0');
    EXPECT_EQ(dataPlaneFailureOf([&] { TrustedXPCDataPlaneRequest::fromStoredFields(fields).validate(); })->message(),
              "replay-digest");
}

// A request remembers that it passed (its fields never change), and only
// what it passed on: a copy keeps it, a moved-from request does not, and a
// request that failed fails again.
TEST(TrustedXPCDataPlaneRequest, RemembersOnlyAPassedValidationOfItsOwnFields) {
    TrustedXPCDataPlaneRequest passed = RequestSpec::forOperation(Op::read).build();
    // This pass is what the copy and the moved-to request take over. Without it the later checks
    // would say nothing about remembered results.
    passed.validate();
    const TrustedXPCDataPlaneRequest copy = passed;
    EXPECT_NO_THROW(copy.validate());
    TrustedXPCDataPlaneRequest moved = std::move(passed);
    EXPECT_NO_THROW(moved.validate());
    // NOLINTNEXTLINE(bugprone-use-after-move): what is left must be judged anew.
    EXPECT_TRUE(dataPlaneFailureOf([&] { passed.validate(); }));
    TrustedXPCDataPlaneRequest assigned = RequestSpec::forOperation(Op::lookup).build();
    // Move assignment must behave like move construction: the target keeps the pass and the source
    // loses it.
    assigned = std::move(moved);
    EXPECT_NO_THROW(assigned.validate());
    EXPECT_TRUE(dataPlaneFailureOf([&] { moved.validate(); }));

    auto fields = RequestSpec::forOperation(Op::lookup).build().fields();
    fields.requestDigest = hashOf('0');
    const auto altered = TrustedXPCDataPlaneRequest::fromStoredFields(fields);
    // Validating twice shows that a failed attempt is not remembered as a pass; otherwise the
    // second call would return quietly.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto failure = dataPlaneFailureOf([&] { altered.validate(); });
        ASSERT_TRUE(failure) << attempt;
        EXPECT_EQ(failure->message(), "request-digest");
    }
    // A copy assigned over a passed request takes the copy's standing.
    TrustedXPCDataPlaneRequest overwritten = RequestSpec::forOperation(Op::lookup).build();
    // The pass must exist before the assignment. If it outlived the overwrite, the altered fields
    // would be accepted without being checked.
    overwritten.validate();
    overwritten = altered;
    EXPECT_TRUE(dataPlaneFailureOf([&] { overwritten.validate(); }));
}

// One row per validation rule: a change to a valid request of an operation
// and the failure it must produce.
struct RuleRow {
    const char* name;
    Op operation;
    // Applied to a new valid spec of the row's operation, so rows do not affect one another.
    std::function<void(RequestSpec&)> change;
    Code code;
    std::string message;  // a prefix for the two fixed messages
};

TEST(TrustedXPCDataPlaneRequest, ValidationRulesInOrder) {
    // The bounds rows sit just outside what the next test accepts: sequence 0 and the largest
    // 64-bit value fail while that value minus one passes, and a payload of 4097 bytes fails while
    // 4096 passes.
    const std::vector<RuleRow> rows{
        {"version", Op::lookup, [](RequestSpec& s) { s.version = 3; }, Code::protocolMismatch, ""},
        {"capability", Op::lookup, [](RequestSpec& s) { s.capabilitySet = "other"; }, Code::capabilityMismatch, ""},
        {"sequence 0", Op::lookup, [](RequestSpec& s) { s.sequence = 0; }, Code::invalidArgument, "bounds"},
        {"sequence max", Op::lookup, [](RequestSpec& s) { s.sequence = std::numeric_limits<std::int64_t>::max(); },
         Code::invalidArgument, "bounds"},
        {"chunk -1", Op::read, [](RequestSpec& s) { s.chunkIndex = -1; }, Code::invalidArgument, "bounds"},
        {"payload 4097", Op::lookup, [](RequestSpec& s) { s.payload = Bytes(4097, 1); }, Code::invalidArgument,
         "bounds"},
        {"check with lease", Op::checkCartridge,
         [](RequestSpec& s) {
             // The check operation runs without a scope. An otherwise empty scope with just a
             // lease ID set is already enough to be refused.
             s.scope = TrustedXPCDataPlaneScope{};
             s.scope->leaseID = "lease-1";
         },
         Code::invalidArgument, "unbound-"},
        {"refresh unbound", Op::refresh, [](RequestSpec& s) { s.scope.reset(); }, Code::staleLease, ""},
        {"commit without provisional", Op::commitCartridge, [](RequestSpec& s) { s.provisional.reset(); },
         Code::invalidArgument, "provisio"},
        {"commit with payload", Op::commitCartridge, [](RequestSpec& s) { s.payload = Bytes{1}; },
         Code::invalidArgument, "provisional-payload"},
        {"synchronize with open", Op::synchronize, [](RequestSpec& s) { s.openID = "open-1"; }, Code::invalidArgument,
         "unexpected-openID"},
        {"close without open", Op::closeFile, [](RequestSpec& s) { s.openID.reset(); }, Code::invalidArgument,
         "required-openID"},
        {"create without mutation", Op::create, [](RequestSpec& s) { s.mutationID.reset(); }, Code::invalidArgument,
         "mutationID"},
        {"lookup with mutation", Op::lookup, [](RequestSpec& s) { s.mutationID = "m-1"; }, Code::invalidArgument,
         "unexpected-mutationID"},
        {"lookup chunk 1", Op::lookup, [](RequestSpec& s) { s.chunkIndex = 1; }, Code::invalidArgument,
         "unexpected-chunkIndex"},
        {"read not final", Op::read, [](RequestSpec& s) { s.finalChunk = false; }, Code::invalidArgument,
         "unexpected-finalChunk"},
        {"lookup empty payload", Op::lookup, [](RequestSpec& s) { s.payload.clear(); }, Code::invalidArgument,
         "required-payload"},
    };
    for (const auto& row : rows) {
        auto spec = RequestSpec::forOperation(row.operation);
        row.change(spec);
        // Building happens inside the lambda too, so a failure raised at either step is captured.
        const auto failure = dataPlaneFailureOf([&] { spec.build().validate(); });
        // The assertion ends the whole test at the first row that does not fail, because the next
        // lines read the failure. Later rows are then not run.
        ASSERT_TRUE(failure) << row.name;
        EXPECT_EQ(failure->code(), row.code) << row.name;
        EXPECT_TRUE(failure->message().starts_with(row.message)) << row.name << ": " << failure->message();
        // Every text starts with an empty prefix, so a row with no message needs this second check
        // to prove that the failure carries none.
        if (row.message.empty()) {
            EXPECT_TRUE(failure->message().empty()) << row.name;
        }
    }
}

// Counterpart of the rule table. It first walks the largest accepted values, then the identifiers
// whose errors carry a label, and last a broken provisional group.
TEST(TrustedXPCDataPlaneRequest, PassingEdgesAndFieldLabels) {
    auto read = RequestSpec::forOperation(Op::read);
    read.chunkIndex = 3;
    read.sequence = std::numeric_limits<std::int64_t>::max() - 1;
    EXPECT_NO_THROW(read.build().validate());
    auto write = RequestSpec::forOperation(Op::write);
    // A write may be sent in several chunks and so may be not final, whereas the table above
    // refuses the same flag on a read.
    write.finalChunk = false;
    write.payload = Bytes(4096, 1);
    EXPECT_NO_THROW(write.build().validate());
    EXPECT_NO_THROW(RequestSpec::forOperation(Op::synchronize).build().validate());

    auto badSession = RequestSpec::forOperation(Op::lookup);
    badSession.sessionID = "";
    EXPECT_EQ(xpcErrorOf([&] { badSession.build().validate(); })->field(), "data.sessionID");
    auto badIncarnation = RequestSpec::forOperation(Op::abortCartridge);
    // The bad value sits in the provisional access, and the label names the provisional field, not
    // the scope's field of the same name.
    badIncarnation.provisional->mountIncarnationID = "xyz";
    EXPECT_EQ(xpcErrorOf([&] { badIncarnation.build().validate(); })->field(), "data.provisionalMountIncarnationID");
    auto emptyOpen = RequestSpec::forOperation(Op::openFile);
    // An empty open ID counts as present and is judged as a bad identifier; it is not treated as
    // missing.
    emptyOpen.openID = "";
    EXPECT_EQ(xpcErrorOf([&] { emptyOpen.build().validate(); })->field(), "data.openID");

    // Only provisionalID set on a lookup breaks the group's shape.
    auto fields = RequestSpec::forOperation(Op::lookup).build().fields();
    // The stored request digest no longer fits either, since the provisional ID is one of its
    // items. The shape message therefore shows that the group is checked before the digests.
    fields.provisionalID = "provisional-1";
    EXPECT_EQ(dataPlaneFailureOf([&] { TrustedXPCDataPlaneRequest::fromStoredFields(fields).validate(); })->message(),
              "provisional-shape");
}

// One provisional access holds both a commit and an abort capability, and the built request
// carries the one that suits its operation. A prepare request carries neither, even if the spec is
// given a provisional access.
TEST(TrustedXPCDataPlaneRequest, ProvisionalCapabilityFollowsTheOperation) {
    auto commit = RequestSpec::forOperation(Op::commitCartridge).build();
    EXPECT_EQ(commit.fields().provisionalCapability, validProvisional().commitCapability);
    auto abort = RequestSpec::forOperation(Op::abortCartridge).build();
    EXPECT_EQ(abort.fields().provisionalCapability, validProvisional().abortCapability);
    auto prepare = RequestSpec::forOperation(Op::prepareCartridge);
    prepare.provisional = validProvisional();
    EXPECT_FALSE(prepare.build().fields().provisionalCapability);
    EXPECT_FALSE(RequestSpec::forOperation(Op::checkCartridge).build().scope());
}

// Gives the mount access that a successful commit reply is expected to carry, taking the mount and
// its incarnation from the request. The request must have its provisional fields set, as both
// optionals are read without a check.
TrustedXPCMountAccess mountAccessFor(const TrustedXPCDataPlaneRequest& request) {
    return TrustedXPCMountAccess{*request.fields().provisionalMountID, *request.fields().provisionalMountIncarnationID,
                                 hashOf('7'), bindingHash()};
}

TEST(TrustedXPCDataPlaneReply, ConstructorsFillCodesAndMessages) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    // A failed reply without a code falls back to "io-failure", so it still has a code to send.
    const TrustedXPCDataPlaneReply noCode(request, false, std::nullopt, "", false, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(noCode.code(), "io-failure");
    const TrustedXPCDataPlaneReply busy(request, TrustedXPCDataPlaneFailure(Code::busy));
    // With no message of its own, the failure reply takes the wire text of its code, and error()
    // returns that filled message as well.
    EXPECT_EQ(busy.message(), "busy");
    EXPECT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), TrustedXPCDataPlaneFailure(Code::busy, "busy"));
    EXPECT_NO_THROW(busy.validate(request));
}

// The reply message is cut to whole characters within 1024 bytes, so the
// daemon can always encode its own failure reply.
TEST(TrustedXPCDataPlaneReply, MultibyteFailureMessageFitsTheWireLimit) {
    const auto request = RequestSpec::forOperation(Op::lookup).build();
    const std::string multibyte = repeat("\xc3\xa9", 1024);
    const TrustedXPCDataPlaneReply reply(request, TrustedXPCDataPlaneFailure(Code::ioFailure, multibyte));
    // The failure keeps all 2048 bytes, then the reply cuts them to 512 characters of 2 bytes,
    // exactly 1024 bytes.
    EXPECT_EQ(reply.message(), repeat("\xc3\xa9", 512));
    EXPECT_NO_THROW(reply.validate(request));

    // Three-byte characters: 341 whole characters fit (1023 bytes).
    const TrustedXPCDataPlaneReply cjk(request, false, Code::busy, repeat("\xe6\x97\xa5", 400), false, {},
                                       std::nullopt, std::nullopt);
    // The input has 1200 bytes. A 342nd character would end at byte 1026, past the limit, so it is
    // dropped whole.
    EXPECT_EQ(cjk.message(), repeat("\xe6\x97\xa5", 341));
    // A combining sequence is never split: e + U+0301 is one character of 3 bytes.
    const std::string accented = std::string(1022, 'a') + "e\xcc\x81";
    const TrustedXPCDataPlaneReply combining(request, false, Code::busy, accented, false, {}, std::nullopt,
                                             std::nullopt);
    // 1022 + 3 = 1025 bytes is one too many. The plain e alone would have fitted at 1023, but it
    // is dropped together with its accent.
    EXPECT_EQ(combining.message(), std::string(1022, 'a'));
    // The limit is inclusive: 1024 bytes stay uncut and validate.
    const TrustedXPCDataPlaneReply ascii(request, false, Code::busy, std::string(1024, 'm'), false, {}, std::nullopt,
                                         std::nullopt);
    EXPECT_EQ(ascii.message().size(), 1024u);
    EXPECT_NO_THROW(ascii.validate(request));
}

TEST(TrustedXPCDataPlaneReply, ValidationAgainstTheRequest) {
    const auto lookup = RequestSpec::forOperation(Op::lookup).build();
    // Equality covers code and message, and an empty result is not equal to it, so a validation
    // that throws nothing fails the comparison too.
    const auto malformed = TrustedXPCDataPlaneFailure(Code::malformedReply);
    // Takes the fields of a valid lookup reply, applies one change and restores them as stored.
    // This path keeps contradictory codes and overlong messages as they are, so they reach
    // validate().
    const auto stored = [&](const std::function<void(TrustedXPCDataPlaneReply::Fields&)>& change) {
        auto fields = TrustedXPCDataPlaneReply(lookup, true, std::nullopt, "", false, testing::bytesOf("r"),
                                               std::nullopt, std::nullopt)
                          .fields();
        change(fields);
        return TrustedXPCDataPlaneReply::fromStoredFields(fields);
    };
    EXPECT_NO_THROW(stored([](auto&) {}).validate(lookup));
    EXPECT_EQ(dataPlaneFailureOf([&] { stored([](auto& f) { f.dataPlaneVersion = 1; }).validate(lookup); })->code(),
              Code::protocolMismatch);
    EXPECT_EQ(dataPlaneFailureOf([&] {
                  // Picks a character that differs from the present last one: an a becomes b, and
                  // anything else becomes a. The digest is thus changed whatever its value.
                  stored([](auto& f) { f.requestDigest.back() = f.requestDigest.back() == 'a' ? 'b' : 'a'; })
                      .validate(lookup);
              }),
              malformed);
    // The success flag and an error code contradict each other; the next check covers the reverse,
    // a failure with the code "ok".
    EXPECT_EQ(dataPlaneFailureOf([&] { stored([](auto& f) { f.code = "io-failure"; }).validate(lookup); }), malformed);
    EXPECT_EQ(dataPlaneFailureOf([&] {
                  stored([](auto& f) {
                      f.ok = false;
                      f.code = "ok";
                      // The payload is emptied so that the code is what is left to object to; the
                      // same shape with "stale-lease" passes below.
                      f.payload.clear();
                  }).validate(lookup);
              }),
              malformed);
    EXPECT_NO_THROW(stored([](auto& f) {
                        f.ok = false;
                        f.code = "stale-lease";
                        f.payload.clear();
                    }).validate(lookup));
    // One byte over the limit. The constructors would have shortened this text, but a stored reply
    // is refused.
    EXPECT_EQ(dataPlaneFailureOf([&] { stored([](auto& f) { f.message = std::string(1025, 'x'); }).validate(lookup); }),
              malformed);

    const auto commit = RequestSpec::forOperation(Op::commitCartridge).build();
    // A successful commit reply carries a mount access and no payload; the last check of this
    // group adds one byte and is refused.
    const auto commitReply = [&](TrustedXPCMountAccess access, Bytes payload = {}) {
        return TrustedXPCDataPlaneReply(commit, true, std::nullopt, "", false, std::move(payload), access,
                                        std::nullopt);
    };
    EXPECT_NO_THROW(commitReply(mountAccessFor(commit)).validate(commit));
    auto otherMount = mountAccessFor(commit);
    // The access must name the mount that the request asked to commit.
    otherMount.mountID = "mount-other";
    EXPECT_EQ(dataPlaneFailureOf([&] { commitReply(otherMount).validate(commit); }), malformed);
    auto otherBinding = mountAccessFor(commit);
    // A foreign binding is reported as unauthenticated and not as a malformed reply, so callers
    // can tell a wrong peer from a wrong shape.
    otherBinding.activePeerSessionBindingHash = hashOf('e');
    EXPECT_EQ(dataPlaneFailureOf([&] { commitReply(otherBinding).validate(commit); })->code(), Code::unauthenticated);
    EXPECT_EQ(dataPlaneFailureOf([&] { commitReply(mountAccessFor(commit), Bytes{1}).validate(commit); }), malformed);

    auto recoverSpec = RequestSpec::forOperation(Op::recoverCartridge);
    const auto recover = recoverSpec.build();
    // Unlike a commit, a recover reply is refused when it has a mount access but an empty payload.
    const TrustedXPCDataPlaneReply emptyRecover(recover, true, std::nullopt, "", false, {},
                                                TrustedXPCMountAccess{"mount-1", hashOf('1'), hashOf('2'),
                                                                      bindingHash()},
                                                std::nullopt);
    EXPECT_EQ(dataPlaneFailureOf([&] { emptyRecover.validate(recover); }), malformed);

    const auto prepare = RequestSpec::forOperation(Op::prepareCartridge).build();
    // A prepare reply carries a provisional access in place of a mount access.
    EXPECT_NO_THROW(TrustedXPCDataPlaneReply(prepare, true, std::nullopt, "", false, {}, std::nullopt,
                                             validProvisional())
                        .validate(prepare));
    auto expired = validProvisional();
    // Validated directly, an expired access gives unauthenticated; inside a prepare reply the same
    // expiry makes the reply malformed.
    expired.expiresAtMilliseconds = 0;
    EXPECT_EQ(dataPlaneFailureOf([&] {
                  TrustedXPCDataPlaneReply(prepare, true, std::nullopt, "", false, {}, std::nullopt, expired)
                      .validate(prepare);
              }),
              malformed);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_xpc_data_plane_tests
