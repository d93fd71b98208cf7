// A bounded peer handler of a fuzz-chosen role, under a fixed admission, fed
// a sequence of events built from the fuzz bytes: message dictionaries of
// arbitrary keys and values, sealed frames of any operation and sequence
// with arbitrary or well-formed payloads (of the negotiated session or not),
// and connection ends. Every dictionary must be answered by exactly one
// reply frame that reads back under its own operation, sequence and context:
// status 0 with the admitted context, 1 "frame-refused" with a frame error's
// text and a zero context, or 2 "authority-refused" with the request's
// words; the expected sequence never moves by more than one, and a session
// reaches the backend's invalidation at most once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerHandler.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedConnectionRegistry.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "Platform/CodeSigning/FixedCodeIdentity.hpp"
#include "TrustedBoundedXPCPeerHandlerFuzzMessages.hpp"

using namespace orvel::trusted_ipc;
using namespace orvel::trusted_core_service;
using namespace orvel::fuzz_support::bounded_peer_messages;
namespace xpc = orvel::platform::xpc;
using Op = TrustedBoundedXPCOperation;
using Codec = TrustedCanonicalXPCPayloadCodec;

namespace {

// The admission hands out these words and checkReply expects them in a reply of status 0. They
// differ from one another and none is zero, so this context cannot be confused with the zero
// context of a refused frame.
const TrustedBoundedXPCContext kContext{0x0102030405060708, 2, 3, 4};
// The code signing profiles, the handler and the generated messages all use this one value, so the
// parties agree on the build unless a message is made to differ.
const std::string kBuild = "2026.1.0";

// The peer connection of the handler: it keeps what was sent.
class FuzzConnection final : public TrustedBoundedXPCPeerConnection {
public:
    const xpc::XpcConnectionFacts& facts() const override { return facts_; }
    orvel::platform::code_signing::CodeIdentity& codeIdentity() override { return identity_; }
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void activate() override { active = true; }
    // Dropping the stored callback also releases whatever it captured, which matters at the end of
    // each input.
    void cancel() override {
        cancelled = true;
        handler_ = nullptr;
    }
    // Replies are kept in sending order, so the caller can count them and take the last one as the
    // answer to the event just delivered.
    void send(const xpc::XpcDictionary& message) override { sent.push_back(message); }
    std::vector<xpc::XpcDictionary> sent;
    bool active = false;
    bool cancelled = false;

private:
    xpc::XpcConnectionFacts facts_{7, 501, 20, 4242, 99};
    orvel::platform::code_signing::FixedCodeIdentity identity_;
    EventHandler handler_;
};

// One mode per input decides how the calls end. Mode 0 succeeds throughout. Mode 1 throws the IPC
// error from mount, rebind, renew and dataPlane. Mode 2 throws a plain runtime_error from mount,
// acquire and dataPlane. Mode 3 gives mount a foreign binding and makes dataPlane fail with
// noEntry. Calls not named for a mode succeed in it.
class FuzzBackend final : public TrustedProtectedCoreBackend {
public:
    using TrustedProtectedCoreBackend::mount;
    // Mode 3 returns a fixed binding hash in place of the one in the request, so the handler also
    // meets a backend whose answer belongs to another session.
    TrustedXPCMountAccess mount(const TrustedXPCMountRequest& request) override {
        if (mode == 1) throw TrustedXPCError(TrustedXPCError::Case::predecessorDetachPending);
        if (mode == 2) throw std::runtime_error("backend");
        return TrustedXPCMountAccess{"mount-1", std::string(64, 'a'), std::string(64, 'c'),
                                     mode == 3 ? std::string(64, '7') : request.peerSessionBindingHash};
    }
    // The identifiers and both binding hashes are copied from the request, so a successful receipt
    // matches what was asked.
    TrustedXPCMountRebindReceipt rebind(const TrustedXPCMountRebindRequest& request) override {
        if (mode == 1) throw TrustedXPCError(TrustedXPCError::Case::replay);
        return TrustedXPCMountRebindReceipt{request.mountID, request.mountIncarnationID,
                                            request.previousPeerSessionBindingHash, request.peerSessionBindingHash,
                                            std::string(64, 'e')};
    }
    std::pair<std::string, std::string> acquire(const TrustedXPCAcquireRequest&) override {
        if (mode == 2) throw std::runtime_error("backend");
        return {"lease-1", std::string(64, 'd')};
    }
    void renew(const TrustedXPCRenewRequest&) override {
        if (mode == 1) throw TrustedXPCError::invalidRequest("leaseID");
    }
    void release(const TrustedXPCReleaseRequest&) override {}
    TrustedXPCDataPlaneReply dataPlane(const TrustedXPCDataPlaneRequest& request,
                                       const TrustedXPCPeerAuthorityContext&) override {
        if (mode == 1) throw TrustedXPCError(TrustedXPCError::Case::replay);
        // A runtime_error is not one of the protocol's own error types; the handler still has to
        // turn it into a single well-formed reply.
        if (mode == 2) throw std::runtime_error("backend");
        if (mode == 3) throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::noEntry, "gone");
        return TrustedXPCDataPlaneReply(request, true, std::nullopt, "ok", false, Bytes{}, std::nullopt, std::nullopt);
    }
    // Only records the binding. The count is examined after the last event, when the handler has
    // been revoked.
    void connectionInvalidated(TrustedXPCRole, const std::string& binding) noexcept override {
        invalidated.push_back(binding);
    }
    std::string health(TrustedXPCRole) noexcept override { return "healthy"; }
    int mode = 0;
    std::vector<std::string> invalidated;
};

