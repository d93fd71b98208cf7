#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "Platform/System/HostPlatformVersion.hpp"

namespace orvel::trusted_core {

// The first-generation lifecycle store behind the daemon's backend protocol,
// for the mount-adapter role: mount, rebind and the view leases go to the
// store, the end of a mount-adapter connection detaches its session, and
// there is no data plane. Every failure of a control call that is not a
// TrustedXPCError reaches the peer as `unavailable`.
class TrustedNativeProtectedCoreBackend final : public trusted_ipc::TrustedProtectedCoreBackend {
public:
    // The daemon's production composition for its own build: the production
    // root below `systemRoot` ("/" on a running system), the mount adapter's
    // authenticated build identity, the host version from the platform's one
    // probe, the system nonce source and clock, no hook.
    TrustedNativeProtectedCoreBackend(const std::string& serviceBuild,
                                      const platform::system::HostPlatformVersion& hostPlatformVersion,
                                      const std::filesystem::path& systemRoot = "/");
    // The designated composition; the settings are range-checked before the
    // store is opened (corruptState).
    TrustedNativeProtectedCoreBackend(TrustedProtectedStoreConfiguration configuration, std::string serviceBuild,
                                      std::string mountAdapterCodeIdentity,
                                      TrustedProtectedHostVersion hostOperatingSystemVersion,
                                      std::optional<TrustedProtectedEnrollment> bootstrapEnrollment,
                                      std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                                      std::shared_ptr<const TrustedProtectedClock> clock,
                                      TrustedProtectedDurabilityHook durabilityHook);

    using trusted_ipc::TrustedProtectedCoreBackend::mount;
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request) override;
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request,
                                             const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) override;
    trusted_ipc::TrustedXPCMountRebindReceipt rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request) override;
    std::pair<std::string, std::string> acquire(const trusted_ipc::TrustedXPCAcquireRequest& request) override;
    void renew(const trusted_ipc::TrustedXPCRenewRequest& request) override;
    void release(const trusted_ipc::TrustedXPCReleaseRequest& request) override;
    void connectionInvalidated(trusted_ipc::TrustedXPCRole role,
                               const std::string& peerSessionBindingHash) noexcept override;
    std::string health(trusted_ipc::TrustedXPCRole role) noexcept override;

    TrustedProtectedAuthorityStore& store() { return *store_; }

private:
    std::unique_ptr<TrustedProtectedAuthorityStore> store_;
};

}  // namespace orvel::trusted_core
