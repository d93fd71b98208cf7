#pragma once

#include <memory>
#include <string>

#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncAgentXPCTransport.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"

namespace orvel::sync_model {

// The sync-agent role's messages on one bounded wire client: each request is
// encoded canonically, sent under its frame operation (negotiate 1, health 7,
// evidence 128, outbox 129, upload acknowledgement 130, control 131, replay
// acknowledgement 132) and its reply decoded and checked for the operation it
// answers. No deadline, no retry; it never reconnects, so after invalidate()
// every exchange fails inside the wire client. Holds no lock of its own: the
// wire client orders the frames.
class TrustedBoundedXPCSyncAgentTransport final : public TrustedSyncAgentXPCTransport {
public:
    static constexpr const char* cannotEncodeNegotiation = "cannot encode bounded negotiation";
    static constexpr const char* cannotEncodeSyncRequest = "cannot encode bounded sync request";
    static constexpr const char* cannotEncodeHealthRequest = "cannot encode bounded health request";
    static constexpr const char* invalidControlOperation = "invalid bounded control operation";
    static constexpr const char* invalidControlReply = "invalid bounded control reply";
    static constexpr const char* invalidSyncReply = "invalid bounded sync reply";

    // Connects to the trusted core's sync-agent service of
    // `expectedServiceBuild`; throws what the wire client's constructor
    // throws.
    explicit TrustedBoundedXPCSyncAgentTransport(const std::string& expectedServiceBuild,
                                                 const trusted_ipc_client::TrustedXPCClientEnvironment& environment = {});
    // Over a given sync-agent wire client (an in-process connection in
    // tests). Throws std::invalid_argument for an empty one.
    explicit TrustedBoundedXPCSyncAgentTransport(std::shared_ptr<trusted_ipc_client::TrustedBoundedXPCWireClient> wire);

    void negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request,
                   trusted_ipc_client::TrustedXPCReplyCompletion completion) override;
    void submitRemoteGenerationEvidence(const trusted_ipc::TrustedSyncRemoteGenerationEvidenceRequest& request,
                                        TrustedSyncAgentReplyCompletion completion) override;
    void fetchPublicationOutbox(const trusted_ipc::TrustedSyncPublicationOutboxRequest& request,
                                TrustedSyncAgentReplyCompletion completion) override;
    void acknowledgeUpload(const trusted_ipc::TrustedSyncReceiptRequest& request,
                           TrustedSyncAgentReplyCompletion completion) override;
    // Only "integrity-attest", "history-query" and "restore" are sent; any
    // other operation text completes at once with
    // "invalid bounded control operation".
    void control(const trusted_ipc::TrustedSyncReceiptRequest& request,
                 TrustedSyncAgentReplyCompletion completion) override;
    void acknowledgeSemanticReplay(const trusted_ipc::TrustedSyncReceiptRequest& request,
                                   TrustedSyncAgentReplyCompletion completion) override;
    void health(const trusted_ipc::TrustedXPCSessionRequest& request,
                trusted_ipc_client::TrustedXPCReplyCompletion completion) override;
    void invalidate() override;

    const std::shared_ptr<trusted_ipc_client::TrustedBoundedXPCWireClient>& wire() const noexcept { return wire_; }

private:
    std::shared_ptr<trusted_ipc_client::TrustedBoundedXPCWireClient> wire_;
};

}  // namespace orvel::sync_model
