/*
 * Keeps one negotiated session on a transport that is made on first need. A call passes
 * connectIfNeeded, then exchange stamps an envelope, sends the request and has the session state
 * judge the reply. State and transport share mutex_, which is released before the factory, a send,
 * a wait or invalidate, so a reset can come between two locked blocks. health adds a single retry
 * on top.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientConnection.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc_client {

namespace {

// Runs while state_ is being initialized, so a bad timeout or service build throws out of the
// constructor before the transport factory is even stored.
TrustedXPCClientSessionState makeState(trusted_ipc::TrustedCodeRequirementProfile (*makeProfile)(std::string_view),
                                       double requestTimeoutSeconds, const std::string& expectedServiceBuild,
                                       std::string clientBuild, trusted_ipc::TrustedXPCPeerFacts peer,
                                       std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource) {
    // NaN fails both comparisons.
    if (!(requestTimeoutSeconds >= 0.001 && requestTimeoutSeconds <= 30)) {
        throw TrustedXPCClientError::invalidLocalIdentity();
    }
    auto profile = makeProfile(expectedServiceBuild);
    if (!nonceSource) nonceSource = std::make_shared<trusted_ipc::TrustedSystemNonceSource>();
    return TrustedXPCClientSessionState(std::move(profile), std::move(clientBuild), expectedServiceBuild, peer,
                                        std::move(nonceSource));
}

}  // namespace

// Makes no transport and sends nothing; that waits for connectIfNeeded. The environment is
// resolved here so that the later uses of its scheduler need no null check. transportUnavailable
// is kept as a pointer, so its text must outlive the connection.
template <typename Transport>
TrustedXPCClientConnection<Transport>::TrustedXPCClientConnection(
    ProfileFactory profile, const char* transportUnavailable, const std::string& expectedServiceBuild,
    std::string clientBuild, trusted_ipc::TrustedXPCPeerFacts peer,
    std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
    std::shared_ptr<TrustedXPCRequestIDSource> requestIDs, double requestTimeoutSeconds,
    TransportFactory transportFactory, const TrustedXPCClientEnvironment& environment)
    : state_(makeState(profile, requestTimeoutSeconds, expectedServiceBuild, std::move(clientBuild), peer,
                       std::move(nonceSource))),
      transportFactory_(std::move(transportFactory)),
      requestIDs_(requestIDs ? std::move(requestIDs) : std::make_shared<TrustedUUIDRequestIDSource>()),
      requestTimeoutSeconds_(requestTimeoutSeconds),
      environment_(environment.resolved()),
      transportUnavailable_(transportUnavailable) {}

template <typename Transport>
std::string TrustedXPCClientConnection<Transport>::chooseRequestID(std::optional<std::string> requestID) {
    // An empty text still counts as given and is not replaced by a new identifier.
    return requestID ? std::move(*requestID) : requestIDs_->requestID();
}

template <typename Transport>
bool TrustedXPCClientConnection<Transport>::hasTransport() const {
    std::lock_guard lock(mutex_);
    return transport_ != nullptr;
}

template <typename Transport>
std::optional<trusted_ipc::TrustedXPCSession> TrustedXPCClientConnection<Transport>::session() const {
    std::lock_guard lock(mutex_);
    return state_.session();
}

template <typename Transport>
void TrustedXPCClientConnection<Transport>::connectIfNeeded() {
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(mutex_);
        // A session is enough to return on, because transport and session are dropped together
        // under the lock.
        if (state_.session()) return;
        transport = transport_;
    }
    if (!transport) {
        // The factory may connect a socket: called without the lock.
        transport = transportFactory_();
        if (!transport) throw TrustedXPCClientError::transport(transportUnavailable_);
        std::lock_guard lock(mutex_);
        transport_ = transport;
    }
    trusted_ipc::TrustedXPCNegotiationRequest request;
    {
        std::lock_guard lock(mutex_);
        request = state_.negotiationRequest();
    }
    // Once the negotiation was sent, the service may hold a session for this
    // connection and refuse a second negotiation on it; any failure from here
    // on drops the connection (transport and session only: what else the
    // client keeps stays), so the next call negotiates on a new one.
    try {
        // The lock is free during this wait, so reset() can run meanwhile. It clears the pending
        // nonce, and acceptNegotiation then refuses even a well-formed reply instead of installing
        // a session without its transport.
        const trusted_ipc::TrustedXPCReply reply = awaitReply(
            [&](TrustedXPCReplyCompletion completion) { transport->negotiate(request, std::move(completion)); });
        std::lock_guard lock(mutex_);
        state_.acceptNegotiation(reply);
    } catch (...) {
        bool dropped = false;
        {
            std::lock_guard lock(mutex_);
            // If a reset has already taken this transport, it also invalidates it. The comparison
            // keeps this path from invalidating it again and from wiping state that belongs to
            // another transport.
            if (transport_ == transport) {
                transport_.reset();
                state_.reset();
                dropped = true;
            }
        }
        // Called after the lock is released, as in reset(); the original error is rethrown once
        // the cleanup is done.
        if (dropped) transport->invalidate();
        throw;
    }
}

// Taking both under one lock ties the envelope to the transport its session was negotiated on.
// Without a session, envelope throws. A stamped sequence number is spent even if the send fails
// afterwards.
template <typename Transport>
typename TrustedXPCClientConnection<Transport>::Stamped TrustedXPCClientConnection<Transport>::stamp(
    std::string_view requestID) {
    std::lock_guard lock(mutex_);
    Stamped stamped;
    stamped.envelope = state_.envelope(requestID);
    stamped.transport = transport_;
    return stamped;
}

template <typename Transport>
void TrustedXPCClientConnection<Transport>::requireTransport(const std::shared_ptr<Transport>& transport) const {
    // A session is only ever held together with its transport.
    if (!transport) throw TrustedXPCClientError::transport(transportUnavailable_);
}

template <typename Transport>
trusted_ipc::TrustedXPCReply TrustedXPCClientConnection<Transport>::awaitReply(
    const std::function<void(TrustedXPCReplyCompletion)>& body) const {
    return TrustedXPCReplyWait::awaitReply(requestTimeoutSeconds_, *environment_.scheduler, body);
}

template <typename Transport>
trusted_ipc::TrustedXPCDataPlaneReply TrustedXPCClientConnection<Transport>::awaitDataPlaneReply(
    const std::function<void(TrustedXPCDataPlaneReplyCompletion)>& body) const {
    return TrustedXPCReplyWait::awaitDataPlaneReply(requestTimeoutSeconds_, *environment_.scheduler, body);
}

template <typename Transport>
std::string TrustedXPCClientConnection<Transport>::health(std::optional<std::string> requestID,
                                                          const std::function<void()>& beforeRetry) {
    // Chosen once: the retry asks with the same identifier.
    const std::string chosen = chooseRequestID(std::move(requestID));
    // Checked before anything connects, so a malformed identifier costs neither a transport nor a
    // negotiation.
    trusted_ipc::TrustedXPCWireValidation::identifier(chosen, "requestID");
    try {
        return performHealth(chosen);
    } catch (const TrustedXPCClientError& error) {
        // Only transport failures earn a second attempt; a remoteDenied, for example, leaves at
        // once.
        if (!isTransportFailure(error)) throw;
    }
    // A failed exchange does not drop the connection by itself. Unless beforeRetry resets it, the
    // second attempt finds the session still there and sends on the same transport with the next
    // sequence number.
    beforeRetry();
    // Outside the try block, so a second failure of whatever kind reaches the caller.
    return performHealth(chosen);
}

template <typename Transport>
std::string TrustedXPCClientConnection<Transport>::performHealth(const std::string& requestID) {
    connectIfNeeded();
    trusted_ipc::TrustedXPCSessionRequest request;
    const trusted_ipc::TrustedXPCReply reply = exchange(request, requestID, Shape::health, &Transport::health);
    // The health shape already requires a status in exchange; this guards the dereference below.
    if (!reply.status) throw TrustedXPCClientError::invalidReply("health status missing");
    return *reply.status;
}

// The member templates are defined in this source and the header declares these instantiations
// extern, so another transport type needs a line in both places or it will not link.
template class TrustedXPCClientConnection<TrustedHostControlXPCTransport>;
template class TrustedXPCClientConnection<TrustedMountAdapterXPCTransport>;

}  // namespace orvel::trusted_ipc_client
