/*
 * Separates request handling from storage: calls cover recovering an earlier reply, submitting
 * evidence, paging the outbox, acting on receipts and reporting health. Each call is given the
 * peer's authority context, and the interface itself holds no state.
 */
#pragma once

#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerAuthorityContext.hpp"

namespace orvel::trusted_ipc {

// The interface through which the sync-agent request handler reaches the
// daemon's store. Implementations are shared objects.
class TrustedSyncAgentBackend {
public:
    virtual ~TrustedSyncAgentBackend() = default;

    // The optional result lets an implementation answer that it has nothing to recover without
    // raising an error.
    virtual std::optional<TrustedSyncAgentReply> recoverCommittedResult(
        const TrustedSyncAgentPeerAuthorityContext& peerAuthority, TrustedSyncAgentOperation operation,
        const std::string& requestID, const std::string& requestDigest) = 0;
    virtual TrustedSyncEvidenceAcceptance submitRemoteGenerationEvidence(
        const TrustedSyncRemoteGenerationEvidenceRequest& request,
        const TrustedSyncAgentPeerAuthorityContext& peerAuthority, const std::string& requestDigest) = 0;
    virtual TrustedSyncPublicationPage fetchPublicationOutbox(
        const TrustedSyncPublicationOutboxRequest& request,
        const TrustedSyncAgentPeerAuthorityContext& peerAuthority) = 0;
    // The request holds its operation as raw text. Parsing it and validating the receipt happen in
    // validatedOperation(), which this signature does not enforce.
    virtual std::string acknowledgeUpload(const TrustedSyncReceiptRequest& request,
                                          const TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                          const std::string& requestDigest) = 0;
    virtual TrustedSyncControlResult control(const TrustedSyncReceiptRequest& request,
                                             const TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                             const std::string& requestDigest) = 0;
    virtual std::string acknowledgeSemanticReplay(const TrustedSyncReceiptRequest& request,
                                                  const TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                                  const std::string& requestDigest) = 0;
    // The empty body makes overriding optional. An override must not let an exception escape,
    // since noexcept would end the process.
    virtual void connectionInvalidated(const TrustedSyncAgentPeerAuthorityContext&, const std::string&) noexcept {}
    // Being noexcept, an implementation has to express failure in the returned string.
    virtual std::string health(const TrustedSyncAgentPeerAuthorityContext& peerAuthority) noexcept = 0;
};

}  // namespace orvel::trusted_ipc
