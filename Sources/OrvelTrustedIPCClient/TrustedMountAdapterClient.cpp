/*
 * Serves the mount-adapter role: it makes mounts over a gated session and remembers the access
 * record of each one by mount identifier. Two kinds of state share the connection's mutex, the
 * session with its transport and the map of records, but they have different lifetimes. A
 * transport failure drops only the first, so that recorded mounts can be rebound later, while
 * invalidate drops both. Records enter the map from a successful mount or from a commit of access
 * that was validated beforehand. The gate orders whole operations, and the mutex covers only short
 * reads and updates.
 */
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using trusted_ipc::TrustedXPCMountAccess;
using trusted_ipc::TrustedXPCWireValidation;

}  // namespace

TrustedMountAdapterClient::TrustedMountAdapterClient(std::string expectedServiceBuild, std::string clientBuild,
                                                     trusted_ipc::TrustedXPCPeerFacts peer,
                                                     std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                                                     std::shared_ptr<TrustedXPCRequestIDSource> requestIDs,
                                                     double requestTimeoutSeconds, TransportFactory transportFactory,
                                                     TrustedXPCClientEnvironment environment)
    : connection_(&trusted_ipc::TrustedCodeSigningRequirements::mountAdapter, "mount transport unavailable",
                  expectedServiceBuild, std::move(clientBuild), peer, std::move(nonceSource), std::move(requestIDs),
                  requestTimeoutSeconds, std::move(transportFactory), environment) {}

void TrustedMountAdapterClient::connect() {
    TrustedXPCOperationGate::Scope gate(gate_);
    connection_.connectIfNeeded();
}

std::string TrustedMountAdapterClient::health(std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    // The mounts survive the reset and are rebound on their next use.
    return connection_.health(std::move(requestID), [this] { resetConnection(); });
}

// Reads only its argument and takes no lock. It returns nothing, so a malformed field can show
// itself only as an exception, and the field name passed along says which one it was.
void TrustedMountAdapterClient::validateDataPlaneMountAccess(const TrustedXPCMountAccess& access) const {
    TrustedXPCWireValidation::identifier(access.mountID, "mountAccess.mountID");
    TrustedXPCWireValidation::hash(access.mountIncarnationID, "mountAccess.mountIncarnationID");
    TrustedXPCWireValidation::hash(access.rebindCapability, "mountAccess.rebindCapability");
    TrustedXPCWireValidation::hash(access.activePeerSessionBindingHash, "mountAccess.activePeerSessionBindingHash");
}

// Does no checking itself: call validateDataPlaneMountAccess on the same access first, or a
// malformed record ends up in the map.
void TrustedMountAdapterClient::commitValidatedDataPlaneMountAccess(const TrustedXPCMountAccess& access) {
    std::lock_guard lock(connection_.mutex());
    mountAccess_.insert_or_assign(access.mountID, access);
}

