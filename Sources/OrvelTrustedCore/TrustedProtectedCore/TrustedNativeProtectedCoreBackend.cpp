// The first-generation store behind the daemon's backend protocol.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedNativeProtectedCoreBackend.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedStoreNotBuilt.hpp"

namespace orvel::trusted_core {

namespace ipc = trusted_ipc;

TrustedNativeProtectedCoreBackend::TrustedNativeProtectedCoreBackend(const std::string&, TrustedProtectedHostVersion) {
    protected_file_operations::storeStepNotBuilt("production backend");
}

TrustedNativeProtectedCoreBackend::TrustedNativeProtectedCoreBackend(
    TrustedProtectedStoreConfiguration, std::string, std::string, TrustedProtectedHostVersion,
    std::optional<TrustedProtectedEnrollment>, std::shared_ptr<ipc::TrustedXPCNonceSource>,
    std::shared_ptr<const TrustedProtectedClock>, TrustedProtectedDurabilityHook) {
    protected_file_operations::storeStepNotBuilt("backend");
}

ipc::TrustedXPCMountAccess TrustedNativeProtectedCoreBackend::mount(const ipc::TrustedXPCMountRequest& request) {
    return store_->mount(request);
}

ipc::TrustedXPCMountAccess TrustedNativeProtectedCoreBackend::mount(const ipc::TrustedXPCMountRequest& request,
                                                                    const ipc::TrustedXPCPeerAuthorityContext&) {
    return mount(request);
}

ipc::TrustedXPCMountRebindReceipt TrustedNativeProtectedCoreBackend::rebind(
    const ipc::TrustedXPCMountRebindRequest& request) {
    return store_->rebind(request);
}

std::pair<std::string, std::string> TrustedNativeProtectedCoreBackend::acquire(
    const ipc::TrustedXPCAcquireRequest& request) {
    return store_->acquire(request);
}

void TrustedNativeProtectedCoreBackend::renew(const ipc::TrustedXPCRenewRequest& request) { store_->renew(request); }

void TrustedNativeProtectedCoreBackend::release(const ipc::TrustedXPCReleaseRequest& request) {
    store_->release(request);
}

void TrustedNativeProtectedCoreBackend::connectionInvalidated(ipc::TrustedXPCRole role,
                                                              const std::string& peerSessionBindingHash) noexcept {
    if (role == ipc::TrustedXPCRole::mountAdapter) {
        store_->detach(peerSessionBindingHash);
    }
}

std::string TrustedNativeProtectedCoreBackend::health(ipc::TrustedXPCRole role) noexcept {
    return store_->health(role);
}

}  // namespace orvel::trusted_core
