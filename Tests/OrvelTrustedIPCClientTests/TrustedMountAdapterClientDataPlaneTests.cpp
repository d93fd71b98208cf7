/*
 * Checks the mount adapter client's data-plane calls against the scripted service. Arguments and
 * mount are checked locally first, and a failure there sends nothing; a call that passes
 * negotiates if needed, sends its request and validates the reply. A scoped operation needs a
 * mount this client made, so those tests mount first, and after a lost exchange the client
 * negotiates again and rebinds that mount before its single retry. Cartridge checks are not tied
 * to a mount and skip the rebind. The recorded requests show which path was taken.
 */
#include <gtest/gtest.h>

#include "ClientTestHarness.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc_client::trusted_mount_adapter_client_data_plane_tests {
namespace {

using namespace client_test;
using platform::crypto::Bytes;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneReply;
using trusted_ipc::TrustedXPCDataPlaneRequest;
using trusted_ipc::TrustedXPCDataPlaneScope;
using trusted_ipc::TrustedXPCMountAccess;
using Op = trusted_ipc::TrustedXPCDataPlaneOperation;
using Code = trusted_ipc::TrustedXPCDataPlaneErrorCode;

// One script key stands for the data-plane operations together, so a step scripted under it meets
// the next data-plane request whatever its kind. Recorded requests are instead looked up by
// operation, such as view.lookup.
const std::string kDataPlane = ScriptedTrustedCore::dataPlaneKey;
// Not empty, because a lookup with an empty payload is refused locally with required-payload.
const Bytes kPayload{'{', '}'};

// On a fresh client the negotiate and the mount become requests 1 and 2, and the mount takes
// sequence 1 and one drawn identifier. The numbers expected in the tests below build on this.
TrustedXPCMountAccess mountVolume(MountHarness& h) {
    return h.client->mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", hashOf('e'));
}

// The mount and its incarnation must come from the access just returned, because the client
// compares both with the mount it has bound.
TrustedXPCDataPlaneScope scopeOf(const TrustedXPCMountAccess& access) {
    return {"account-1", "checkout-1",  "namespace-1", access.mountID, access.mountIncarnationID,
            "lease-1",   hashOf('d'), hashOf('c')};
}

TrustedXPCDataPlaneReply lookup(MountHarness& h, const std::optional<TrustedXPCDataPlaneScope>& scope,
                                std::optional<std::string> requestID = std::nullopt, const Bytes& payload = kPayload) {
    return h.client->dataPlane(Op::lookup, scope, std::nullopt, std::nullopt, std::nullopt, 0, true, payload,
                               std::move(requestID));
}

// A cartridge check takes no scope; the parameter lets a test pass one and see it refused.
TrustedXPCDataPlaneReply check(MountHarness& h, const std::optional<TrustedXPCDataPlaneScope>& scope = std::nullopt,
                               const Bytes& payload = kPayload) {
    return h.client->dataPlane(Op::checkCartridge, scope, std::nullopt, std::nullopt, std::nullopt, 0, true, payload);
}

const TrustedXPCDataPlaneRequest& dataPlaneRequest(const ScriptedRequest& request) {
    return request.as<TrustedXPCDataPlaneRequest>();
}

TEST(TrustedMountAdapterDataPlaneTests, AScopedCallOnABoundMountIsSentOnceAndReturnsItsReply) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    const TrustedXPCDataPlaneReply reply = lookup(h, scopeOf(access), std::string("lookup-1"));
    EXPECT_TRUE(reply.ok());
    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "mount", "view.lookup"}));
    const auto& sent = dataPlaneRequest(requests[2]);
    // The mount used sequence 1 of this session. The version and the capability set below are
    // added by the client; the caller passes neither.
    EXPECT_EQ(sent.fields().sequence, 2);
    EXPECT_EQ(sent.fields().mountID, access.mountID);
    EXPECT_EQ(sent.fields().dataPlaneVersion, 2);
    EXPECT_EQ(sent.fields().capabilitySet, "trusted-volume-combined-overlay-v2");
    EXPECT_EQ(sent.requestID(), "lookup-1");
}

