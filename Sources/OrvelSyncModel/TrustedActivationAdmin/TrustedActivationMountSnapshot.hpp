#pragma once

#include <cstdint>
#include <string>

namespace orvel::sync_model {

// One mounted file system as the mount table lists it. On Linux the table is
// /proc/self/mountinfo: `flags` carries the statvfs flag bits the line's
// mount and super options stand for, and `fsid0`/`fsid1` are the major and
// minor numbers of the line's device field (the st_dev of every file on the
// mount; a FUSE statfs reports a zero identifier, so the device is what binds
// a mount-point descriptor to the line).
struct TrustedActivationMountSnapshot {
    std::string mountPoint;
    std::string source;
    std::string fileSystemType;
    std::uint64_t flags = 0;
    std::int32_t fsid0 = 0;
    std::int32_t fsid1 = 0;

    // True when `deviceNumber` (an st_dev) has this mount's major and minor.
    bool identifiesDevice(std::uint64_t deviceNumber) const noexcept;

    friend bool operator==(const TrustedActivationMountSnapshot&, const TrustedActivationMountSnapshot&) = default;
};

}  // namespace orvel::sync_model
