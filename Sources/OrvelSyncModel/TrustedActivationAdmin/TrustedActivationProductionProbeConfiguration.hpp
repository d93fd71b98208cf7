#pragma once

#include <cstdint>
#include <string>

namespace orvel::sync_model {

// Where the activation probes look and whom they require as owner. Every path
// is kept as written and resolved below `systemRoot` ("/" in production);
// tests give a temporary root and their own user id.
struct TrustedActivationProductionProbeConfiguration {
    // Admitted root; every other path is a canonical activation path under it.
    std::string anchorPath;
    // The installed application bundle carrying the file-system extension.
    std::string trustedAppPath;
    // The cartridge image file.
    std::string cartridgePath;
    // Where the trusted file system is mounted.
    std::string mountPoint;
    // Owner required of the cartridge, the mount target and every examined
    // ancestor.
    std::uint32_t requiredOwnerUID = 0;
    // Whether every directory on the way (and a final directory) must pass
    // the ancestor rule.
    bool validateAncestorOwnership = true;
    // The directory the written paths are resolved below.
    std::string systemRoot = "/";

    // Built once on first use.
    static const TrustedActivationProductionProbeConfiguration& production();

    friend bool operator==(const TrustedActivationProductionProbeConfiguration&,
                           const TrustedActivationProductionProbeConfiguration&) = default;
};

}  // namespace orvel::sync_model
