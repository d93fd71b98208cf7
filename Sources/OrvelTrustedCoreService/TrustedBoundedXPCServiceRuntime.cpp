/*
 * Builds one listener per profile of the requirement bundle and gives each its own queue, peer
 * requirement and event handler. A connection arriving on a listener gets its own peer handler,
 * built with that listener's profile, while the backend, metrics and connection registry are
 * shared across the listeners. The constructor installs the handlers but activates no listener.
 */
#include "OrvelTrustedCoreService/TrustedBoundedXPCServiceRuntime.hpp"

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerHandler.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service {

namespace {

// A build mismatch and a refused listener both end here, so the caller sees the same `unavailable`
// error for either; null dependencies throw `std::invalid_argument` instead.
[[noreturn]] void refuseListenerSet() {
    throw trusted_ipc::TrustedXPCError(trusted_ipc::TrustedXPCError::Case::unavailable);
}

}  // namespace

TrustedBoundedXPCServiceRuntime::TrustedBoundedXPCServiceRuntime(
    std::string serviceBuild, std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
    std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority> activationAuthority,
    std::shared_ptr<const TrustedProductionPeerRequirementBundle> requirementBundle,
    std::shared_ptr<TrustedGovernedConnectionRegistry> connectionRegistry,
    std::shared_ptr<TrustedBoundedXPCListenerFactory> listenerFactory) {
    if (!backend || !activationAuthority || !requirementBundle || !connectionRegistry || !listenerFactory) {
        throw std::invalid_argument("the bounded runtime needs its backend, authority, bundle, registry and factory");
    }
    if (serviceBuild != requirementBundle->serviceBuild()) refuseListenerSet();
    metrics_ = std::make_shared<trusted_ipc::TrustedBoundedXPCCopyMetrics>();

    // The destructor does not run when a constructor throws, so the listeners kept so far must be
    // cancelled explicitly, newest first.
    const auto cancelCreated = [this] {
        for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) it->connection->cancel();
        listeners_.clear();
    };
    for (const auto& profile : requirementBundle->profiles()) {
        auto queue = std::make_shared<TrustedSerialQueue>(std::string(queueLabelPrefix) +
                                                          std::string(trusted_ipc::wireText(profile.role)));
        auto listener = listenerFactory->makeListener(profile.machServiceName, std::move(queue));
        if (!listener || listener->setPeerRequirement(profile.requirement) != 0) {
            // This listener is not yet in `listeners_`, so `cancelCreated` would miss it. If the
            // third profile is refused, the third listener is cancelled here, then the second and
            // the first.
            if (listener) listener->cancel();
            cancelCreated();
            refuseListenerSet();
        }
        // Captures copies and shared pointers rather than `this`, so a late event never touches
        // the runtime object.
        listener->setEventHandler([profile, serviceBuild, backend, activationAuthority, metrics = metrics_,
                                   connectionRegistry](const TrustedBoundedXPCListenerEvent& event) {
            const auto* connection = std::get_if<std::shared_ptr<TrustedBoundedXPCPeerConnection>>(&event);
            // Errors of the listener itself (its cancellation among them) are dropped.
            if (!connection || !*connection) return;
            auto handler = std::make_shared<TrustedBoundedXPCPeerHandler>(
                *connection, profile, serviceBuild, backend, activationAuthority->backend(),
                activationAuthority->trustPolicy(), activationAuthority->replayLedger(), metrics, connectionRegistry);
            (void)handler->accept();
        });
        listeners_.push_back(Listener{std::move(listener)});
    }
}

// Each handle is the address of a listener's connection object, in profile order. It identifies
// the listener without keeping it alive.
std::vector<std::uint64_t> TrustedBoundedXPCServiceRuntime::governedListenerHandles() const {
    std::vector<std::uint64_t> handles;
    handles.reserve(listeners_.size());
    for (const auto& listener : listeners_) {
        handles.push_back(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(listener.connection.get())));
    }
    return handles;
}

}  // namespace orvel::trusted_core_service
