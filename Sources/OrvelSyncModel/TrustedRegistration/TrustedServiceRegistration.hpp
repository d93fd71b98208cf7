#pragma once

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistrationState.hpp"

namespace orvel::sync_model {

// A privileged service that the application can register with the system's
// service management.
class TrustedServiceRegistration {
public:
    virtual ~TrustedServiceRegistration() = default;

    // The service's current state as the system reports it; never fails.
    virtual TrustedServiceRegistrationState status() = 0;
    // Asks the system to register the service; blocks while the system works
    // and throws whatever the system (or a replacement step) refuses with.
    // After success the state is whatever status() then reports, which may
    // still be requiresApproval.
    virtual void requestRegistration() = 0;
};

}  // namespace orvel::sync_model
