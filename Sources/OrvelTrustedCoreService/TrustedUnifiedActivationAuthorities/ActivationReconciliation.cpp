// Repairing a root after an interrupted write: the SLOTTED marker and the
// slots brought into agreement, and leftover pending leaves removed.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

void TrustedActivationAtomicStateCore::reconcileSlottedState() {
    throw std::logic_error("activation store: reconcileSlottedState is not built yet");
}

void TrustedActivationAtomicStateCore::reconcilePendingStateLeaves() {
    throw std::logic_error("activation store: reconcilePendingStateLeaves is not built yet");
}

}  // namespace orvel::trusted_core_service