// Works out from the request and the status alone which operation, sequence and context the reply
// must carry, then lets the codec read the reply under them. No handler state is consulted.
void checkReply(const xpc::XpcDictionary& request, const xpc::XpcDictionary& reply) {
    const auto status = reply.uint64("status");
    // A reply without a status is as wrong as one above 2.
    if (!status || *status > 2) __builtin_trap();
    // A request whose operation is absent or unknown is expected to be answered under health, and
    // one without a sequence under 0.
    const auto op = parseTrustedBoundedXPCOperation(request.uint64("op").value_or(0)).value_or(Op::health);
    const auto sequence = request.uint64("seq").value_or(0);
    // For status 1 the context keeps its default value, because a refused frame must not reveal
    // the admitted words.
    TrustedBoundedXPCContext context;
    if (*status == 0) context = kContext;
    if (*status == 2) {
        // The words are taken from the request as sent, with 0 for each missing one. A request
        // carrying only c1 = 9 must be answered under 0, 9, 0, 0.
        context = TrustedBoundedXPCContext(request.uint64("c0").value_or(0), request.uint64("c1").value_or(0),
                                           request.uint64("c2").value_or(0), request.uint64("c3").value_or(0));
    }
    TrustedBoundedXPCParsedResponse parsed;
    try {
        parsed = TrustedBoundedXPCFrameCodec::parseResponse(reply, op, context, sequence);
    } catch (...) {
        __builtin_trap();  // a reply that does not read back under its own words
    }
    if (parsed.status != *status) __builtin_trap();
    // The payload of a success depends on the operation and is not examined here. The two refusals
    // carry a control reply, which is checked below.
    if (*status == 0) return;
    const auto control = Codec::decodeReply(parsed.payload);
    if (control.ok) __builtin_trap();
    if (*status == 1) {
        if (control.code != "frame-refused") __builtin_trap();
        // The message must be a text that maps back to a known frame error, so free wording is not
        // accepted.
        if (!TrustedBoundedXPCFrameError::fromWireText(control.message)) __builtin_trap();
    } else if (control.code != "authority-refused" || control.message != "authority-refused") {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The first byte picks the role and the next one the backend mode, before any event is built.
    // Bytes 5 and 6 give role index 2 and mode 2. Changing this order changes the meaning of saved
    // inputs.
    const auto role = allTrustedXPCRoles[in.byte() % 3];
    static const auto profiles = TrustedCodeSigningRequirements::productionProfiles(kBuild);
    // The role's numeric value is the index, so the profiles must stay in the order of the role
    // enumerators.
    const auto& profile = profiles[static_cast<std::size_t>(role)];
    // The connection, backend and registry are new for each input, so a finding can be reproduced
    // from its input alone.
    auto connection = std::make_shared<FuzzConnection>();
    auto backend = std::make_shared<FuzzBackend>();
    backend->mode = in.byte() % 4;
    auto registry = std::make_shared<TrustedGovernedConnectionRegistry>();
    // Stateless for every input: the policy refuses every signed statement
    // before the ledger records anything, and the backend refuses every call.
    static const auto syncBackend = std::make_shared<TrustedUnavailableSyncAgentBackend>();
    static const auto policy = std::make_shared<const TrustedDenyAllSyncAgentTrustPolicy>();
    static const auto ledger = std::make_shared<TrustedSyncAgentReplayLedger>();
    // A fixed nonce keeps runs repeatable: the same bytes lead to the same replies.
    static const auto nonces = std::make_shared<TrustedFixedNonceSource>(Bytes(32, 0x5a));
    auto handler = std::make_shared<TrustedBoundedXPCPeerHandler>(
        connection, profile, kBuild, backend, syncBackend, policy, ledger,
        std::make_shared<TrustedBoundedXPCCopyMetrics>(), registry,
        [](const TrustedCodeRequirementProfile&, TrustedBoundedXPCPeerConnection&, const xpc::XpcDictionary&) {
            // The admission grants the same context whatever the dictionary holds, so a refusal
            // seen below does not come from this step.
            return TrustedBoundedXPCAdmission{kContext};
        },
        nullptr, nullptr, nonces);
    // Acceptance has to come before the first event and must also have activated the connection.
    if (handler->accept() != TrustedGovernedConnectionAdmission::Decision::accepted || !connection->active) {
        __builtin_trap();
    }

    // Both strings stay empty until a negotiation succeeds. They are given to the message builder
    // so that later frames can belong to the live session.
    std::pair<std::string, std::string> session;
    std::int64_t requestSequence = 1;
    int events = 0;
    // The event limit ends the loop even if building an event uses up no input.
    while (!in.empty() && events++ < kEventsPerInput) {
        const auto built =
            nextMessage(in, handler->expectedFrameSequence(), kContext, session, requestSequence, kBuild);
        // No message stands for the end of the connection, after which the registry must hold no
        // entry. The loop continues, so dictionaries that arrive after the end must still get
        // their one reply.
        if (!built) {
            handler->receive(TrustedBoundedXPCPeerEvent(xpc::XpcConnectionEvent::interrupted));
            if (registry->registeredCount() != 0) __builtin_trap();
            continue;
        }
        const xpc::XpcDictionary& message = *built;
        // Both values are taken before delivery, because the checks below compare the state on
        // either side of a single event.
        const auto before = handler->expectedFrameSequence();
        const auto sentBefore = connection->sent.size();
        handler->receive(TrustedBoundedXPCPeerEvent(message));
        if (connection->sent.size() != sentBefore + 1) __builtin_trap();
        const auto& reply = connection->sent.back();
        checkReply(message, reply);
        const auto after = handler->expectedFrameSequence();
        // With 5 expected before the event, only 5 or 6 is allowed after it; a larger step or a
        // step back would put the two sides out of order.
        if (after != before && after != before + 1) __builtin_trap();
        // Remember the session a successful negotiation gave.
        if (message.uint64("op") == rawValue(Op::negotiate) && reply.uint64("status") == 0u) {
            const auto payload = reply.dataBytes("payload");
            // A successful negotiation without a payload, session identifier or binding hash is
            // itself a finding, since no later frame could be tied to the session.
            if (!payload) __builtin_trap();
            const auto control = Codec::decodeReply(*payload);
            if (!control.sessionID || !control.peerSessionBindingHash) __builtin_trap();
            session = {*control.sessionID, *control.peerSessionBindingHash};
        }
    }
    // Revoking twice, possibly after interruptions in the loop, checks that ending a connection
    // can be repeated without telling the backend again.
    handler->revoke();
    handler->revoke();
    // Zero is allowed as well, for inputs in which no session was ever set up.
    if (backend->invalidated.size() > 1) __builtin_trap();
    connection->cancel();  // lets the handler go
    return 0;
}
