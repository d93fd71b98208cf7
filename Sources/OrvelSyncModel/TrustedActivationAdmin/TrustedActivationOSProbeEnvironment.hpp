#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionProbeConfiguration.hpp"

namespace orvel::sync_model {

// Where the operating-system probes find the machine, and whom they require as
// owner. Production reads "/", "/proc", "/sys" and "/dev" and requires root;
// tests give temporary directories and their own user id. The probes' paths
// themselves never change: records keep the written paths ("/dev/loop7",
// "/Volumes/Quillbank"), resolved below these roots only when touched.
struct TrustedActivationOSProbeEnvironment {
    // The FUSE 3 helper that performs unprivileged mounts, a written path
    // below `systemRoot`.
    static constexpr std::string_view fusermountPath = "/usr/bin/fusermount3";

    std::string systemRoot = "/";
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::uint32_t requiredOwnerUID = 0;

    static const TrustedActivationOSProbeEnvironment& production();

    // The production probe configuration read below `systemRoot` with
    // `requiredOwnerUID` as owner; its paths are the production ones.
    TrustedActivationProductionProbeConfiguration configuration() const;

    // A written absolute path ("/usr/bin/fusermount3") below `root`.
    static std::string resolvedBelow(std::string_view root, std::string_view writtenPath);
    // A device node's written path ("/dev/loop7") below `devRoot`.
    std::string devicePath(std::string_view writtenDevicePath) const;

    // Activation can run only when loop devices can be attached and FUSE
    // file systems mounted: "/dev/loop-control", "/dev/fuse" and fusermount3
    // are present. Never throws.
    bool activationProbesAvailable() const noexcept;

    friend bool operator==(const TrustedActivationOSProbeEnvironment&,
                           const TrustedActivationOSProbeEnvironment&) = default;
};

}  // namespace orvel::sync_model
