#pragma once

#include <memory>
#include <mutex>

#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"

namespace orvel::sync_model {

// A held lifecycle-family lease (transition or lifecycle lock). The lock is
// held exactly as long as any reference to it exists.
using DomainLease = std::shared_ptr<const FileProviderLifecycleLease>;

// Proof that this process holds the exclusive transition lock for one change
// of the drive domain. Valid while it owns the lease; released exactly once
// and never valid again. Releasing drops only the reservation's own
// reference: an operation that checked the reservation keeps the lock file
// locked through its own reference until it finishes.
class DomainTransitionReservation {
public:
    // `lease` must be a held transition lease (never null).
    explicit DomainTransitionReservation(DomainLease lease);

    DomainTransitionReservation(const DomainTransitionReservation&) = delete;
    DomainTransitionReservation& operator=(const DomainTransitionReservation&) = delete;

    // The lease, for the caller to keep while it changes the domain; throws
    // DomainRegistrationError::invalidTransitionReservation once released.
    DomainLease checkedLease() const;
    bool isValid() const;
    // Clears the owned lease; later calls do nothing.
    void release();

private:
    mutable std::mutex lock_;
    DomainLease ownedLifecycleLease_;
};

using DomainTransitionReservationRef = std::shared_ptr<DomainTransitionReservation>;

}  // namespace orvel::sync_model
