#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCReplyWait.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using trusted_ipc::TrustedXPCMountAccess;
using trusted_ipc::TrustedXPCReply;
using trusted_ipc::TrustedXPCWireValidation;
using Shape = TrustedXPCClientSessionState::ReplyShape;

constexpr const char* transportUnavailable = "mount transport unavailable";

TrustedXPCClientSessionState makeState(double requestTimeoutSeconds, const std::string& expectedServiceBuild,
                                       std::string clientBuild, trusted_ipc::TrustedXPCPeerFacts peer,
                                       std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource) {
    // NaN fails both comparisons.
    if (!(requestTimeoutSeconds >= 0.001 && requestTimeoutSeconds <= 30)) {
        throw TrustedXPCClientError::invalidLocalIdentity();
    }
    auto profile = trusted_ipc::TrustedCodeSigningRequirements::mountAdapter(expectedServiceBuild);
    if (!nonceSource) nonceSource = std::make_shared<trusted_ipc::TrustedSystemNonceSource>();
    return TrustedXPCClientSessionState(std::move(profile), std::move(clientBuild), expectedServiceBuild, peer,
                                        std::move(nonceSource));
}

bool isTransportFailure(const TrustedXPCClientError& error) {
    return error.errorCase() == TrustedXPCClientError::Case::transport;
}

}  // namespace

TrustedMountAdapterClient::TrustedMountAdapterClient(std::string expectedServiceBuild, std::string clientBuild,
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

void TrustedMountAdapterClient::connect() {
    TrustedXPCOperationGate::Scope gate(gate_);
    connectIfNeeded();
}

std::string TrustedMountAdapterClient::health(std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    const std::string chosen = chooseRequestID(std::move(requestID));
    TrustedXPCWireValidation::identifier(chosen, "requestID");
    try {
        return performHealth(chosen);
    } catch (const TrustedXPCClientError& error) {
        if (!isTransportFailure(error)) throw;
    }
    // The mounts survive the reset and are rebound on their next use.
    resetConnection();
    return performHealth(chosen);
}

std::string TrustedMountAdapterClient::performHealth(const std::string& requestID) {
    connectIfNeeded();
    trusted_ipc::TrustedXPCSessionRequest request;
    std::shared_ptr<TrustedMountAdapterXPCTransport> transport;
    {
        std::lock_guard lock(mutex_);
        const TrustedXPCClientSessionState::Envelope envelope = state_.envelope(requestID);
        request.sessionID = envelope.sessionID;
        request.peerSessionBindingHash = envelope.binding;
        request.requestID = envelope.requestID;
        request.sequence = envelope.sequence;
        transport = transport_;
    }
    if (!transport) throw TrustedXPCClientError::transport(transportUnavailable);
    const TrustedXPCReply reply = awaitControl(
        [&](TrustedXPCReplyCompletion completion) { transport->health(request, std::move(completion)); });
    {
        std::lock_guard lock(mutex_);
        state_.validateSuccess(reply, Shape::health);
    }
    if (!reply.status) throw TrustedXPCClientError::invalidReply("health status missing");
    return *reply.status;
}

void TrustedMountAdapterClient::validateDataPlaneMountAccess(const TrustedXPCMountAccess& access) const {
    TrustedXPCWireValidation::identifier(access.mountID, "mountAccess.mountID");
    TrustedXPCWireValidation::hash(access.mountIncarnationID, "mountAccess.mountIncarnationID");
    TrustedXPCWireValidation::hash(access.rebindCapability, "mountAccess.rebindCapability");
    TrustedXPCWireValidation::hash(access.activePeerSessionBindingHash, "mountAccess.activePeerSessionBindingHash");
}

void TrustedMountAdapterClient::commitValidatedDataPlaneMountAccess(const TrustedXPCMountAccess& access) {
    std::lock_guard lock(mutex_);
    mountAccess_.insert_or_assign(access.mountID, access);
}

TrustedXPCMountAccess TrustedMountAdapterClient::mount(const std::string& accountID, const std::string& checkoutID,
                                                       const std::string& mountInstanceID,
                                                       const std::string& namespaceID,
                                                       const std::string& operatingSystemVersion,
                                                       const std::string& capabilityEvidenceHash,
                                                       std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    const std::string chosen = chooseRequestID(std::move(requestID));
    TrustedXPCWireValidation::identifier(chosen, "requestID");
    trusted_ipc::TrustedXPCRequestValidation::mount(accountID, checkoutID, mountInstanceID, namespaceID,
                                                    operatingSystemVersion, capabilityEvidenceHash);
    // A mount is never retried: whether the service made it is the caller's
    // question after a transport failure.
    try {
        connectIfNeeded();
        trusted_ipc::TrustedXPCMountRequest request;
        std::shared_ptr<TrustedMountAdapterXPCTransport> transport;
        {
            std::lock_guard lock(mutex_);
            const TrustedXPCClientSessionState::Envelope envelope = state_.envelope(chosen);
            request.sessionID = envelope.sessionID;
            request.peerSessionBindingHash = envelope.binding;
            request.requestID = envelope.requestID;
            request.sequence = envelope.sequence;
            transport = transport_;
        }
        request.accountID = accountID;
        request.checkoutID = checkoutID;
        request.mountInstanceID = mountInstanceID;
        request.namespaceID = namespaceID;
        request.operatingSystemVersion = operatingSystemVersion;
        request.capabilityEvidenceHash = capabilityEvidenceHash;
        if (!transport) throw TrustedXPCClientError::transport(transportUnavailable);
        const TrustedXPCReply reply = awaitControl(
            [&](TrustedXPCReplyCompletion completion) { transport->mount(request, std::move(completion)); });
        {
            std::lock_guard lock(mutex_);
            state_.validateSuccess(reply, Shape::mount);
        }
        if (!reply.mountID || !reply.mountIncarnationID || !reply.rebindCapability) {
            throw TrustedXPCClientError::invalidReply("mount capability fields missing");
        }
        // Bound to the session the mount was made in.
        TrustedXPCMountAccess access{*reply.mountID, *reply.mountIncarnationID, *reply.rebindCapability,
                                     request.peerSessionBindingHash};
        std::lock_guard lock(mutex_);
        mountAccess_.insert_or_assign(access.mountID, access);
        return access;
    } catch (const TrustedXPCClientError& error) {
        if (isTransportFailure(error)) resetConnection();
        throw;
    }
}

void TrustedMountAdapterClient::invalidate() {
    std::shared_ptr<TrustedMountAdapterXPCTransport> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(transport_);
        transport_.reset();
        state_.reset();
        mountAccess_.clear();
    }
    if (dropped) dropped->invalidate();
}

