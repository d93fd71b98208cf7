#pragma once

#include <string>

namespace orvel::trusted_ipc {

// The coordinates every volume call acts under: session, mount, lease, view
// and generation. A plain value: the memberwise constructor checks nothing;
// TrustedVolumeAuthorityCoordinates::validating applies the rules.
struct TrustedVolumeAccess {
    std::string sessionID;
    std::string mountID;
    std::string leaseID;
    std::string viewHash;
    std::string generationID;

    friend bool operator==(const TrustedVolumeAccess&, const TrustedVolumeAccess&) = default;
};

}  // namespace orvel::trusted_ipc
