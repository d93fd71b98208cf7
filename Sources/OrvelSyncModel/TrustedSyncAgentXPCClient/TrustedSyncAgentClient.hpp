#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncAgentXPCTransport.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientSessionState.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCOperationGate.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"
#include "Platform/Bundle/BundleInfo.hpp"

namespace orvel::sync_model {

// The session client of the trusted core's sync-agent role. It keeps one
// negotiated session on a transport it makes on demand, stamps every request
// with the session, its peer binding and the next sequence, and lets one
// operation run at a time: later callers wait in arrival order, and the
// leaving operation hands the slot straight to the oldest of them. After a
// transport failure or a deadline an operation drops transport and session,
// negotiates again and sends the request once more with the same request
// identifier. Calls block the calling thread; the state mutex is never held
// across a transport call or a reply wait. `invalidate` takes no slot.
//
// Errors: TrustedXPCClientError, and the request classes' and the session
// state's TrustedXPCError, unchanged.
class TrustedSyncAgentClient {
public:
    using TransportFactory = std::function<std::shared_ptr<TrustedSyncAgentXPCTransport>()>;

    static constexpr double defaultRequestTimeoutSeconds = 5;
    static constexpr double minimumRequestTimeoutSeconds = 0.001;
    static constexpr double maximumRequestTimeoutSeconds = 30;
    static constexpr const char* transportUnavailable = "sync-agent transport unavailable";
    static constexpr const char* invalidReceiptOperation = "invalid receipt operation";
    static constexpr const char* malformedSyncAgentReply = "malformed sync-agent reply";
    static constexpr const char* missingReceiptHash = "missing receipt hash";
    static constexpr const char* missingOutboxEntries = "missing outbox entries";
    static constexpr const char* missingControlResult = "missing control result";
    static constexpr const char* missingHealthStatus = "missing health status";

    // Throws TrustedXPCClientError::invalidLocalIdentity for a timeout
    // outside 0.001...30 seconds or not a number, and the sync-agent
    // profile's TrustedXPCError for the service build. Connects nothing.
    // Deadlines are armed on `environment`'s scheduler.
    TrustedSyncAgentClient(std::string expectedServiceBuild, std::string clientBuild,
                           trusted_ipc::TrustedXPCPeerFacts peer,
                           std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                           std::shared_ptr<trusted_ipc_client::TrustedXPCRequestIDSource> requestIDs,
                           double requestTimeoutSeconds, TransportFactory transportFactory,
                           trusted_ipc_client::TrustedXPCClientEnvironment environment = {});
    ~TrustedSyncAgentClient();
    TrustedSyncAgentClient(const TrustedSyncAgentClient&) = delete;
    TrustedSyncAgentClient& operator=(const TrustedSyncAgentClient&) = delete;

    // The client of the sync agent's own bundle ("com.vorne.orvel.TrustedSyncAgent"),
    // for the trusted core of exactly the bundle's build, over bounded
    // transports on the service's socket. Another bundle:
    // invalidLocalIdentity.
    static std::unique_ptr<TrustedSyncAgentClient> current(
        const platform::bundle::BundleInfo& bundle,
        const trusted_ipc_client::TrustedXPCClientEnvironment& environment = {});

    // Negotiates a session when none is held; no retry.
    void connect();
    trusted_ipc::TrustedSyncEvidenceAcceptance submitRemoteGenerationEvidence(
        const std::string& repositoryID, const std::string& semanticCommitHash,
        const std::string& ciphertextInventoryHash, const platform::crypto::Bytes& signedManifestData,
        const std::string& signedManifestHash, const trusted_ipc::TrustedSyncEd25519Envelope& signedEnvelope,
        const std::string& requestID);
    // Without a request identifier one is minted once, before the first
    // attempt.
    trusted_ipc::TrustedSyncPublicationPage fetchPublicationOutbox(const std::string& repositoryID,
                                                                   const std::optional<std::string>& cursor,
                                                                   std::int64_t maximumEntries,
                                                                   std::int64_t maximumSealedBytes,
                                                                   std::optional<std::string> requestID = std::nullopt);
    // Returns the receipt hash.
    std::string acknowledgeUpload(const trusted_ipc::TrustedSyncAuthorityReceipt& receipt, const std::string& requestID);
    // Only "integrity-attest", "history-query" and "restore"; any other
    // operation is invalidLocalIdentity before anything is connected.
    trusted_ipc::TrustedSyncControlResult control(trusted_ipc::TrustedSyncAgentOperation operation,
                                                  const trusted_ipc::TrustedSyncAuthorityReceipt& receipt,
                                                  const std::string& requestID);
    // Returns the receipt hash.
    std::string acknowledgeSemanticReplay(const trusted_ipc::TrustedSyncAuthorityReceipt& receipt,
                                          const std::string& requestID);
    // Returns the service's status text.
    std::string health(std::optional<std::string> requestID = std::nullopt);
    // Cancels and drops the transport and forgets the session; the next
    // operation makes a new transport and negotiates again.
    void invalidate();

    // For tests and diagnostics.
    bool hasTransport() const;
    std::optional<trusted_ipc::TrustedXPCSession> session() const;
    double requestTimeoutSeconds() const noexcept { return requestTimeoutSeconds_; }
    const trusted_ipc_client::TrustedXPCOperationGate& gate() const noexcept { return gate_; }
    // Runs `body` on the session state under the state lock (a test moves
    // the next sequence to the end of its range this way).
    void withSessionStateForTesting(const std::function<void(trusted_ipc_client::TrustedXPCClientSessionState&)>& body);

private:
    template <typename Reply, typename Request>
    struct Exchange;

    void ensureSession();
    template <typename Reply, typename Request>
    Reply attempt(const std::string& requestID, const Exchange<Reply, Request>& exchange);
    template <typename Reply, typename Request>
    Reply withRetry(const std::string& requestID, const Exchange<Reply, Request>& exchange);
    std::string performReceiptOperation(trusted_ipc::TrustedSyncAgentOperation operation,
                                        const trusted_ipc::TrustedSyncAuthorityReceipt& receipt,
                                        const std::string& requestID);
    // The first two reply checks of every sync operation.
    static void checkSyncReply(const trusted_ipc::TrustedSyncAgentReply& reply,
                               trusted_ipc::TrustedSyncAgentOperation expectedOperation);

    // Guards state_ and transport_.
    mutable std::mutex mutex_;
    trusted_ipc_client::TrustedXPCClientSessionState state_;
    std::shared_ptr<TrustedSyncAgentXPCTransport> transport_;
    TransportFactory transportFactory_;
    std::shared_ptr<trusted_ipc_client::TrustedXPCRequestIDSource> requestIDs_;
    double requestTimeoutSeconds_;
    trusted_ipc_client::TrustedXPCClientEnvironment environment_;
    // The single operation slot, handed over first come, first served.
    trusted_ipc_client::TrustedXPCOperationGate gate_;
};

}  // namespace orvel::sync_model