void TrustedMountAdapterClient::forgetMount(const std::string& mountID) {
    TrustedXPCWireValidation::identifier(mountID, "mountID");
    std::lock_guard lock(mutex_);
    mountAccess_.erase(mountID);
}

std::map<std::string, TrustedXPCMountAccess> TrustedMountAdapterClient::mountAccess() const {
    std::lock_guard lock(mutex_);
    return mountAccess_;
}

bool TrustedMountAdapterClient::hasTransport() const {
    std::lock_guard lock(mutex_);
    return transport_ != nullptr;
}

std::optional<trusted_ipc::TrustedXPCSession> TrustedMountAdapterClient::session() const {
    std::lock_guard lock(mutex_);
    return state_.session();
}

void TrustedMountAdapterClient::withSessionStateForTesting(
    const std::function<void(TrustedXPCClientSessionState&)>& body) {
    std::lock_guard lock(mutex_);
    body(state_);
}

void TrustedMountAdapterClient::resetConnection() {
    std::shared_ptr<TrustedMountAdapterXPCTransport> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(transport_);
        transport_.reset();
        state_.reset();
    }
    if (dropped) dropped->invalidate();
}

std::optional<TrustedXPCMountAccess> TrustedMountAdapterClient::recordedAccess(const std::string& mountID) const {
    std::lock_guard lock(mutex_);
    const auto entry = mountAccess_.find(mountID);
    if (entry == mountAccess_.end()) return std::nullopt;
    return entry->second;
}

TrustedXPCReply TrustedMountAdapterClient::awaitControl(
    const std::function<void(TrustedXPCReplyCompletion)>& body) {
    return TrustedXPCReplyWait::awaitReply(requestTimeoutSeconds_, *environment_.scheduler, body);
}

}  // namespace orvel::trusted_ipc_client
