/*
 * Guards one shared lease behind a mutex: checkedLease hands out further references, and release
 * gives up the reservation's own.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainTransitionReservation.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"

namespace orvel::sync_model {

DomainTransitionReservation::DomainTransitionReservation(DomainLease lease) : ownedLifecycleLease_(std::move(lease)) {
    // Rejecting null here means an empty member can only mean released.
    if (!ownedLifecycleLease_) throw std::invalid_argument("a transition reservation needs a held lease");
}

DomainLease DomainTransitionReservation::checkedLease() const {
    DomainLease lease;
    {
        // Copying under the lock means a concurrent release either comes first and causes the
        // throw, or leaves the caller with its own reference.
        std::lock_guard guard(lock_);
        lease = ownedLifecycleLease_;
    }
    if (!lease) throw DomainRegistrationError::invalidTransitionReservation();
    return lease;
}

bool DomainTransitionReservation::isValid() const {
    std::lock_guard guard(lock_);
    return ownedLifecycleLease_ != nullptr;
}

void DomainTransitionReservation::release() {
    DomainLease dropped;
    {
        std::lock_guard guard(lock_);
        // On a second call this moves a null pointer, so nothing is dropped.
        dropped = std::move(ownedLifecycleLease_);
        ownedLifecycleLease_.reset();
    }
    // `dropped` unlocks the file here (outside the lock) unless an operation
    // still holds its own reference.
}

}  // namespace orvel::sync_model
