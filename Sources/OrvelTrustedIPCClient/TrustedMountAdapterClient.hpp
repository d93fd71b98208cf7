#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalMountAccess.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientConnection.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientSessionState.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCOperationGate.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCSuccessorAccess.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc_client {

// The mount adapter's client of the trusted core: one negotiated session,
// the mounts it holds access to, view leases on them and the data plane.
// Mount-bound calls rebind their mount to the current session first when the
// session changed, and after a transport failure reconnect, rebind and try
// once more with the same request identifier. Calls block the calling thread;
// the operation gate runs one exchanging call at a time in arrival order;
// `invalidate`, `forgetMount` and the two mount access calls are not gated.
class TrustedMountAdapterClient {
public:
    using TransportFactory = std::function<std::shared_ptr<TrustedMountAdapterXPCTransport>()>;
    using LeaseGrant = std::pair<std::string, std::string>;  // lease identifier, view hash

    static constexpr double defaultRequestTimeoutSeconds = 5;
    // Pauses before the resends of a rebind refused with
    // "predecessor-detach-pending".
    static constexpr std::int64_t rebindRetryDelaysNanoseconds[4] = {5000000, 25000000, 100000000, 400000000};
    static constexpr const char* rebindSeed = "quillbank-mount-rebind-request-v2";

    TrustedMountAdapterClient(std::string expectedServiceBuild, std::string clientBuild,
                              trusted_ipc::TrustedXPCPeerFacts peer,
                              std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                              std::shared_ptr<TrustedXPCRequestIDSource> requestIDs, double requestTimeoutSeconds,
                              TransportFactory transportFactory, TrustedXPCClientEnvironment environment = {});

    static std::unique_ptr<TrustedMountAdapterClient> current(const platform::bundle::BundleInfo& bundle,
                                                              const TrustedXPCClientEnvironment& environment = {});

    void connect();
    std::string health(std::optional<std::string> requestID = std::nullopt);
    trusted_ipc::TrustedXPCDataPlaneReply dataPlane(trusted_ipc::TrustedXPCDataPlaneOperation operation,
                                                    std::optional<trusted_ipc::TrustedXPCDataPlaneScope> scope,
                                                    std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess> provisional,
                                                    std::optional<std::string> openID,
                                                    std::optional<std::string> mutationID, std::int64_t chunkIndex,
                                                    bool finalChunk, platform::crypto::ByteView payload,
                                                    std::optional<std::string> requestID = std::nullopt);
    void acknowledgeReplay(const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                           trusted_ipc::TrustedXPCDataPlaneOperation operation, const std::string& stableID,
                           std::int64_t chunkIndex, const std::string& digest,
                           std::optional<std::string> requestID = std::nullopt);
    void validateDataPlaneMountAccess(const trusted_ipc::TrustedXPCMountAccess& access) const;
    void commitValidatedDataPlaneMountAccess(const trusted_ipc::TrustedXPCMountAccess& access);
    trusted_ipc::TrustedXPCMountAccess mount(const std::string& accountID, const std::string& checkoutID,
                                             const std::string& mountInstanceID, const std::string& namespaceID,
                                             const std::string& operatingSystemVersion,
                                             const std::string& capabilityEvidenceHash,
                                             std::optional<std::string> requestID = std::nullopt);
    LeaseGrant acquire(const std::string& mountID, const std::string& expectedViewHash, std::int64_t leaseMilliseconds,
                       std::optional<std::string> requestID = std::nullopt);
    TrustedXPCSuccessorAccess acquireSuccessor(const std::string& mountID, const std::string& retainingLeaseID,
                                               const std::string& retainedViewHash,
                                               const std::string& successorViewHash, std::int64_t leaseMilliseconds,
                                               std::optional<std::string> requestID = std::nullopt);
    void renew(const std::string& mountID, const std::string& leaseID, std::int64_t leaseMilliseconds,
               std::optional<std::string> requestID = std::nullopt);
    void release(const std::string& mountID, const std::string& leaseID,
                 std::optional<std::string> requestID = std::nullopt);
    void invalidate();
    void forgetMount(const std::string& mountID);