TEST(TrustedMountAdapterDataPlaneTests, PayloadsUpTo4096BytesAreSentAndLargerOnesRefusedFirst) {
    MountHarness h;
    EXPECT_TRUE(check(h, std::nullopt, Bytes(4096, 'x')).ok());
    EXPECT_EQ(dataPlaneRequest(h.core->requests("cartridge.check").back()).payload().size(),
              4096u);
    const std::size_t before = h.requestCount();
    EXPECT_EQ(dataPlaneErrorOf([&] { check(h, std::nullopt, Bytes(4097, 'x')); }),
              TrustedXPCDataPlaneFailure(Code::invalidArgument, "payload"));
    // The request identifier is judged before the payload.
    EXPECT_EQ(xpcErrorOf([&] {
                  h.client->dataPlane(Op::checkCartridge, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0,
                                      true, Bytes(4097, 'x'), std::string("a..b"));
              }),
              trusted_ipc::TrustedXPCError::invalidRequest("requestID"));
    EXPECT_EQ(h.requestCount(), before);
}

TEST(TrustedMountAdapterDataPlaneTests, LocalChecksFailBeforeAnyExchange) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    // Each altered scope differs from the valid one in a single field, so a refusal can be traced
    // to that field. A known mount ID with another incarnation fails just as an unknown mount
    // does: both must match.
    TrustedXPCDataPlaneScope otherIncarnation = scopeOf(access);
    otherIncarnation.mountIncarnationID = hashOf('0');
    TrustedXPCDataPlaneScope unknownMount = scopeOf(access);
    unknownMount.mountID = "mount-404";
    TrustedXPCDataPlaneScope badScope = scopeOf(access);
    badScope.viewHash = "not-a-hash";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::optional<TrustedXPCDataPlaneFailure> failure;
        std::optional<trusted_ipc::TrustedXPCError> xpcError;
    };
    // Exactly one of the two expected errors is set in each case, and that choice decides below
    // which error type is looked for.
    const std::vector<Case> cases{
        {"cartridge with a scope", [&] { check(h, scopeOf(access)); },
         TrustedXPCDataPlaneFailure(Code::invalidArgument, "unexpected-scope"), std::nullopt},
        {"scoped without a scope", [&] { lookup(h, std::nullopt); }, TrustedXPCDataPlaneFailure(Code::staleLease),
         std::nullopt},
        {"unknown mount", [&] { lookup(h, unknownMount); },
         TrustedXPCDataPlaneFailure(Code::staleLease, "mount-incarnation"), std::nullopt},
        {"other incarnation", [&] { lookup(h, otherIncarnation); },
         TrustedXPCDataPlaneFailure(Code::staleLease, "mount-incarnation"), std::nullopt},
        {"invalid scope", [&] { lookup(h, badScope); }, std::nullopt,
         trusted_ipc::TrustedXPCError::invalidRequest("scope.viewHash")},
        {"request rule", [&] { lookup(h, scopeOf(access), std::nullopt, Bytes{}); },
         TrustedXPCDataPlaneFailure(Code::invalidArgument, "required-payload"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = h.requestCount();
        if (c.failure) {
            EXPECT_EQ(dataPlaneErrorOf(c.call), c.failure);
        } else {
            EXPECT_EQ(xpcErrorOf(c.call), c.xpcError);
        }
        EXPECT_EQ(h.requestCount(), before);
        EXPECT_FALSE(h.client->gate().inFlight());
    }
}

TEST(TrustedMountAdapterDataPlaneTests, ACartridgeCheckWithoutAScopeNegotiatesFirst) {
    MountHarness h;
    // The presence of a scope is what is refused, so a default one is enough.
    EXPECT_EQ(dataPlaneErrorOf([&] { check(h, TrustedXPCDataPlaneScope{}); }),
              TrustedXPCDataPlaneFailure(Code::invalidArgument, "unexpected-scope"));
    EXPECT_EQ(h.core->transportsMade(), 0u);  // not even connected
    check(h);
    EXPECT_EQ(operationsOf(h.core->requests()), (std::vector<std::string>{"negotiate", "cartridge.check"}));
}

TEST(TrustedMountAdapterDataPlaneTests, AStatusZeroRefusalIsFinalAndANonZeroStatusRefusalIsRetried) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    // A refusal is a reply that carries an error code, and the call ends with it. The failure
    // scripted further down brings an error text in place of a reply, and that kind is retried
    // even though the text reads session-denied.
    h.core->script(kDataPlane, ScriptedStep::refuse("stale-lease"));
    EXPECT_EQ(dataPlaneErrorOf([&] { lookup(h, scopeOf(access)); }),
              TrustedXPCDataPlaneFailure(Code::staleLease, "stale-lease"));
    EXPECT_EQ(h.core->requests("view.lookup").size(), 1u);

    h.core->script(kDataPlane, ScriptedStep::fail("session-denied"));
    EXPECT_TRUE(lookup(h, scopeOf(access), std::string("lookup-2")).ok());
    const auto requests = h.core->requests();
    const std::vector<std::string> operations = operationsOf(requests);
    // Seven requests exist by now: negotiate, mount, the refused lookup and then these four. The
    // rebind comes before the repeated lookup because the mount has to be attached to the new
    // session first.
    EXPECT_EQ(std::vector<std::string>(operations.end() - 4, operations.end()),
              (std::vector<std::string>{"view.lookup", "negotiate", "rebind", "view.lookup"}));
}

