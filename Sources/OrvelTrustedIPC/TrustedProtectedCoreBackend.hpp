/*
 * Defines the calls a core backend answers and two final backends that refuse them. A mount with
 * peer authority falls back to the plain mount, and data-plane and reap calls fail unless
 * overridden, so a new backend has to implement only the pure virtual methods. Requests are passed
 * by const reference and results come back by value; a refusal travels as an exception, except in
 * the noexcept methods.
 */
#pragma once

#include <string>
#include <utility>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentBackend.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalReap.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerAuthorityContext.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"

namespace orvel::trusted_ipc {

// The seam between the daemon's XPC front and the protected core: one call
// per authorized request. Control failures are TrustedXPCError, data-plane
// failures TrustedXPCDataPlaneFailure.
class TrustedProtectedCoreBackend {
public:
    // Virtual so that a backend deleted through this base type runs its own destructor.
    virtual ~TrustedProtectedCoreBackend() = default;

    // Also serves the overload below by default, so an override must not call that overload unless
    // it replaces it too, or the two would recurse without end.
    virtual TrustedXPCMountAccess mount(const TrustedXPCMountRequest& request) = 0;
    // Default: the mount without the authority.
    virtual TrustedXPCMountAccess mount(const TrustedXPCMountRequest& request,
                                        const TrustedXPCPeerAuthorityContext& peerAuthority);
    virtual TrustedXPCMountRebindReceipt rebind(const TrustedXPCMountRebindRequest& request) = 0;
    // The lease identifier and the leased view's hash.
    virtual std::pair<std::string, std::string> acquire(const TrustedXPCAcquireRequest& request) = 0;
    // Has no result, so a normal return is the only sign of success and a failure must be thrown.
    virtual void renew(const TrustedXPCRenewRequest& request) = 0;
    virtual void release(const TrustedXPCReleaseRequest& request) = 0;
    // Default: TrustedXPCDataPlaneFailure(unavailable).
    virtual TrustedXPCDataPlaneReply dataPlane(const TrustedXPCDataPlaneRequest& request,
                                               const TrustedXPCPeerAuthorityContext& peerAuthority);
    // Default: TrustedXPCDataPlaneFailure(unavailable).
    virtual TrustedXPCProvisionalReapReceipt reapExpiredProvisionalMounts(const TrustedXPCProvisionalReapRequest& request);
    // An exception that escapes a noexcept method ends the process through std::terminate, so an
    // implementation must deal with its own failures here.
    virtual void connectionInvalidated(TrustedXPCRole role, const std::string& peerSessionBindingHash) noexcept = 0;
    // With no error path, a backend can report trouble only in the returned text.
    virtual std::string health(TrustedXPCRole role) noexcept = 0;
};

// Refuses every call while activation is blocked.
class TrustedUnavailableCoreBackend final : public TrustedProtectedCoreBackend {
public:
    // Compile-time text that needs no instance; health() returns a copy of it as std::string.
    static constexpr std::string_view healthText = "authenticated-transport-ready-activation-blocked";

    using TrustedProtectedCoreBackend::mount;
    // Declaring this would hide the base's two-argument mount by name; the using line above keeps
    // it callable on this type.
    TrustedXPCMountAccess mount(const TrustedXPCMountRequest& request) override;
    TrustedXPCMountRebindReceipt rebind(const TrustedXPCMountRebindRequest& request) override;
    std::pair<std::string, std::string> acquire(const TrustedXPCAcquireRequest& request) override;
    void renew(const TrustedXPCRenewRequest& request) override;
    void release(const TrustedXPCReleaseRequest& request) override;
    void connectionInvalidated(TrustedXPCRole role, const std::string& peerSessionBindingHash) noexcept override;
    std::string health(TrustedXPCRole role) noexcept override;
};

// The same refusal for the sync agent: calls throw TrustedXPCError(unavailable), and health()
// still answers with fixed text.
class TrustedUnavailableSyncAgentBackend final : public TrustedSyncAgentBackend {
public:
    // Differs from the core backend's text, so a health answer shows which of the two backends
    // gave it.
    static constexpr std::string_view healthText = "authenticated-sync-transport-ready-unified-core-blocked";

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
    std::string health(const TrustedSyncAgentPeerAuthorityContext&) noexcept override;
};

}  // namespace orvel::trusted_ipc
