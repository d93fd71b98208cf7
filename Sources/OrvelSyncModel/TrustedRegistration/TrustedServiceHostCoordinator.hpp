#pragma once

#include <memory>

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostState.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistration.hpp"

namespace orvel::sync_model {

// Turns status reads and registration requests of a registration into the
// state the host shows. Holds nothing but the registration; caches nothing.
class TrustedServiceHostCoordinator {
public:
    // Throws std::invalid_argument when `registration` is missing.
    explicit TrustedServiceHostCoordinator(std::shared_ptr<TrustedServiceRegistration> registration);

    const std::shared_ptr<TrustedServiceRegistration>& registration() const noexcept { return registration_; }

    // The registration's status as the host state of the same name.
    TrustedServiceHostState status() const;
    // Registers and then reads the status afresh. Never throws: any error
    // becomes `failed` with its description (what() of a standard exception,
    // "unknown error" for anything else), cut to 512 user-perceived characters.
    TrustedServiceHostState requestRegistration() const;

private:
    std::shared_ptr<TrustedServiceRegistration> registration_;
};

}  // namespace orvel::sync_model