// Every attempt of one call carries the call's one request identifier and the
// caller's mutation identifier; only the session and sequence are new, so the
// service can recognise the same mutation when it sees it again.
TEST(TrustedMountAdapterDataPlaneTests, ARetriedMutationKeepsItsRequestAndMutationIdentifiers) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    // With true the service handles the create and only its reply is lost, so the retry repeats a
    // mutation the service has already seen.
    h.core->script(kDataPlane, ScriptedStep::fail("invalid bounded XPC reply", true));
    const TrustedXPCDataPlaneReply reply =
        h.client->dataPlane(Op::create, scopeOf(access), std::nullopt, std::nullopt, std::string("mutation-1"), 0,
                            true, kPayload);
    EXPECT_TRUE(reply.ok());
    const auto attempts = h.core->requests("overlay.create");
    ASSERT_EQ(attempts.size(), 2u);
    const auto& first = dataPlaneRequest(attempts[0]);
    const auto& second = dataPlaneRequest(attempts[1]);
    EXPECT_EQ(first.requestID(), second.requestID());
    EXPECT_EQ(first.fields().mutationID, std::optional<std::string>("mutation-1"));
    EXPECT_EQ(second.fields().mutationID, first.fields().mutationID);
    // Equal digests under different sessions show that the digest leaves the session out.
    // Otherwise it could not serve to match the retry with the first attempt.
    EXPECT_EQ(first.replayDigest(), second.replayDigest());
    EXPECT_NE(first.fields().sessionID, second.fields().sessionID);
    EXPECT_EQ(second.fields().sequence, 2);  // after the rebind on the new session
    EXPECT_EQ(h.ids->calls(), 2);            // one for the mount, one for the whole call
}

