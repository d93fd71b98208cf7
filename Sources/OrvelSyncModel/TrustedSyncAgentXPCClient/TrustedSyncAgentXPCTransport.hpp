#pragma once

#include <functional>
#include <variant>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"

namespace orvel::sync_model {

using TrustedSyncAgentReplyResult =
    std::variant<trusted_ipc::TrustedSyncAgentReply, trusted_ipc_client::TrustedXPCTransportFailure>;
// Called exactly once per exchange: on the transport's own thread, or on the
// calling thread before the operation returns when nothing was sent.
using TrustedSyncAgentReplyCompletion = std::function<void(TrustedSyncAgentReplyResult)>;

// What the sync-agent client talks through; shared objects only. Every
// operation returns at once and never throws: a failure of the exchange
// reaches the completion as a TrustedXPCTransportFailure.
class TrustedSyncAgentXPCTransport {
public:
    virtual ~TrustedSyncAgentXPCTransport() = default;

    virtual void negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request,
                           trusted_ipc_client::TrustedXPCReplyCompletion completion) = 0;
    virtual void submitRemoteGenerationEvidence(const trusted_ipc::TrustedSyncRemoteGenerationEvidenceRequest& request,
                                                TrustedSyncAgentReplyCompletion completion) = 0;
    virtual void fetchPublicationOutbox(const trusted_ipc::TrustedSyncPublicationOutboxRequest& request,
                                        TrustedSyncAgentReplyCompletion completion) = 0;
    virtual void acknowledgeUpload(const trusted_ipc::TrustedSyncReceiptRequest& request,
                                   TrustedSyncAgentReplyCompletion completion) = 0;
    virtual void control(const trusted_ipc::TrustedSyncReceiptRequest& request,
                         TrustedSyncAgentReplyCompletion completion) = 0;
    virtual void acknowledgeSemanticReplay(const trusted_ipc::TrustedSyncReceiptRequest& request,
                                           TrustedSyncAgentReplyCompletion completion) = 0;
    virtual void health(const trusted_ipc::TrustedXPCSessionRequest& request,
                        trusted_ipc_client::TrustedXPCReplyCompletion completion) = 0;
    // Cancels the connection; later exchanges fail.
    virtual void invalidate() = 0;
};

}  // namespace orvel::sync_model
