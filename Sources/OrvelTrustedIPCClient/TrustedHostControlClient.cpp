#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"

#include <cmath>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCReplyWait.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using trusted_ipc::TrustedXPCReply;
using Shape = TrustedXPCClientSessionState::ReplyShape;

constexpr const char* transportUnavailable = "host-control transport unavailable";

TrustedXPCClientSessionState makeState(double requestTimeoutSeconds, const std::string& expectedServiceBuild,
                                       std::string clientBuild, trusted_ipc::TrustedXPCPeerFacts peer,
                                       std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource) {
    // NaN fails both comparisons.
    if (!(requestTimeoutSeconds >= 0.001 && requestTimeoutSeconds <= 30)) {
        throw TrustedXPCClientError::invalidLocalIdentity();
    }
    auto profile = trusted_ipc::TrustedCodeSigningRequirements::hostControl(expectedServiceBuild);
    if (!nonceSource) nonceSource = std::make_shared<trusted_ipc::TrustedSystemNonceSource>();
    return TrustedXPCClientSessionState(std::move(profile), std::move(clientBuild), expectedServiceBuild, peer,
                                        std::move(nonceSource));
}

}  // namespace

TrustedHostControlClient::TrustedHostControlClient(std::string expectedServiceBuild, std::string clientBuild,
                                                   trusted_ipc::TrustedXPCPeerFacts peer,
                                                   std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                                                   std::shared_ptr<TrustedXPCRequestIDSource> requestIDs,
                                                   double requestTimeoutSeconds, TransportFactory transportFactory,
                                                   TrustedXPCClientEnvironment environment)
    : state_(makeState(requestTimeoutSeconds, expectedServiceBuild, std::move(clientBuild), peer,
                       std::move(nonceSource))),
      transportFactory_(std::move(transportFactory)),
      requestIDs_(requestIDs ? std::move(requestIDs) : std::make_shared<TrustedUUIDRequestIDSource>()),
      requestTimeoutSeconds_(requestTimeoutSeconds),
      environment_(environment.resolved()) {}

void TrustedHostControlClient::connect() {
    TrustedXPCOperationGate::Scope gate(gate_);
    connectIfNeeded();
}

std::string TrustedHostControlClient::health(std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    // Chosen once: the retry asks with the same identifier.
    const std::string chosen = requestID ? std::move(*requestID) : requestIDs_->requestID();
    trusted_ipc::TrustedXPCWireValidation::identifier(chosen, "requestID");
    try {
        return performHealth(chosen);
    } catch (const TrustedXPCClientError& error) {
        if (error.errorCase() != TrustedXPCClientError::Case::transport) throw;
    }
    invalidate();
    return performHealth(chosen);
}

void TrustedHostControlClient::invalidate() {
    std::shared_ptr<TrustedHostControlXPCTransport> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(transport_);
        transport_.reset();
        state_.reset();
    }
    if (dropped) dropped->invalidate();
}

bool TrustedHostControlClient::hasTransport() const {
    std::lock_guard lock(mutex_);
    return transport_ != nullptr;
}

std::optional<trusted_ipc::TrustedXPCSession> TrustedHostControlClient::session() const {
    std::lock_guard lock(mutex_);
    return state_.session();
}

void TrustedHostControlClient::connectIfNeeded() {
    std::shared_ptr<TrustedHostControlXPCTransport> transport;
    {
        std::lock_guard lock(mutex_);
        if (state_.session()) return;
        transport = transport_;
    }
    if (!transport) {
        // The factory may connect a socket: called without the lock.
        transport = transportFactory_();
        if (!transport) throw TrustedXPCClientError::transport(transportUnavailable);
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
    // on drops the connection, so the next call negotiates on a new one.
    try {
        const TrustedXPCReply reply = TrustedXPCReplyWait::awaitReply(
            requestTimeoutSeconds_, *environment_.scheduler,
            [&](TrustedXPCReplyCompletion completion) { transport->negotiate(request, std::move(completion)); });
        std::lock_guard lock(mutex_);
        state_.acceptNegotiation(reply);
    } catch (...) {
        bool dropped = false;
        {
            std::lock_guard lock(mutex_);
            if (transport_ == transport) {
                transport_.reset();
                state_.reset();
                dropped = true;
            }
        }
        if (dropped) transport->invalidate();
        throw;
    }
}

std::string TrustedHostControlClient::performHealth(const std::string& requestID) {
    connectIfNeeded();
    trusted_ipc::TrustedXPCSessionRequest request;
    std::shared_ptr<TrustedHostControlXPCTransport> transport;
    {
        std::lock_guard lock(mutex_);
        const TrustedXPCClientSessionState::Envelope envelope = state_.envelope(requestID);
        request.sessionID = envelope.sessionID;
        request.peerSessionBindingHash = envelope.binding;
        request.requestID = envelope.requestID;
        request.sequence = envelope.sequence;
        transport = transport_;
    }
    // A session is only ever held together with its transport.
    if (!transport) throw TrustedXPCClientError::transport(transportUnavailable);
    const TrustedXPCReply reply = TrustedXPCReplyWait::awaitReply(
        requestTimeoutSeconds_, *environment_.scheduler,
        [&](TrustedXPCReplyCompletion completion) { transport->health(request, std::move(completion)); });
    {
        std::lock_guard lock(mutex_);
        state_.validateSuccess(reply, Shape::health);
    }
    if (!reply.status) throw TrustedXPCClientError::invalidReply("health status missing");
    return *reply.status;
}

}  // namespace orvel::trusted_ipc_client
