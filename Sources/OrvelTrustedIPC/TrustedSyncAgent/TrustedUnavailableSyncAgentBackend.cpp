/*
 * Fails every data operation with the same `unavailable` error and answers health with a fixed
 * status text. No override reads its arguments and the class holds no state, so the outcome is the
 * same for any request, peer or order of calls.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedUnavailableSyncAgentBackend.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc {

namespace {
// Marked noreturn so that overrides with a return type can end in this call without a return
// statement.
[[noreturn]] void unavailable() { throw TrustedXPCError(TrustedXPCError::Case::unavailable); }
}  // namespace

// Throws instead of returning an empty optional, which would read as "nothing was committed", an
// answer this backend has no store to base on.
std::optional<TrustedSyncAgentReply> TrustedUnavailableSyncAgentBackend::recoverCommittedResult(
    const TrustedSyncAgentPeerAuthorityContext&, TrustedSyncAgentOperation, const std::string&, const std::string&) {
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

// Must not call unavailable(): an exception leaving a noexcept function ends the process through
// std::terminate.
std::string TrustedUnavailableSyncAgentBackend::health(const TrustedSyncAgentPeerAuthorityContext&) noexcept {
    return std::string(healthStatus);
}

}  // namespace orvel::trusted_ipc