TEST(TrustedMountAdapterDataPlaneTests, ASecondDeadlineIsFinalWithNoThirdAttempt) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script(kDataPlane, ScriptedStep::silent(), 2);
    auto call = runAsync([&] { return clientErrorOf([&] { lookup(h, scopeOf(access)); }); });
    // Deadlines are addressed by request number. Requests 1 and 2 are the negotiate and the mount,
    // 3 the first lookup, 4 and 5 the new negotiate and the rebind, and 6 the retried lookup.
    h.expireDeadlineOf(3);
    h.expireDeadlineOf(6);
    EXPECT_EQ(call.get(), TrustedXPCClientError::transport(kDeadline));
    const auto attempts = h.core->requests("view.lookup");
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].requestID, attempts[1].requestID);
    EXPECT_NE(attempts[0].sessionID, attempts[1].sessionID);
    EXPECT_EQ(attempts[1].transport, 2u);
}

TEST(TrustedMountAdapterDataPlaneTests, ACartridgeRetryReconnectsWithoutARebind) {
    MountHarness h;
    // The mount makes a rebind possible, so its absence from the list below comes from the kind of
    // operation and not from a lack of anything to rebind.
    mountVolume(h);
    h.core->script(kDataPlane, ScriptedStep::fail("invalid bounded XPC reply"));
    EXPECT_TRUE(check(h).ok());
    EXPECT_EQ(operationsOf(h.core->requests()),
              (std::vector<std::string>{"negotiate", "mount", "cartridge.check", "negotiate", "cartridge.check"}));
    const auto attempts = h.core->requests("cartridge.check");
    EXPECT_EQ(attempts[0].requestID, attempts[1].requestID);
    // With no rebind ahead of it, the retried check is the first request of the new session; a
    // retried scoped call has 2 there.
    EXPECT_EQ(attempts[1].sequence, 1);
}

TEST(TrustedMountAdapterDataPlaneTests, RepliesThatFailValidationAreFinal) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    // The reply names the digest of the request it answers. When the two do not match, the client
    // refuses the reply but keeps the connection and does not send again.
    h.core->script(kDataPlane, ScriptedStep::editedDataPlane([](TrustedXPCDataPlaneReply::Fields& f) {
        f.requestDigest = hashOf('0');
    }));
    EXPECT_EQ(dataPlaneErrorOf([&] { lookup(h, scopeOf(access)); }), TrustedXPCDataPlaneFailure(Code::malformedReply));
    EXPECT_EQ(h.core->requests("view.lookup").size(), 1u);
    EXPECT_TRUE(h.client->hasTransport());
}

TEST(TrustedMountAdapterDataPlaneTests, InvalidateDuringAScopedWaitLeavesTheRetryWithoutAccess) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script(kDataPlane, ScriptedStep::hold());
    auto call = runAsync([&] { return clientErrorOf([&] { lookup(h, scopeOf(access)); }); });
    // The lookup must be sent before invalidate runs. Otherwise its local check would find no
    // bound mount and fail with mount-incarnation, and the retry would never be reached.
    ASSERT_TRUE(h.core->waitForHeld(1));
    h.client->invalidate();
    // A lost reply normally leads to a rebind and a second attempt. The rebind needs the access
    // kept from the mount, which invalidate has dropped, so the call ends with a client error.
    h.core->failHeld(0, "invalid bounded XPC reply");
    EXPECT_EQ(call.get(), TrustedXPCClientError::invalidReply("mount rebind capability unavailable"));
}

TEST(TrustedMountAdapterDataPlaneTests, AReplayAcknowledgementCarriesItsEncodedPayload) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    // Chunk 3 and open-1 describe what is being acknowledged and travel in the payload. The
    // request's own chunk index stays 0, its final flag is set and its open ID is left out.
    h.client->acknowledgeReplay(scopeOf(access), Op::read, "open-1", 3, hashOf('b'), std::string("ack-1"));
    const auto sent = h.core->requests("replay.acknowledge");
    ASSERT_EQ(sent.size(), 1u);
    const auto& request = dataPlaneRequest(sent[0]);
    EXPECT_EQ(request.fields().chunkIndex, 0);
    EXPECT_TRUE(request.fields().finalChunk);
    EXPECT_FALSE(request.fields().openID);
    EXPECT_FALSE(request.fields().mutationID);
    const std::string text(request.payload().begin(), request.payload().end());
    // The text is compared byte for byte: keys in alphabetical order, no spaces, and the operation
    // under its wire name, handle.read for Op::read.
    EXPECT_EQ(text, "{\"chunkIndex\":3,\"digest\":\"" + hashOf('b') + "\",\"operation\":\"handle.read\",\"stableID\":\"open-1\"}");
}

