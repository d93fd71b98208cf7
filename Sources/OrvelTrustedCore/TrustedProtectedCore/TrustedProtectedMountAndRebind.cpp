// Mount and rebind of the mount adapter's sessions.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedStoreNotBuilt.hpp"

namespace orvel::trusted_core {

trusted_ipc::TrustedXPCMountAccess TrustedProtectedAuthorityStore::mount(const trusted_ipc::TrustedXPCMountRequest&) {
    protected_file_operations::storeStepNotBuilt("mount");
}

trusted_ipc::TrustedXPCMountRebindReceipt TrustedProtectedAuthorityStore::rebind(
    const trusted_ipc::TrustedXPCMountRebindRequest&) {
    protected_file_operations::storeStepNotBuilt("rebind");
}

void TrustedProtectedAuthorityStore::requireFreshUnknownRequest(std::string_view, std::int64_t) {
    protected_file_operations::storeStepNotBuilt("requireFreshUnknownRequest");
}

std::string TrustedProtectedAuthorityStore::randomHash() {
    protected_file_operations::storeStepNotBuilt("randomHash");
}

}  // namespace orvel::trusted_core
