/*
 * Supplies the default methods of the core backend and the two backends that refuse work. Refused
 * control and sync calls end in a TrustedXPCError, while the data-plane and reap defaults throw
 * TrustedXPCDataPlaneFailure, so callers handle two error types. The health and
 * connection-invalidated calls are noexcept and return normally even when the rest is refused.
 */
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc {

namespace {
// [[noreturn]] tells the compiler that control ends here, so methods with a result type can use
// this call as their whole body without a return statement.
[[noreturn]] void unavailable() { throw TrustedXPCError(TrustedXPCError::Case::unavailable); }
}  // namespace

TrustedXPCMountAccess TrustedProtectedCoreBackend::mount(const TrustedXPCMountRequest& request,
                                                         const TrustedXPCPeerAuthorityContext&) {
    // The virtual one-argument mount does the work, so a backend that overrides only that one
    // still answers here; one that needs the peer authority must override this overload.
    return mount(request);
}

TrustedXPCDataPlaneReply TrustedProtectedCoreBackend::dataPlane(const TrustedXPCDataPlaneRequest&,
                                                                const TrustedXPCPeerAuthorityContext&) {
    throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::unavailable);
}

TrustedXPCProvisionalReapReceipt TrustedProtectedCoreBackend::reapExpiredProvisionalMounts(
    const TrustedXPCProvisionalReapRequest&) {
    throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::unavailable);
}

// The two-argument mount is inherited and forwards here, so both forms end in the same error.
TrustedXPCMountAccess TrustedUnavailableCoreBackend::mount(const TrustedXPCMountRequest&) { unavailable(); }
TrustedXPCMountRebindReceipt TrustedUnavailableCoreBackend::rebind(const TrustedXPCMountRebindRequest&) {
    unavailable();
}
std::pair<std::string, std::string> TrustedUnavailableCoreBackend::acquire(const TrustedXPCAcquireRequest&) {
    unavailable();
}
void TrustedUnavailableCoreBackend::renew(const TrustedXPCRenewRequest&) { unavailable(); }
void TrustedUnavailableCoreBackend::release(const TrustedXPCReleaseRequest&) { unavailable(); }
// Mounts and leases are never granted by this backend, so there is nothing to drop when a
// connection ends.
void TrustedUnavailableCoreBackend::connectionInvalidated(TrustedXPCRole, const std::string&) noexcept {}
std::string TrustedUnavailableCoreBackend::health(TrustedXPCRole) noexcept { return std::string(healthText); }

std::optional<TrustedSyncAgentReply> TrustedUnavailableSyncAgentBackend::recoverCommittedResult(
    const TrustedSyncAgentPeerAuthorityContext&, TrustedSyncAgentOperation, const std::string&, const std::string&) {
    // Throwing keeps a refusal apart from an empty optional, which is also a valid return of this
    // method.
    unavailable();
}
TrustedSyncEvidenceAcceptance TrustedUnavailableSyncAgentBackend::submitRemoteGenerationEvidence(
    const TrustedSyncRemoteGenerationEvidenceRequest&, const TrustedSyncAgentPeerAuthorityContext&,
    const std::string&) {
    unavailable();
}
TrustedSyncPublicationPage TrustedUnavailableSyncAgentBackend::fetchPublicationOutbox(
    const TrustedSyncPublicationOutboxRequest&, const TrustedSyncAgentPeerAuthorityContext&) {
    unavailable();
}
std::string TrustedUnavailableSyncAgentBackend::acknowledgeUpload(const TrustedSyncReceiptRequest&,
                                                                  const TrustedSyncAgentPeerAuthorityContext&,
                                                                  const std::string&) {
    unavailable();
}
TrustedSyncControlResult TrustedUnavailableSyncAgentBackend::control(const TrustedSyncReceiptRequest&,
                                                                     const TrustedSyncAgentPeerAuthorityContext&,
                                                                     const std::string&) {
    unavailable();
}
std::string TrustedUnavailableSyncAgentBackend::acknowledgeSemanticReplay(const TrustedSyncReceiptRequest&,
                                                                          const TrustedSyncAgentPeerAuthorityContext&,
                                                                          const std::string&) {
    unavailable();
}
// The peer context is ignored, so the answer is the same fixed text for each peer.
std::string TrustedUnavailableSyncAgentBackend::health(const TrustedSyncAgentPeerAuthorityContext&) noexcept {
    return std::string(healthText);
}

}  // namespace orvel::trusted_ipc
