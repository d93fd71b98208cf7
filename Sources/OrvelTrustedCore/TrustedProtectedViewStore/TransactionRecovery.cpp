#include <stdexcept>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// Until transactions can be left open by a writer, there is nothing to
// settle: recovery reports the published view only.
TrustedRecoveryResult TrustedProtectedViewStore::recoverLocked() const {
    TrustedRecoveryResult result;
    if (const auto pointer = readPublishedPointer()) {
        result.currentViewHash = readAndVerifyView(pointer->viewHash).viewHash;
    }
    return result;
}

void TrustedProtectedViewStore::reclaimAbortedTransaction(const std::string&) const {
    throw std::logic_error("aborted transactions are not reclaimed yet");
}

}  // namespace orvel::trusted_core