TEST(TrustedMountAdapterDataPlaneTests, AcknowledgementChecksRunBeforeTheGate) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    // The held renew keeps the gate taken during the checks. A check made behind the gate would
    // leave the calls below waiting, since the renew is released only after them.
    h.core->script("renew", ScriptedStep::hold());
    auto busy = runAsync([&] { h.client->renew(access.mountID, "lease-1", 1000); });
    ASSERT_TRUE(h.core->waitForHeld(1));
    EXPECT_EQ(dataPlaneErrorOf([&] {
                  h.client->acknowledgeReplay(scopeOf(access), Op::acknowledgeReplay, "open-1", 0, hashOf('b'));
              }),
              TrustedXPCDataPlaneFailure(Code::invalidArgument, "recursive-replay-ack"));
    EXPECT_EQ(dataPlaneErrorOf([&] {
                  // Chunk 3 is refused for a lookup, though a read may acknowledge chunk 3 and a
                  // write chunk 2. With chunk 0 the same lookup passes this check and gets as far
                  // as its digest.
                  h.client->acknowledgeReplay(scopeOf(access), Op::lookup, "open-1", 3, hashOf('b'));
              }),
              TrustedXPCDataPlaneFailure(Code::invalidArgument, "replay-ack"));
    EXPECT_EQ(xpcErrorOf([&] { h.client->acknowledgeReplay(scopeOf(access), Op::lookup, "open-1", 0, "x"); }),
              trusted_ipc::TrustedXPCError::invalidRequest("replayAck.digest"));
    EXPECT_EQ(h.client->gate().waiterCount(), 0u);
    // The renew has to finish before the test ends, because its lambda uses h and access by
    // reference.
    h.core->fireHeld(0);
    busy.get();
}

TEST(TrustedMountAdapterDataPlaneTests, AnAcknowledgementReplyWithAPayloadIsMalformed) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    // A good acknowledgement reply has no payload, so even the two bytes that other calls may send
    // are refused here.
    h.core->script(kDataPlane, ScriptedStep::editedDataPlane([](TrustedXPCDataPlaneReply::Fields& f) {
        f.payload = Bytes{'{', '}'};
    }));
    EXPECT_EQ(dataPlaneErrorOf([&] {
                  h.client->acknowledgeReplay(scopeOf(access), Op::write, "mutation-1", 2, hashOf('b'));
              }),
              TrustedXPCDataPlaneFailure(Code::malformedReply));
    EXPECT_EQ(h.core->requests("replay.acknowledge").size(), 1u);  // not retried
}

TEST(TrustedMountAdapterDataPlaneTests, ARetriedAcknowledgementKeepsItsRequestIdentifierAndPayload) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script(kDataPlane, ScriptedStep::fail("session-denied"));
    h.client->acknowledgeReplay(scopeOf(access), Op::create, "mutation-1", 0, hashOf('b'));
    const auto attempts = h.core->requests("replay.acknowledge");
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].requestID, attempts[1].requestID);
    // An acknowledgement follows the same retry rule as a mutation: a new transport, but unchanged
    // identifier, payload and digest.
    EXPECT_EQ(dataPlaneRequest(attempts[0]).payload(), dataPlaneRequest(attempts[1]).payload());
    EXPECT_EQ(dataPlaneRequest(attempts[0]).replayDigest(), dataPlaneRequest(attempts[1]).replayDigest());
    EXPECT_LT(attempts[0].transport, attempts[1].transport);
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_mount_adapter_client_data_plane_tests
