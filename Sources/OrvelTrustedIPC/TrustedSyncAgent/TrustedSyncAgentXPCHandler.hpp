#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentBackend.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayLedger.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"

namespace orvel::trusted_ipc {

// Serves one sync-agent connection. Each operation runs the request's own
// validation, the connection's session authorizer, the recovery of outcomes
// the backend already committed, the trust policy, the shared replay ledger
// and the backend, in that order, and answers through its callback exactly
// once, before it returns: with a success reply that passed the reply shape
// rules, or with a failure reply. The operations never throw. The handler
// holds no lock of its own; the backend and the trust policy are called with
// no lock held.
class TrustedSyncAgentXPCHandler {
public:
    using SyncReply = std::function<void(const TrustedSyncAgentReply&)>;
    using ControlReply = std::function<void(const TrustedXPCReply&)>;

    TrustedSyncAgentXPCHandler(std::shared_ptr<TrustedXPCSessionAuthorizer> authorizer,
                               std::shared_ptr<TrustedSyncAgentBackend> backend,
                               std::shared_ptr<const TrustedSyncAgentTrustPolicy> trustPolicy,
                               std::shared_ptr<TrustedSyncAgentReplayLedger> replayLedger);

    void negotiate(const TrustedXPCNegotiationRequest& request, const ControlReply& withReply);
    void submitRemoteGenerationEvidence(const TrustedSyncRemoteGenerationEvidenceRequest& request,
                                        const SyncReply& withReply);
    void fetchPublicationOutbox(const TrustedSyncPublicationOutboxRequest& request, const SyncReply& withReply);
    void acknowledgeUpload(const TrustedSyncReceiptRequest& request, const SyncReply& withReply);
    // Integrity attestation, history query and restore.
    void control(const TrustedSyncReceiptRequest& request, const SyncReply& withReply);
    void acknowledgeSemanticReplay(const TrustedSyncReceiptRequest& request, const SyncReply& withReply);
    void health(const TrustedXPCSessionRequest& request, const ControlReply& withReply);
    // Ends the connection's session for good; a backend that had a live
    // session's peer is told once.
    void revoke() noexcept;

private:
    TrustedSyncAgentReply serveEvidence(const TrustedSyncRemoteGenerationEvidenceRequest& request);
    TrustedSyncAgentReply serveOutbox(const TrustedSyncPublicationOutboxRequest& request);
    TrustedSyncAgentReply receiptOperation(const TrustedSyncReceiptRequest& request,
                                           TrustedSyncAgentOperation expected);
    TrustedSyncAgentReply serveControl(const TrustedSyncReceiptRequest& request, TrustedSyncAgentOperation& failAs);
    std::optional<TrustedSyncAgentReply> recoverCommittedMutation(
        const TrustedSyncAgentPeerAuthorityContext& peerAuthority, const std::string& requestID,
        TrustedSyncAgentOperation operation, const std::string& requestDigest);
    void verifyReceipt(const TrustedSyncAuthorityReceipt& receipt, TrustedSyncAgentOperation operation) const;
    TrustedSyncAgentPeerAuthorityContext authorized(const TrustedXPCAuthenticatedRequest& request);

    const std::shared_ptr<TrustedXPCSessionAuthorizer> authorizer_;
    const std::shared_ptr<TrustedSyncAgentBackend> backend_;
    const std::shared_ptr<const TrustedSyncAgentTrustPolicy> trustPolicy_;
    const std::shared_ptr<TrustedSyncAgentReplayLedger> replayLedger_;
};

}  // namespace orvel::trusted_ipc
