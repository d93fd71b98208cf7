// View leases, the detach of a session, and the store's health text.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedStoreNotBuilt.hpp"

namespace orvel::trusted_core {

std::pair<std::string, std::string> TrustedProtectedAuthorityStore::acquire(
    const trusted_ipc::TrustedXPCAcquireRequest&) {
    protected_file_operations::storeStepNotBuilt("acquire");
}

void TrustedProtectedAuthorityStore::renew(const trusted_ipc::TrustedXPCRenewRequest&) {
    protected_file_operations::storeStepNotBuilt("renew");
}

void TrustedProtectedAuthorityStore::release(const trusted_ipc::TrustedXPCReleaseRequest&) {
    protected_file_operations::storeStepNotBuilt("release");
}

void TrustedProtectedAuthorityStore::detach(const std::string&) noexcept {}

std::string TrustedProtectedAuthorityStore::health(trusted_ipc::TrustedXPCRole) noexcept { return {}; }

TrustedProtectedMountState TrustedProtectedAuthorityStore::requireLiveMount(std::string_view, std::string_view) {
    protected_file_operations::storeStepNotBuilt("requireLiveMount");
}

}  // namespace orvel::trusted_core
