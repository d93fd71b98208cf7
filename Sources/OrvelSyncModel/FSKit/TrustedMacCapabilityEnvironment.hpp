#pragma once

#include "OrvelSyncModel/FSKit/OperatingSystemVersion.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistrationState.hpp"

namespace orvel::sync_model {

// What the caller knows about the machine. The caller fills every field (the
// file-system framework counts as available when "/dev/fuse" and
// "fusermount3" are present); neither the policy nor the boundary reads
// anything from the system.
struct TrustedMacCapabilityEnvironment {
    OperatingSystemVersion osVersion;
    bool fsKitFrameworkAvailable;
    // The combined state of the privileged services.
    TrustedServiceRegistrationState serviceRegistration;

    friend bool operator==(const TrustedMacCapabilityEnvironment&, const TrustedMacCapabilityEnvironment&) = default;
};

}  // namespace orvel::sync_model