    // The milliseconds embedded in a "request-<13 digits>-..." identifier, or
    // the current wall time (0 when below 1).
    std::int64_t requestIDMilliseconds(const std::string& requestID) const;
    // The rebind request identifier of operation `requestID` for `access`.
    static std::string rebindRequestID(std::int64_t milliseconds, const trusted_ipc::TrustedXPCMountAccess& access,
                                       const std::string& requestID);

    // For tests and diagnostics.
    std::map<std::string, trusted_ipc::TrustedXPCMountAccess> mountAccess() const;
    bool hasTransport() const;
    std::optional<trusted_ipc::TrustedXPCSession> session() const;
    const TrustedXPCOperationGate& gate() const noexcept { return gate_; }
    // Runs `body` on the session state under the client's lock (tests only:
    // to move the request sequence to the end of its range).
    void withSessionStateForTesting(const std::function<void(TrustedXPCClientSessionState&)>& body);

private:
    using Attempt = std::function<void()>;

    // Drops transport and session; the mounts stay and are rebound on their
    // next use.
    void resetConnection();
    void reconnectAndRebind(const trusted_ipc::TrustedXPCMountAccess& access, const std::string& rebindRequestID);
    void rebindMount(const trusted_ipc::TrustedXPCMountAccess& access, const std::string& rebindRequestID);
    // Runs `attempt` with the mount bound to the current session; after a
    // transport failure reconnects, rebinds and runs it once more.
    void withMountRebind(const std::string& mountID, const std::string& requestID, std::int64_t milliseconds,
                         const Attempt& attempt);

    std::optional<trusted_ipc::TrustedXPCMountAccess> recordedAccess(const std::string& mountID) const;
    // Whether a mount of `mountID` is recorded with that incarnation; read
    // under the lock, nothing copied.
    bool recordsIncarnation(const std::string& mountID, const std::string& mountIncarnationID) const;
    // The acquisition behind `acquire` and `acquireSuccessor`; the caller
    // holds the gate.
    LeaseGrant acquireInGate(const std::string& mountID, const std::string& expectedViewHash,
                             std::int64_t leaseMilliseconds, std::optional<std::string> requestID);
    LeaseGrant acquireAttempt(const std::string& mountID, const std::string& expectedViewHash,
                              std::int64_t leaseMilliseconds, const std::string& requestID);
    void renewAttempt(const std::string& mountID, const std::string& leaseID, std::int64_t leaseMilliseconds,
                      const std::string& requestID);
    void releaseAttempt(const std::string& mountID, const std::string& leaseID, const std::string& requestID);
    // The data-plane call behind `dataPlane` and `acknowledgeReplay`; the
    // caller holds the gate.
    trusted_ipc::TrustedXPCDataPlaneReply dataPlaneInGate(
        trusted_ipc::TrustedXPCDataPlaneOperation operation,
        const std::optional<trusted_ipc::TrustedXPCDataPlaneScope>& scope,
        const std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess>& provisional,
        const std::optional<std::string>& openID, const std::optional<std::string>& mutationID,
        std::int64_t chunkIndex, bool finalChunk, const platform::crypto::Bytes& payload,
        std::optional<std::string> requestID, bool acknowledgement);
    trusted_ipc::TrustedXPCDataPlaneReply dataPlaneAttempt(
        trusted_ipc::TrustedXPCDataPlaneOperation operation,
        const std::optional<trusted_ipc::TrustedXPCDataPlaneScope>& scope,
        const std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess>& provisional,
        const std::optional<std::string>& openID, const std::optional<std::string>& mutationID,
        std::int64_t chunkIndex, bool finalChunk, const platform::crypto::Bytes& payload,
        const std::string& requestID, bool acknowledgement);

    // Session state and transport; its mutex also guards mountAccess_ and is
    // never held across a transport call, wait or pause.
    TrustedXPCClientConnection<TrustedMountAdapterXPCTransport> connection_;
    std::map<std::string, trusted_ipc::TrustedXPCMountAccess> mountAccess_;
    TrustedXPCOperationGate gate_;
};

}  // namespace orvel::trusted_ipc_client
