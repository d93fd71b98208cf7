/*
 * Gives the sync agent a backend that fits wherever a TrustedSyncAgentBackend is expected but
 * carries out no data operation. Its overrides report by throwing, which leaves the caller to turn
 * the error into a failure reply. Health is the exception: it returns the status constant declared
 * here.
 */
#pragma once

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentBackend.hpp"

namespace orvel::trusted_ipc {

// The backend of a trusted core whose store is not serving the sync agent:
// every mutation and look-up fails with `unavailable`; health says so.
class TrustedUnavailableSyncAgentBackend final : public TrustedSyncAgentBackend {
public:
    // A view of a string literal, valid for the whole run of the program; health() copies it into
    // the string it returns.
    static constexpr std::string_view healthStatus = "authenticated-sync-transport-ready-unified-core-blocked";

    // The handler looks for committed outcomes before it consults the trust policy and the replay
    // ledger, so a mutation that gets this far already fails here.
    std::optional<TrustedSyncAgentReply> recoverCommittedResult(const TrustedSyncAgentPeerAuthorityContext&,
                                                                TrustedSyncAgentOperation, const std::string&,
                                                                const std::string&) override;
    TrustedSyncEvidenceAcceptance submitRemoteGenerationEvidence(const TrustedSyncRemoteGenerationEvidenceRequest&,
                                                                 const TrustedSyncAgentPeerAuthorityContext&,
                                                                 const std::string&) override;
    TrustedSyncPublicationPage fetchPublicationOutbox(const TrustedSyncPublicationOutboxRequest&,
                                                      const TrustedSyncAgentPeerAuthorityContext&) override;
    std::string acknowledgeUpload(const TrustedSyncReceiptRequest&, const TrustedSyncAgentPeerAuthorityContext&,
                                  const std::string&) override;
    TrustedSyncControlResult control(const TrustedSyncReceiptRequest&, const TrustedSyncAgentPeerAuthorityContext&,
                                     const std::string&) override;
    std::string acknowledgeSemanticReplay(const TrustedSyncReceiptRequest&,
                                          const TrustedSyncAgentPeerAuthorityContext&, const std::string&) override;
    // Being noexcept, this one has to report the blocked state as a value.
    std::string health(const TrustedSyncAgentPeerAuthorityContext&) noexcept override;
};

}  // namespace orvel::trusted_ipc
