#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedBoundedXPCListener.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedConnectionRegistry.hpp"
#include "OrvelTrustedCoreService/TrustedProductionPeerRequirementBundle.hpp"
#include "OrvelTrustedCoreService/TrustedValidatedSyncAgentActivationAuthority.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCCopyMetrics.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"

namespace orvel::trusted_core_service {

// A listener that has been created and configured and is not yet activated.
template <typename Connection>
struct TrustedPreparedBoundedListener {
    Connection connection;
};

// The daemon's public face: one listener per profile of the requirement
// bundle, in the bundle's order, each on its own serial queue
// ("com.vorne.orvel.trusted-core.bounded." and the role's wire text), pinned
// to its profile's requirement and handing every new connection to a fresh
// peer handler that it accepts. The runtime only prepares the listeners: its
// owner activates each one in list order and cancels each one in list order.
// The copy metrics are shared by every peer handler of every listener.
class TrustedBoundedXPCServiceRuntime final {
public:
    static constexpr std::string_view queueLabelPrefix = "com.vorne.orvel.trusted-core.bounded.";

    // Refuses with TrustedXPCError::unavailable a bundle validated for
    // another build (nothing created) and a requirement that cannot be pinned
    // (after cancelling that listener and every one before it, last created
    // first).
    TrustedBoundedXPCServiceRuntime(std::string serviceBuild,
                                    std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
                                    std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority> activationAuthority,
                                    std::shared_ptr<const TrustedProductionPeerRequirementBundle> requirementBundle,
                                    std::shared_ptr<TrustedGovernedConnectionRegistry> connectionRegistry,
                                    std::shared_ptr<TrustedBoundedXPCListenerFactory> listenerFactory);
    TrustedBoundedXPCServiceRuntime(const TrustedBoundedXPCServiceRuntime&) = delete;
    TrustedBoundedXPCServiceRuntime& operator=(const TrustedBoundedXPCServiceRuntime&) = delete;

    using Listener = TrustedPreparedBoundedListener<std::shared_ptr<TrustedBoundedXPCListenerConnection>>;

    const std::vector<Listener>& listeners() const noexcept { return listeners_; }
    const std::shared_ptr<trusted_ipc::TrustedBoundedXPCCopyMetrics>& metrics() const noexcept { return metrics_; }
    // Each listener connection's object identity, in list order.
    std::vector<std::uint64_t> governedListenerHandles() const;

private:
    std::vector<Listener> listeners_;
    std::shared_ptr<trusted_ipc::TrustedBoundedXPCCopyMetrics> metrics_;
};

}  // namespace orvel::trusted_core_service
