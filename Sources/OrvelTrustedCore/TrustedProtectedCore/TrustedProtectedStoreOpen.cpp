// Opening a first-generation store: bootstrap of a new root, reopening of an
// existing one, adoption of a legacy one, and the enrolment handed in.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedStoreNotBuilt.hpp"

namespace orvel::trusted_core {

void TrustedProtectedAuthorityStore::open(const std::optional<TrustedProtectedEnrollment>&) {
    protected_file_operations::storeStepNotBuilt("open");
}

void TrustedProtectedAuthorityStore::rewriteBootstrapStateIfRaised(BootstrapRecoveryMarker&, BootstrapRecoveryPhase,
                                                                   const BootstrapLock&, std::string_view) {
    protected_file_operations::storeStepNotBuilt("rewriteBootstrapStateIfRaised");
}

TrustedProtectedInitialization TrustedProtectedAuthorityStore::makeInitialization() {
    protected_file_operations::storeStepNotBuilt("makeInitialization");
}

}  // namespace orvel::trusted_core
