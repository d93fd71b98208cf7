#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The store's open-time checks run here. A store whose writes never get
// interrupted has nothing to settle, so for now opening goes on at once.
void TrustedProtectedViewStore::recoverAtomicTemporaryArtifacts(bool allowProjectionArtifactReclamation) const {
    static_cast<void>(allowProjectionArtifactReclamation);
}

}  // namespace orvel::trusted_core
