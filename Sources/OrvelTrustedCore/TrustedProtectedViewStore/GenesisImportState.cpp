#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The genesis import's state check runs here, under the store lock. Until a
// genesis import can be claimed, none is ever pending.
bool TrustedProtectedViewStore::validatedGenesisImportIsPendingLocked() const { return false; }

}  // namespace orvel::trusted_core