TrustedXPCMountAccess TrustedMountAdapterClient::mount(const std::string& accountID, const std::string& checkoutID,
                                                       const std::string& mountInstanceID,
                                                       const std::string& namespaceID,
                                                       const std::string& operatingSystemVersion,
                                                       const std::string& capabilityEvidenceHash,
                                                       std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    // Chosen once and kept, so the identifier that is validated is the very one sent with the
    // request.
    const std::string chosen = connection_.chooseRequestID(std::move(requestID));
    TrustedXPCWireValidation::identifier(chosen, "requestID");
    // The arguments are checked before the try block, so a bad one fails without opening a
    // connection or resetting an existing one.
    trusted_ipc::TrustedXPCRequestValidation::mount(accountID, checkoutID, mountInstanceID, namespaceID,
                                                    operatingSystemVersion, capabilityEvidenceHash);
    // A mount is never retried: whether the service made it is the caller's
    // question after a transport failure.
    try {
        connection_.connectIfNeeded();
        trusted_ipc::TrustedXPCMountRequest request;
        request.accountID = accountID;
        request.checkoutID = checkoutID;
        request.mountInstanceID = mountInstanceID;
        request.namespaceID = namespaceID;
        request.operatingSystemVersion = operatingSystemVersion;
        request.capabilityEvidenceHash = capabilityEvidenceHash;
        // The session fields are not set above; the exchange fills them into the request, which is
        // why peerSessionBindingHash can be read back from it below.
        const trusted_ipc::TrustedXPCReply reply = connection_.exchange(
            request, chosen, TrustedXPCClientSessionState::ReplyShape::mount, &TrustedMountAdapterXPCTransport::mount);
        // The reply's fields are optional, so all three must be present before they are
        // dereferenced. If one is missing, nothing is recorded.
        if (!reply.mountID || !reply.mountIncarnationID || !reply.rebindCapability) {
            throw TrustedXPCClientError::invalidReply("mount capability fields missing");
        }
        // Bound to the session the mount was made in.
        TrustedXPCMountAccess access{*reply.mountID, *reply.mountIncarnationID, *reply.rebindCapability,
                                     request.peerSessionBindingHash};
        // Locked only now, so that readers of the map do not wait while the service answers.
        std::lock_guard lock(connection_.mutex());
        // A repeated identifier replaces the old record: if "m1" is already present, its
        // incarnation and capability give way to the new ones, where a plain insert would keep the
        // outdated pair.
        mountAccess_.insert_or_assign(access.mountID, access);
        return access;
    } catch (const TrustedXPCClientError& error) {
        // Other client errors leave the connection in place. The reset keeps the records of
        // earlier mounts, and the bare throw passes the original error on.
        if (isTransportFailure(error)) resetConnection();
        throw;
    }
}

void TrustedMountAdapterClient::invalidate() {
    // The clearing is passed into reset instead of following it, because the map belongs to the
    // connection's mutex and the lambda takes no lock of its own.
    connection_.reset([this] { mountAccess_.clear(); });
}

// Drops the local record only and sends nothing to the service. An identifier that is well formed
// but unknown is ignored.
void TrustedMountAdapterClient::forgetMount(const std::string& mountID) {
    TrustedXPCWireValidation::identifier(mountID, "mountID");
    std::lock_guard lock(connection_.mutex());
    mountAccess_.erase(mountID);
}

std::map<std::string, TrustedXPCMountAccess> TrustedMountAdapterClient::mountAccess() const {
    std::lock_guard lock(connection_.mutex());
    // Returns a copy made under the lock, so later mounts or removals do not show in it.
    return mountAccess_;
}

bool TrustedMountAdapterClient::hasTransport() const { return connection_.hasTransport(); }

std::optional<trusted_ipc::TrustedXPCSession> TrustedMountAdapterClient::session() const {
    return connection_.session();
}

void TrustedMountAdapterClient::withSessionStateForTesting(
    const std::function<void(TrustedXPCClientSessionState&)>& body) {
    std::lock_guard lock(connection_.mutex());
    // The body runs with the mutex held, so it must not call methods that lock it again, such as
    // mountAccess or forgetMount, nor keep the state reference afterwards.
    body(connection_.state());
}

// Unlike invalidate, passes no clearing step, so the mount records stay.
void TrustedMountAdapterClient::resetConnection() { connection_.reset(); }

std::optional<TrustedXPCMountAccess> TrustedMountAdapterClient::recordedAccess(const std::string& mountID) const {
    std::lock_guard lock(connection_.mutex());
    const auto entry = mountAccess_.find(mountID);
    if (entry == mountAccess_.end()) return std::nullopt;
    // Handed out by value, since a reference into the map could dangle once the lock is released
    // and the mount is forgotten.
    return entry->second;
}

bool TrustedMountAdapterClient::recordsIncarnation(const std::string& mountID,
                                                   const std::string& mountIncarnationID) const {
    std::lock_guard lock(connection_.mutex());
    const auto entry = mountAccess_.find(mountID);
    // With "m1" recorded under incarnation B, asking for "m1" with A gives false and with B true;
    // an unknown mount gives false. The answer holds for the moment of the lock and may be
    // outdated once returned.
    return entry != mountAccess_.end() && entry->second.mountIncarnationID == mountIncarnationID;
}

}  // namespace orvel::trusted_ipc_client
