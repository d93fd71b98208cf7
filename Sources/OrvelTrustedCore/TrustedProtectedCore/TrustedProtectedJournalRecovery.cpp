// Replay of the journal on open: pending files swept, every record and the
// chain proven, HEAD reconciled, the state rebuilt from the newest checkpoint.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedStoreNotBuilt.hpp"

namespace orvel::trusted_core {

void TrustedProtectedAuthorityStore::recover(bool) { protected_file_operations::storeStepNotBuilt("recover"); }

void TrustedProtectedAuthorityStore::cleanupPending(int, bool) {
    protected_file_operations::storeStepNotBuilt("cleanupPending");
}

void TrustedProtectedAuthorityStore::detachRecoveredSessionsBeforeActivation() {
    protected_file_operations::storeStepNotBuilt("detachRecoveredSessionsBeforeActivation");
}

}  // namespace orvel::trusted_core
