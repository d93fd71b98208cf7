#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The lease ledger's open-time steps run here. Until view leases are kept,
// "leases" and its two directories stay empty and there is nothing to create
// or reconcile.
void TrustedProtectedViewStore::initializeOrVerifyLeaseLedger() const {}

void TrustedProtectedViewStore::reconcileLeaseLedger() const {}

}  // namespace orvel::trusted_core
