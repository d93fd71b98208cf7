#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientSessionState.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCReplyWait.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"

namespace orvel::trusted_ipc_client {

// Whether `error` is the failure after which a client drops its connection.
inline bool isTransportFailure(const TrustedXPCClientError& error) {
    return error.errorCase() == TrustedXPCClientError::Case::transport;
}

// The connection a client of the trusted core keeps: the session state and
// the transport it was negotiated on, guarded by one mutex that is never held
// across a transport call, a reply wait or a pause; the lazy connect with its
// negotiation; and one session exchange (stamp, send, wait, judge the reply).
// `Transport` is the client's transport interface. The owning client runs
// its calls through its operation gate; this class does no gating.
template <typename Transport>
class TrustedXPCClientConnection {
public:
    using TransportFactory = std::function<std::shared_ptr<Transport>()>;
    using ProfileFactory = trusted_ipc::TrustedCodeRequirementProfile (*)(std::string_view peerBuild);
    using Shape = TrustedXPCClientSessionState::ReplyShape;

    // The envelope of one request and the transport to send it on, taken
    // together under the lock.
    struct Stamped {
        TrustedXPCClientSessionState::Envelope envelope;
        std::shared_ptr<Transport> transport;
    };

    // Throws TrustedXPCClientError::invalidLocalIdentity for a timeout outside
    // 0.001...30 (or not a number), then what `profile` throws for the
    // service build. Null sources get the defaults (system nonces, UUID
    // request identifiers). `transportUnavailable` is the transport failure
    // reason when there is no transport to send on.
    TrustedXPCClientConnection(ProfileFactory profile, const char* transportUnavailable,
                               const std::string& expectedServiceBuild, std::string clientBuild,
                               trusted_ipc::TrustedXPCPeerFacts peer,
                               std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                               std::shared_ptr<TrustedXPCRequestIDSource> requestIDs, double requestTimeoutSeconds,
                               TransportFactory transportFactory, const TrustedXPCClientEnvironment& environment);

    // Guards the session state and the transport (and whatever else the
    // owning client keeps with them).
    std::mutex& mutex() const noexcept { return mutex_; }
    // Only with mutex() held.
    TrustedXPCClientSessionState& state() noexcept { return state_; }
    const TrustedXPCClientSessionState& state() const noexcept { return state_; }

    const TrustedXPCClientEnvironment& environment() const noexcept { return environment_; }

    // The request identifier of a call: the caller's or a new one.
    std::string chooseRequestID(std::optional<std::string> requestID);
    bool hasTransport() const;
    std::optional<trusted_ipc::TrustedXPCSession> session() const;

    // Makes the transport (when there is none) and negotiates a session
    // (when there is none). Failures before the negotiation is sent keep the
    // transport; any failure after it drops transport and session.
    void connectIfNeeded();

    // Drops transport and session; `alsoUnderLock` runs under the same lock.
    // The dropped transport is invalidated after the lock is released.
    template <typename AlsoUnderLock>
    void reset(AlsoUnderLock&& alsoUnderLock) {
        std::shared_ptr<Transport> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped = std::move(transport_);
            transport_.reset();
            state_.reset();
            alsoUnderLock();
        }
        if (dropped) dropped->invalidate();
    }
    void reset() {
        reset([] {});
    }

    Stamped stamp(std::string_view requestID);
    // Throws transport(transportUnavailable) when `transport` is empty.
    void requireTransport(const std::shared_ptr<Transport>& transport) const;

    // One control exchange within the request timeout.
    trusted_ipc::TrustedXPCReply awaitReply(const std::function<void(TrustedXPCReplyCompletion)>& body) const;
    trusted_ipc::TrustedXPCDataPlaneReply awaitDataPlaneReply(
        const std::function<void(TrustedXPCDataPlaneReplyCompletion)>& body) const;

    // One session request on the current session: stamps `request` with the
    // envelope of `requestID`, sends it through `operation` and returns the
    // reply once it was judged a success of `shape`.
    template <typename Request>
    trusted_ipc::TrustedXPCReply exchange(Request& request, std::string_view requestID, Shape shape,
                                          void (Transport::*operation)(const Request&, TrustedXPCReplyCompletion)) {
        Stamped stamped = stamp(requestID);
        applyEnvelope(request, std::move(stamped.envelope));
        requireTransport(stamped.transport);
        // Waited for as awaitReply does, with the body called in place.
        const trusted_ipc::TrustedXPCReply reply = TrustedXPCReplyWait::awaitOne<trusted_ipc::TrustedXPCReply>(
            requestTimeoutSeconds_, *environment_.scheduler, [&](TrustedXPCReplyCompletion completion) {
                ((*stamped.transport).*operation)(request, std::move(completion));
            });
        std::lock_guard lock(mutex_);
        state_.validateSuccess(reply, shape);
        return reply;
    }

    // The health call: one exchange on the current (or a new) session and,
    // after a transport failure, `beforeRetry` and one more with the same
    // request identifier.
    std::string health(std::optional<std::string> requestID, const std::function<void()>& beforeRetry);

    template <typename Request>
    static void applyEnvelope(Request& request, const TrustedXPCClientSessionState::Envelope& envelope) {
        request.sessionID = envelope.sessionID;
        request.peerSessionBindingHash = envelope.binding;
        request.requestID = envelope.requestID;
        request.sequence = envelope.sequence;
    }
    // The same, moving the envelope's texts into the request.
    template <typename Request>
    static void applyEnvelope(Request& request, TrustedXPCClientSessionState::Envelope&& envelope) {
        request.sessionID = std::move(envelope.sessionID);
        request.peerSessionBindingHash = std::move(envelope.binding);
        request.requestID = std::move(envelope.requestID);
        request.sequence = envelope.sequence;
    }

private:
    std::string performHealth(const std::string& requestID);

    mutable std::mutex mutex_;
    TrustedXPCClientSessionState state_;
    std::shared_ptr<Transport> transport_;
    TransportFactory transportFactory_;
    std::shared_ptr<TrustedXPCRequestIDSource> requestIDs_;
    double requestTimeoutSeconds_;
    TrustedXPCClientEnvironment environment_;
    const char* transportUnavailable_;
};

extern template class TrustedXPCClientConnection<TrustedHostControlXPCTransport>;
extern template class TrustedXPCClientConnection<TrustedMountAdapterXPCTransport>;

}  // namespace orvel::trusted_ipc_client
