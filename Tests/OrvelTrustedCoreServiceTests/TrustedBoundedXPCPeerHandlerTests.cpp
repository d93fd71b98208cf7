/*
 * Drives a served XPC connection frame by frame and checks the replies, the observer reports and
 * the backend calls that follow. Tests that need a session negotiate it as frame 1, keep its ID
 * and binding in rig.session, and build later requests from them. Reply status 0 carries a
 * control, sync or data-plane reply, 1 refuses the frame, and 2 refuses the request inside an
 * acceptable frame. Two sequences run side by side and the test supplies both: one numbers the
 * connection's frames, the other the requests within the session.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BoundedXPCTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerHandler.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPCTests/TrustedIPCTestSupport.hpp"
#include "OrvelTrustedIPCTests/TrustedSyncAgentFixtures.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

namespace orvel::trusted_core_service::bounded_xpc_peer_handler_tests {

using namespace bounded_xpc_test_support;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using FrameCase = ipc::TrustedBoundedXPCFrameError::Case;
using XPCCase = ipc::TrustedXPCError::Case;
using DataCode = ipc::TrustedXPCDataPlaneErrorCode;
using Role = ipc::TrustedXPCRole;

// Frame refusals (status 1) carry this default-constructed context in place of the request's own.
// Replies with status 0 or 2 are checked against the context the request was sent with.
const ipc::TrustedBoundedXPCContext kZeroContext{};

ipc::TrustedXPCMountRequest mountRequest() {
    ipc::TrustedXPCMountRequest request;
    request.accountID = "account-1";
    request.checkoutID = "checkout-1";
    request.mountInstanceID = "instance-1";
    request.namespaceID = "namespace-1";
    request.operatingSystemVersion = "15.4";
    request.capabilityEvidenceHash = hexOf('9');
    return request;
}

ipc::TrustedXPCMountRebindRequest rebindRequest() {
    ipc::TrustedXPCMountRebindRequest request;
    request.mountID = "mount-1";
    request.mountIncarnationID = hexOf('a');
    request.rebindCapability = hexOf('c');
    // The reply to a rebind is expected to repeat this hash as the previous binding and to name
    // the current session's as the active one.
    request.previousPeerSessionBindingHash = hexOf('f');
    return request;
}

ipc::TrustedXPCAcquireRequest acquireRequest() {
    ipc::TrustedXPCAcquireRequest request;
    request.mountID = "mount-1";
    request.expectedViewHash = hexOf('d');
    request.leaseMilliseconds = 30000;
    return request;
}

ipc::TrustedXPCRenewRequest renewRequest() {
    ipc::TrustedXPCRenewRequest request;
    request.mountID = "mount-1";
    request.leaseID = "lease-1";
    request.leaseMilliseconds = 30000;
    return request;
}

ipc::TrustedXPCReleaseRequest releaseRequest() {
    ipc::TrustedXPCReleaseRequest request;
    request.mountID = "mount-1";
    request.leaseID = "lease-1";
    return request;
}

// A data-plane request of the negotiated session.
ipc::TrustedXPCDataPlaneRequest dataPlaneRequest(const PeerHandlerRig& rig, std::int64_t sequence,
                                                 std::string sessionID = {}) {
    auto spec = ipc::testing::RequestSpec::forOperation(ipc::TrustedXPCDataPlaneOperation::lookup);
    // An empty argument selects the negotiated session. A test that passes another ID still gets
    // the negotiated binding, so the session ID is the one thing that is wrong.
    spec.sessionID = sessionID.empty() ? rig.session.first : sessionID;
    spec.binding = rig.session.second;
    // The error table relies on a second call with the same sequence giving a request that matches
    // the first, because it decodes the reply against one built anew.
    spec.requestID = "request-" + std::to_string(sequence);
    spec.sequence = sequence;
    return spec.build();
}

// The operation is a free string and not an enum, which lets a test encode names that the handler
// must refuse.
ipc::TrustedSyncReceiptRequest syncReceipt(const PeerHandlerRig& rig, std::string operation, std::int64_t sequence) {
    return ipc::TrustedSyncReceiptRequest(
        ipc::TrustedSyncXPCRequestEnvelope{rig.session.first, rig.session.second, "request-" + std::to_string(sequence),
                                           sequence},
        std::move(operation), [] {
            // A well-formed signed restore receipt (the rig's policy refuses it).
            ipc::testing::ReceiptSpec spec;
            spec.type = ipc::TrustedSyncAuthorityReceiptType::restore;
            return spec.build(ipc::testing::PinnedState{hexOf('1'), hexOf('2'), 1});
        }());
}

// The expected permissions, written out by operation code and independently of the handler. Codes
// 1 and 7 are open to all roles; the mount adapter adds 2 to 6 and 64 to 85, the sync agent 128 to
// 132, and host control nothing.
bool allowedFor(Role role, Op operation) {
    const auto code = ipc::rawValue(operation);
    if (code == 1 || code == 7) return true;
    switch (role) {
        case Role::mountAdapter: return (code >= 2 && code <= 6) || (code >= 64 && code <= 85);
        case Role::hostControl: return false;
        case Role::syncAgent: return code >= 128 && code <= 132;
    }
    return false;
}

TEST(TrustedBoundedXPCPeerHandler, TheRoleGateRefusesEveryOperationOutsideTheRoleBeforeDecoding) {
    for (const Role role : ipc::allTrustedXPCRoles) {
        PeerHandlerRig::Options options;
        options.role = role;
        // A new rig per role, because the role is fixed when the rig is made and frame sequences
        // start again at 1.
        PeerHandlerRig rig(options);
        std::uint64_t sequence = 1;
        std::size_t denied = 0;
        for (const Op operation : ipc::allTrustedBoundedXPCOperations()) {
            // An empty payload: an allowed operation gets as far as its decoder.
            const auto reply = rig.call(operation, sequence, Bytes{});
            ASSERT_TRUE(reply) << ipc::wireText(role) << " " << ipc::rawValue(operation);
            EXPECT_EQ(reply->status, 1u);
            EXPECT_EQ(reply->sequence, sequence);
            EXPECT_EQ(reply->operation, ipc::rawValue(operation));
            EXPECT_EQ(reply->context, kZeroContext);
            const auto control = reply->control();
            EXPECT_EQ(control.code, "frame-refused");
            // Both outcomes have status 1 and the code frame-refused, since an empty payload does
            // not decode. The message alone tells whether the role gate or the decoder refused.
            if (allowedFor(role, operation)) {
                EXPECT_NE(control.message, "operation-denied") << ipc::rawValue(operation);
            } else {
                EXPECT_EQ(control.message, "operation-denied") << ipc::rawValue(operation);
                ++denied;
            }
            ++sequence;  // spent by every parsed frame, refused or not
        }
        // The mount adapter may use 2 + 5 + 22 = 29 of the 34 operations, which leaves 5 denied;
        // host control may use 2, leaving 32; the sync agent 2 + 5 = 7, leaving 27.
        EXPECT_EQ(denied, role == Role::mountAdapter ? 5u : role == Role::hostControl ? 32u : 27u);
        EXPECT_TRUE(rig.backend->calls().empty());
        EXPECT_TRUE(rig.syncBackend->calls().empty());
        // One frame report per operation and no application report: a refusal by the gate or the
        // decoder is not heard by the application observer.
        EXPECT_EQ(rig.log.frames().size(), ipc::trustedBoundedXPCOperationCount);
        EXPECT_TRUE(rig.log.applications().empty());
    }
}

TEST(TrustedBoundedXPCPeerHandler, ControlOperationsReachTheBackendAndAnswerWithTheirReplies) {
    PeerHandlerRig rig;
    rig.session = rig.negotiate(1);
    ASSERT_FALSE(rig.session.first.empty());
    struct Case {
        Op operation;
        Bytes payload;
        std::string message;
        std::string call;
        std::function<void(const ipc::TrustedXPCReply&)> check;
    };
    const std::vector<Case> cases{
        {Op::mount, Codec::encode(rig.authenticated(mountRequest(), 1)), "mounted", "mount",
         [](const ipc::TrustedXPCReply& r) {
             EXPECT_EQ(r.mountID, "mount-1");
             EXPECT_EQ(r.mountIncarnationID, hexOf('a'));
             EXPECT_EQ(r.rebindCapability, hexOf('c'));
         }},
        {Op::rebind, Codec::encode(rig.authenticated(rebindRequest(), 2)), "rebound", "rebind",
         [&](const ipc::TrustedXPCReply& r) {
             EXPECT_EQ(r.previousPeerSessionBindingHash, hexOf('f'));
             EXPECT_EQ(r.activePeerSessionBindingHash, rig.session.second);
             EXPECT_EQ(r.receiptHash, hexOf('e'));
         }},
        {Op::acquire, Codec::encode(rig.authenticated(acquireRequest(), 3)), "leased", "acquire",
         [](const ipc::TrustedXPCReply& r) {
             EXPECT_EQ(r.leaseID, "lease-1");
             EXPECT_EQ(r.viewHash, hexOf('d'));
         }},
        {Op::renew, Codec::encode(rig.authenticated(renewRequest(), 4)), "renewed", "renew", {}},
        {Op::release, Codec::encode(rig.authenticated(releaseRequest(), 5)), "released", "release", {}},
        {Op::health, Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, 6)), "healthy", "health",
         [](const ipc::TrustedXPCReply& r) { EXPECT_EQ(r.status, "core-healthy"); }},
    };
    // Two counters run here: the frame sequence goes from 2 to 7 over the six cases, because
    // negotiation spent 1, while the sequence inside the requests goes from 1 to 6. The lookup
    // after the loop is frame 8 with request 7.
    std::uint64_t sequence = 2;
    for (const auto& c : cases) {
        const auto reply = rig.call(c.operation, sequence, c.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 0u) << c.message;
        EXPECT_EQ(reply->sequence, sequence);
        EXPECT_EQ(reply->context, PeerHandlerRig::fixedContext);
        const auto control = reply->control();
        EXPECT_TRUE(control.ok) << c.message;
        EXPECT_EQ(control.code, "ok");
        EXPECT_EQ(control.message, c.message);
        if (c.check) c.check(control);
        EXPECT_EQ(rig.backend->calls().back(), c.call);
        ++sequence;
    }
    const auto data = dataPlaneRequest(rig, 7);
    const auto reply = rig.call(Op::viewLookup, sequence, Codec::encode(data));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0u);
    EXPECT_TRUE(Codec::decodeDataPlaneReply(reply->payload, data).ok());
    EXPECT_EQ(rig.backend->calls().back(), "dataPlane");
    EXPECT_TRUE(rig.log.frames().empty());
    EXPECT_TRUE(rig.log.applications().empty());
}

TEST(TrustedBoundedXPCPeerHandler, ErrorsBecomeFailureRepliesOrRefusalsAsTheirKindSays) {
    // The status tells the kinds apart. A control error raised by the backend is an answer: status
    // 0 with a failure reply and nothing heard. On a control operation another exception, a failed
    // validation or a wrong session is a refusal: status 2, with the reason heard. On the data
    // plane even a std::runtime_error from the backend becomes an answer, an ioFailure reply.
    struct Case {
        std::string name;
        std::function<void(PeerHandlerRig&)> arrange;
        Op operation;
        std::function<Bytes(PeerHandlerRig&)> payload;
        std::uint64_t status;
        std::string heard;  // what the application observer hears; empty: nothing
        std::function<void(const ReplyFrame&, PeerHandlerRig&)> check;
    };
    const auto mount = [](PeerHandlerRig& rig) { return Codec::encode(rig.authenticated(mountRequest(), 1)); };
    // Takes the rig because a payload carries the session's ID and binding, which exist only once
    // that case's rig has negotiated.
    const auto throwing = [](auto error) {
        // The error is captured by value in its own type, so the backend throws exactly that type.
        // The handler's answer depends on it: a TrustedXPCError on a mount leads to a failure
        // reply, a std::runtime_error to a refusal.
        return [error](PeerHandlerRig& rig) {
            rig.backend->failWith = [error](std::string_view) { throw error; };
        };
    };
    const auto failureReply = [](std::string code, std::string message) {
        return [code, message](const ReplyFrame& reply, PeerHandlerRig&) {
            const auto control = reply.control();
            EXPECT_FALSE(control.ok);
            EXPECT_EQ(control.code, code);
            EXPECT_EQ(control.message, message);
        };
    };
    const auto dataFailure = [](DataCode code, std::string message) {
        return [code, message](const ReplyFrame& reply, PeerHandlerRig& rig) {
            const auto decoded = Codec::decodeDataPlaneReply(reply.payload, dataPlaneRequest(rig, 1));
            EXPECT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.code(), ipc::wireText(code));
            EXPECT_EQ(decoded.message(), message);
        };
    };
    // The peer learns nothing beyond the generic code; the particular reason, such as
    // session-denied, goes to the application observer and is checked through `heard`.
    const auto refused = [](const ReplyFrame& reply, PeerHandlerRig&) {
        const auto control = reply.control();
        EXPECT_EQ(control.code, "authority-refused");
        EXPECT_EQ(control.message, "authority-refused");
        EXPECT_EQ(reply.context, PeerHandlerRig::fixedContext);  // the request's words, as sent
    };
    const std::vector<Case> cases{
        {"a backend control error", throwing(ipc::TrustedXPCError(XPCCase::predecessorDetachPending)), Op::mount,
         mount, 0, "", failureReply("predecessor-detach-pending", "predecessor-detach-pending")},
        {"a backend invalid request", throwing(ipc::TrustedXPCError::invalidRequest("mountID")), Op::mount, mount, 0,
         "", failureReply("invalid-request", "invalid mountID")},
        {"a backend failure of another kind", throwing(std::runtime_error("disk")), Op::mount, mount, 2,
         "authority-refused", refused},
        {"a mount granted to another binding", [](PeerHandlerRig& rig) { rig.backend->grantedBinding = hexOf('7'); },
         Op::mount, mount, 2, "session-denied", refused},
        {"a rebind granted to another binding",
         [](PeerHandlerRig& rig) { rig.backend->grantedBinding = hexOf('7'); }, Op::rebind,
         [](PeerHandlerRig& rig) { return Codec::encode(rig.authenticated(rebindRequest(), 1)); }, 2,
         "session-denied", refused},
        {"a request that fails validation", {}, Op::mount,
         [](PeerHandlerRig& rig) {
             // The newline is put in after the request has been completed, and encoding accepts
             // it, so the refusal comes from the handler's validation and is heard as
             // invalid-request.
             auto request = rig.authenticated(mountRequest(), 1);
             request.accountID = "account-1\n";
             return Codec::encode(request);
         },
         2, "invalid-request", refused},
        {"a lease outside its bounds", {}, Op::acquire,
         [](PeerHandlerRig& rig) {
             auto request = rig.authenticated(acquireRequest(), 1);
             // 999 falls outside the accepted lease range, whereas the 30000 from acquireRequest
             // passes in the test of the control operations.
             request.leaseMilliseconds = 999;
             return Codec::encode(request);
         },
         2, "invalid-request", refused},
        {"a request of another session", {}, Op::renew,
         [](PeerHandlerRig& rig) {
             auto request = rig.authenticated(renewRequest(), 1);
             request.sessionID = "session-other";
             return Codec::encode(request);
         },
         2, "session-denied", refused},
        {"a negotiation sent twice", {}, Op::negotiate,
         [](PeerHandlerRig& rig) { return Codec::encode(rig.negotiation()); }, 2, "already-negotiated", refused},
        {"data plane of an unauthorized session", {}, Op::viewLookup,
         [](PeerHandlerRig& rig) { return Codec::encode(dataPlaneRequest(rig, 1, "session-other")); }, 2,
         "session-denied", refused},
        {"data plane whose backend raises replay", throwing(ipc::TrustedXPCError(XPCCase::replay)), Op::viewLookup,
         [](PeerHandlerRig& rig) { return Codec::encode(dataPlaneRequest(rig, 1)); }, 0, "",
         dataFailure(DataCode::replayConflict, "replay-denied")},
        {"data plane whose backend raises a data-plane failure",
         throwing(ipc::TrustedXPCDataPlaneFailure(DataCode::noEntry, "no such node")), Op::viewLookup,
         [](PeerHandlerRig& rig) { return Codec::encode(dataPlaneRequest(rig, 1)); }, 0, "",
         dataFailure(DataCode::noEntry, "no such node")},
        {"data plane whose backend fails otherwise", throwing(std::runtime_error("disk")), Op::viewLookup,
         [](PeerHandlerRig& rig) { return Codec::encode(dataPlaneRequest(rig, 1)); }, 0, "",
         dataFailure(DataCode::ioFailure, "io-failure")},  // an empty message reads as the code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerHandlerRig rig;
        // The session is negotiated before the case's arrangement is applied, so a failing backend
        // or a foreign binding meets the request under test and not the negotiation.
        rig.session = rig.negotiate(1);
        if (c.arrange) c.arrange(rig);
        const auto reply = rig.call(c.operation, 2, c.payload(rig));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->sequence, 2u);
        EXPECT_EQ(reply->operation, ipc::rawValue(c.operation));
        if (c.check) c.check(*reply, rig);
        const auto heard = rig.log.applications();
        if (c.heard.empty()) {
            EXPECT_TRUE(heard.empty());
        } else {
            EXPECT_EQ(heard, std::vector<std::string>{c.heard});
        }
        EXPECT_TRUE(rig.log.frames().empty());
        // The connection stays open after every refusal.
        const auto health = rig.call(Op::health, 3, Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, 9)));
        ASSERT_TRUE(health);
        // Frame 3 is accepted, so the request before it spent frame 2 whatever its outcome. The
        // request sequence jumps to 9 here: inside a session it may skip ahead, while frame
        // sequences may not.
        EXPECT_EQ(health->status, 0u);
    }
}

TEST(TrustedBoundedXPCPeerHandler, DataPlaneFailuresOfSessionErrorsFollowTheirTable) {
    // Five of the eight errors become unauthenticated; replay, unavailable and invalid request
    // have codes of their own. The invalid request loses its field name: the message is
    // invalid-request, where a control reply says invalid mountID.
    struct Case {
        ipc::TrustedXPCError error;
        DataCode code;
        std::string message;
    };
    for (const auto& c : {Case{ipc::TrustedXPCError(XPCCase::alreadyNegotiated), DataCode::unauthenticated,
                               "already-negotiated"},
                          Case{ipc::TrustedXPCError(XPCCase::invalidPeer), DataCode::unauthenticated, "invalid-peer"},
                          Case{ipc::TrustedXPCError(XPCCase::predecessorDetachPending), DataCode::unauthenticated,
                               "predecessor-detach-pending"},
                          Case{ipc::TrustedXPCError(XPCCase::roleDenied), DataCode::unauthenticated, "role-denied"},
                          Case{ipc::TrustedXPCError(XPCCase::replay), DataCode::replayConflict, "replay-denied"},
                          Case{ipc::TrustedXPCError(XPCCase::sessionDenied), DataCode::unauthenticated,
                               "session-denied"},
                          Case{ipc::TrustedXPCError(XPCCase::unavailable), DataCode::unavailable,
                               "trusted-activation-unavailable"},
                          Case{ipc::TrustedXPCError::invalidRequest("mountID"), DataCode::invalidArgument,
                               "invalid-request"}}) {
        EXPECT_EQ(TrustedBoundedXPCPeerHandler::dataPlaneFailure(c.error),
                  ipc::TrustedXPCDataPlaneFailure(c.code, c.message));
    }
}

TEST(TrustedBoundedXPCPeerHandler, FramesFollowTheConnectionsSequence) {
    PeerHandlerRig rig;
    const Bytes negotiation = Codec::encode(rig.negotiation());
    struct Step {
        std::uint64_t sequence;
        Op operation;
        std::uint64_t status;
        std::string message;
        // The sequence the handler waits for once the step is done. A frame with another number
        // than the awaited one leaves it unchanged, and a frame with the right number moves it on
        // by one, even when its payload or its request is then refused.
        std::uint64_t expectedAfter;
    };
    // Traced through: 2 and 0 are denied while 1 is awaited; 1 carries a payload that does not
    // decode and still moves the count to 2; 2 negotiates, 3 fails to decode, 5 is ahead of 4 and
    // denied, and 4 passes the sequence check but repeats the negotiation.
    const std::vector<Step> steps{
        {2, Op::negotiate, 1, "frame-replay-denied", 1},  // the first frame must carry 1
        {0, Op::negotiate, 1, "frame-replay-denied", 1},
        {1, Op::mount, 1, "non-canonical-payload", 2},     // refused by dispatch: 1 is spent
        {2, Op::negotiate, 0, "authenticated", 3},
        {3, Op::cartridgeCheck, 1, "non-canonical-payload", 4},
        {5, Op::negotiate, 1, "frame-replay-denied", 4},
        {4, Op::negotiate, 2, "authority-refused", 5},
    };
    for (const auto& step : steps) {
        const auto reply = rig.call(step.operation, step.sequence,
                                    step.operation == Op::negotiate ? negotiation : Bytes{0x00});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, step.status) << step.sequence;
        // The refusal repeats the number the peer sent, not the one awaited, so the peer can match
        // the reply to its frame.
        EXPECT_EQ(reply->sequence, step.sequence);
        const auto control = reply->control();
        EXPECT_EQ(control.message, step.message) << step.sequence;
        EXPECT_EQ(rig.handler()->expectedFrameSequence(), step.expectedAfter);
    }
    EXPECT_EQ(rig.log.frames(), (std::vector<FrameCase>{FrameCase::replayDenied, FrameCase::replayDenied,
                                                        FrameCase::nonCanonicalPayload,
                                                        FrameCase::nonCanonicalPayload, FrameCase::replayDenied}));
    // The second negotiation is a refusal by the application, so it is missing from the frame list
    // above and appears here.
    EXPECT_EQ(rig.log.applications(), std::vector<std::string>{"already-negotiated"});
}

TEST(TrustedBoundedXPCPeerHandler, ASequenceAtItsLastValueIsExhausted) {
    PeerHandlerRig rig;
    const auto last = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(rig.handler());
    // Set directly, as 2^64 - 1 is out of reach by sending frames one at a time. Taking this
    // number would leave no following one, since adding 1 wraps to 0. The frame is refused
    // although it carries the awaited sequence, and the awaited value stays put.
    rig.handler()->setExpectedFrameSequenceForTesting(last);
    const auto reply = rig.call(Op::negotiate, last, Codec::encode(rig.negotiation()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 1u);
    EXPECT_EQ(reply->sequence, last);
    EXPECT_EQ(reply->control().message, "frame-sequence-exhausted");
    EXPECT_EQ(rig.log.frames(), std::vector<FrameCase>{FrameCase::sequenceExhausted});
    EXPECT_EQ(rig.handler()->expectedFrameSequence(), last);
}

TEST(TrustedBoundedXPCPeerHandler, MalformedFramesAreRefusedNamingTheirOperation) {
    struct Case {
        std::string name;
        std::function<XpcDictionary()> message;
        // The operation and sequence that the refusal names. They are the frame's own where those
        // could be read; an unknown or missing operation is answered under 7, a sequence of the
        // wrong type as 0.
        std::uint64_t replyOperation;
        std::uint64_t replySequence;
        std::string text;
    };
    const Bytes payload{0x01};
    const std::vector<Case> cases{
        {"an unknown operation",
         [&] {
             auto m = PeerHandlerRig::frame(Op::health, 1, payload);
             m.setUInt64("op", 200);
             return m;
         },
         7, 1, "operation-denied"},
        {"no operation at all",
         [&] {
             auto m = PeerHandlerRig::frame(Op::mount, 1, payload);
             m.remove("op");
             return m;
         },
         7, 1, "malformed-dictionary"},
        {"another context",
         [&] { return PeerHandlerRig::frame(Op::mount, 1, payload, ipc::TrustedBoundedXPCContext{1, 2, 3, 4}); },
         2, 1, "context-mismatch"},
        {"a changed digest",
         [&] {
             auto m = PeerHandlerRig::frame(Op::renew, 1, payload);
             m.setUInt64("h0", m.uint64("h0").value_or(0) ^ 1);
             return m;
         },
         5, 1, "digest-mismatch"},
        {"an extra key",
         [&] {
             auto m = PeerHandlerRig::frame(Op::renew, 1, payload);
             m.setUInt64("extra", 1);
             return m;
         },
         5, 1, ""},
        {"a sequence given as data",
         [&] {
             auto m = PeerHandlerRig::frame(Op::renew, 9, payload);
             // The 9 sent as a data value is not read as a number, which is why the reply carries
             // sequence 0 and not 9.
             m.setData("seq", Bytes{9});
             return m;
         },
         5, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerHandlerRig rig;
        const auto reply = rig.call(c.message());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 1u);
        EXPECT_EQ(reply->operation, c.replyOperation);
        EXPECT_EQ(reply->sequence, c.replySequence);
        EXPECT_EQ(reply->context, kZeroContext);
        const auto control = reply->control();
        EXPECT_EQ(control.code, "frame-refused");
        if (!c.text.empty()) {
            EXPECT_EQ(control.message, c.text);
        }
        EXPECT_EQ(rig.log.frames().size(), 1u);
        // A malformed frame does not spend its sequence: the handler still waits for 1. That
        // differs from a well-formed frame with a payload that does not decode, which moves the
        // count on.
        EXPECT_EQ(rig.handler()->expectedFrameSequence(), 1u);
        EXPECT_TRUE(rig.backend->calls().empty());
    }
}

TEST(TrustedBoundedXPCPeerHandler, ASyncAgentPeerReachesTheSyncHandlerOnlyForItsOperations) {
    PeerHandlerRig::Options options;
    options.role = Role::syncAgent;
    PeerHandlerRig rig(options);
    rig.session = rig.negotiate(1);
    ASSERT_FALSE(rig.session.first.empty());

    // Control operations go to the control handler, which answers (here with
    // its failure reply: the policy refuses every receipt) in a success frame.
    const auto restore = rig.call(Op::syncControl, 2, Codec::encode(syncReceipt(rig, "restore", 1)));
    ASSERT_TRUE(restore);
    ASSERT_EQ(restore->status, 0u) << ::testing::PrintToString(rig.log.applications());
    const auto reply = Codec::decodeSyncReply(restore->payload, ipc::TrustedSyncAgentOperation::restore);
    EXPECT_FALSE(reply.fields().ok);
    EXPECT_EQ(reply.fields().operation, "restore");

    // The names are matched exactly: restore with a newline added is denied like an unknown name.
    // acknowledge-upload is denied under syncControl too.
    for (const std::string operation : {"acknowledge-upload", "restore\n", "unknown"}) {
        const auto before = rig.syncBackend->calls();
        // Asks the handler for the awaited number instead of counting along, so the test does not
        // depend on whether a denied operation spends its frame.
        const auto denied = rig.call(Op::syncControl, rig.handler()->expectedFrameSequence(),
                                     Codec::encode(syncReceipt(rig, operation, 5)));
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, 1u) << operation;
        EXPECT_EQ(denied->control().message, "operation-denied");
        // The call list is compared with a copy taken before the request, since earlier requests
        // on this rig may already have reached the sync backend.
        EXPECT_EQ(rig.syncBackend->calls(), before);
    }

    const auto health = rig.call(Op::health, rig.handler()->expectedFrameSequence(),
                                 Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, 9)));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 0u);
    EXPECT_EQ(health->control().status, std::string(ipc::TrustedUnavailableSyncAgentBackend::healthText));
    EXPECT_EQ(rig.syncBackend->calls().back(), "health");
    // A sync agent's health goes to the sync backend; the mount backend has not been called at
    // all, negotiation included.
    EXPECT_TRUE(rig.backend->calls().empty());
}

TEST(TrustedBoundedXPCPeerHandler, APeerThatFailsAdmissionIsCutOffWithoutAReply) {
    PeerHandlerRig rig;
    rig.session = rig.negotiate(1);
    ASSERT_EQ(rig.registry->registeredCount(), 1);
    // Admission starts failing after a session exists, which shows that the sender is judged for a
    // later message too and not just when the connection opens.
    rig.denyAdmission = true;
    const auto result = rig.send(PeerHandlerRig::frame(Op::health, 2, Bytes{}));
    // The client gets a connection event in place of a dictionary: the connection has ended and no
    // refusal frame was sent.
    EXPECT_TRUE(std::holds_alternative<platform::xpc::XpcConnectionEvent>(result));
    EXPECT_EQ(rig.log.applications(), std::vector<std::string>{"peer-requirement-refused"});
    EXPECT_TRUE(rig.log.frames().empty());
    EXPECT_EQ(rig.registry->registeredCount(), 0);
    // The live session was revoked once, and the backend was told of it once.
    const auto invalidations = rig.backend->invalidations();
    ASSERT_EQ(invalidations.size(), 1u);
    EXPECT_EQ(invalidations[0].first, Role::mountAdapter);
    EXPECT_EQ(invalidations[0].second, rig.session.second);
    // Revoking again must not tell the backend a second time; a cut-off and an explicit revocation
    // can both happen to one handler.
    rig.handler()->revoke();
    EXPECT_EQ(rig.backend->invalidations().size(), 1u);
}

TEST(TrustedBoundedXPCPeerHandler, TheEndOfTheConnectionRevokesTheSessionOnce) {
    PeerHandlerRig rig;
    rig.session = rig.negotiate(1);
    ASSERT_EQ(rig.registry->registeredCount(), 1);
    rig.pair().client->cancel();
    // The served end sees the peer go and reports the end of the connection.
    for (int i = 0; i < 10000 && rig.backend->invalidations().empty(); ++i) {
        // The end is reported asynchronously, so the test polls, up to 10,000 times with a pause
        // of one millisecond, which allows ten seconds or more. The ASSERT after the loop stops
        // the test if the report has not come, before the element is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(rig.backend->invalidations().size(), 1u);
    EXPECT_EQ(rig.backend->invalidations()[0].second, rig.session.second);
    EXPECT_EQ(rig.registry->registeredCount(), 0);
    rig.handler()->revoke();
    EXPECT_EQ(rig.backend->invalidations().size(), 1u);
    // A peer that hangs up is not a refusal, so the observer hears nothing, unlike after a failed
    // admission.
    EXPECT_TRUE(rig.log.applications().empty());
}

TEST(TrustedBoundedXPCPeerHandler, AfterRegistryInvalidationFramesFailAuthorization) {
    PeerHandlerRig rig;
    rig.session = rig.negotiate(1);
    // The connection itself stays up and the frame is in sequence; what fails is the session, so
    // the answer is status 2 and not a frame refusal.
    rig.registry->invalidate();
    const auto reply = rig.call(Op::health, 2, Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, 1)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 2u);
    EXPECT_EQ(rig.log.applications(), std::vector<std::string>{"session-denied"});
}

TEST(TrustedBoundedXPCPeerHandler, AConnectionAcceptedAfterInvalidationIsCancelledAndNeverActivated) {
    PeerHandlerRig::Options options;
    options.invalidateRegistryFirst = true;
    PeerHandlerRig rig(options);
    // The refusal falls at acceptance. The negotiation sent next gets no reply: the client
    // receives a connection event, and no application report or backend call is recorded.
    EXPECT_EQ(rig.decision(), TrustedGovernedConnectionAdmission::Decision::refusedUnregistrable);
    const auto result = rig.send(PeerHandlerRig::frame(Op::negotiate, 1, Codec::encode(rig.negotiation())));
    EXPECT_TRUE(std::holds_alternative<platform::xpc::XpcConnectionEvent>(result));
    EXPECT_EQ(rig.registry->refusedConnectionCount(), 1);
    EXPECT_EQ(rig.registry->registeredCount(), 0);
    EXPECT_TRUE(rig.log.applications().empty());
    EXPECT_TRUE(rig.backend->calls().empty());
}

// The default admission: the message's sender judged by the connection's
// bound code identity, whose code is resolved once per connection.
TEST(TrustedBoundedXPCPeerHandler, TheDefaultAdmissionJudgesTheSenderOnceForTheConnection) {
    struct Case {
        std::string name;
        platform::code_signing::FixedCodeIdentity::Process code;
        bool admitted;
    };
    const auto foreign = [] {
        auto process = roleCode(Role::hostControl);  // signed, but another role's code
        return process;
    }();
    for (const auto& c : {Case{"the role's code", roleCode(Role::mountAdapter), true},
                          Case{"another role's code", foreign, false},
                          Case{"the role's code of another build", roleCode(Role::mountAdapter, "2026.1.1"), false}}) {
        SCOPED_TRACE(c.name);
        auto fixed = std::make_shared<platform::code_signing::FixedCodeIdentity>();
        fixed->add(c.code);
        PeerHandlerRig::Options options;
        options.defaultAdmissionIdentity = fixed;
        PeerHandlerRig rig(options);
        // The context describes the mount adapter's code in all three cases. Just the code held by
        // the fixed identity varies, so that is what decides admission.
        const auto context = thisProcessContext(rig.profile, roleCode(Role::mountAdapter));
        const Bytes negotiation = Codec::encode(rig.negotiation());
        // An admitted peer sends three frames to show that repeated messages do not repeat the
        // check; a refused one sends a single frame, as its connection is gone afterwards.
        for (std::uint64_t sequence = 1; sequence <= (c.admitted ? 3u : 1u); ++sequence) {
            const auto result = rig.send(PeerHandlerRig::frame(Op::negotiate, sequence, negotiation, context));
            if (!c.admitted) {
                EXPECT_TRUE(std::holds_alternative<platform::xpc::XpcConnectionEvent>(result));
                EXPECT_EQ(rig.log.applications(), std::vector<std::string>{"peer-requirement-refused"});
                continue;
            }
            const auto* dictionary = std::get_if<XpcDictionary>(&result);
            ASSERT_TRUE(dictionary);
            // The second and third frames repeat the negotiation and get status 2. That refusal is
            // about the session, so these senders were still admitted.
            EXPECT_EQ(dictionary->uint64("status"), sequence == 1 ? 0u : 2u);
            EXPECT_EQ(dictionary->uint64("c0"), context.words[0]);
        }
        // Resolved and checked once for the connection, whatever the message count.
        EXPECT_LE(fixed->validityChecks(), 2);
    }
}

// A backend answer that no reply may carry (a health text over the reply's
// bound) is still answered, with a refusal, and the connection serves on.
TEST(TrustedBoundedXPCPeerHandler, AnAnswerNoReplyMayCarryIsAnsweredWithARefusal) {
    PeerHandlerRig rig;
    rig.session = rig.negotiate(1);
    rig.backend->healthText = std::string(20000, 'h');
    const auto reply = rig.call(Op::health, 2, Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, 1)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 2u);
    EXPECT_EQ(reply->sequence, 2u);
    EXPECT_EQ(reply->operation, ipc::rawValue(Op::health));
    EXPECT_EQ(reply->control().code, "authority-refused");
    // The observer hears invalid-request although the request was in order: the error came from
    // the answer, not from what the peer sent.
    EXPECT_EQ(rig.log.applications(), std::vector<std::string>{"invalid-request"});
    // The connection serves on.
    rig.backend->healthText = "core-healthy";
    const auto next = rig.call(Op::health, 3, Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, 2)));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 0u);
}

// Over a real connection, replies of changing sizes from the kept buffers:
// each reply is exactly the fresh frame of its own payload, so neither a
// larger frame after a smaller one nor a smaller one after a larger one
// carries anything of an earlier frame.
TEST(TrustedBoundedXPCPeerHandler, RepliesOfChangingSizesFromTheKeptBuffersAreExactlyTheirOwnFrames) {
    PeerHandlerRig rig;
    rig.session = rig.negotiate(1);
    ASSERT_FALSE(rig.session.first.empty());
    struct Case {
        std::string name;
        std::size_t dataBytes;  // of a data-plane reply; none for a health call
        std::string healthText;
    };
    const std::vector<Case> cases = {
        {"small data-plane reply", 10, ""},
        {"larger data-plane reply", 3000, ""},
        {"health after it", 0, "h"},
        {"smaller data-plane reply", 3, ""},
        {"largest data-plane reply", 4096, ""},
        {"long health text", 0, std::string(200, 'l')},
        {"short health text", 0, "s"},
        {"empty data-plane reply", 0, ""},
    };
    std::uint64_t sequence = 2;
    std::int64_t requestSequence = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expectedPayload;
        Op operation = Op::health;
        Bytes requestPayload;
        std::optional<ipc::TrustedXPCDataPlaneRequest> data;
        // The health text decides the kind of call: empty means a lookup whose reply carries
        // dataBytes of data, anything else a health call, for which dataBytes is not used.
        if (c.healthText.empty()) {
            operation = Op::viewLookup;
            // The fill byte changes with the frame: frame 2 uses 'c', frame 3 'd', frame 9 would
            // use 'j'. Bytes left over from an earlier reply would therefore show as a different
            // letter.
            rig.backend->dataPlaneData = Bytes(c.dataBytes, static_cast<std::uint8_t>('a' + sequence));
            data = dataPlaneRequest(rig, requestSequence);
            requestPayload = Codec::encode(*data);
            // The expected payload is encoded here from the request and the backend's data, so it
            // owes nothing to the handler's kept buffers.
            expectedPayload = Codec::encode(ipc::TrustedXPCDataPlaneReply(*data, true, std::nullopt, "ok", false,
                                                                          rig.backend->dataPlaneData, std::nullopt,
                                                                          std::nullopt),
                                            *data);
        } else {
            rig.backend->healthText = c.healthText;
            requestPayload = Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, requestSequence));
        }
        const auto reply = rig.call(operation, sequence, requestPayload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 0u);
        if (data) {
            EXPECT_EQ(reply->payload, expectedPayload);
            EXPECT_EQ(Codec::decodeDataPlaneReply(reply->payload, *data).payload(), rig.backend->dataPlaneData);
        } else {
            EXPECT_EQ(reply->control().status, std::optional(c.healthText));
            // No payload is built separately for a health call, so the reply's own is used. The
            // text is checked just above, and the comparison below then covers the frame around
            // the payload.
            expectedPayload = reply->payload;
        }
        // The whole reply, digest included, is the fresh frame of that payload.
        EXPECT_EQ(reply->dictionary, ipc::TrustedBoundedXPCFrameCodec::makeResponse(
                                         nullptr, operation, sequence, 0, PeerHandlerRig::fixedContext,
                                         platform::crypto::ByteView(expectedPayload.data(), expectedPayload.size())));
        ++sequence;
        ++requestSequence;
    }
    EXPECT_TRUE(rig.log.frames().empty());
    EXPECT_TRUE(rig.log.applications().empty());
}

}  // namespace orvel::trusted_core_service::bounded_xpc_peer_handler_tests
