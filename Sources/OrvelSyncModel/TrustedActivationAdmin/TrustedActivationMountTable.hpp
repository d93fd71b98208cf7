#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountSnapshot.hpp"

namespace orvel::sync_model {

// The trusted mount as the mount table must show it. Flags are the statvfs
// bits (ST_*), which is what a mount-table line's options are read into.
struct TrustedActivationMountTable {
    TrustedActivationMountTable() = delete;

    static constexpr std::uint64_t readOnlyFlag = 0x1;       // ST_RDONLY, "ro"
    static constexpr std::uint64_t noSetUIDFlag = 0x2;       // ST_NOSUID, "nosuid"
    static constexpr std::uint64_t noDevicesFlag = 0x4;      // ST_NODEV, "nodev"
    static constexpr std::uint64_t noExecFlag = 0x8;         // ST_NOEXEC, "noexec"
    static constexpr std::uint64_t synchronousFlag = 0x10;   // ST_SYNCHRONOUS, super option "sync"
    static constexpr std::uint64_t mandatoryLockFlag = 0x40; // ST_MANDLOCK, super option "mand"
    static constexpr std::uint64_t noAccessTimeFlag = 0x400; // ST_NOATIME, "noatime"
    static constexpr std::uint64_t noDirectoryAccessTimeFlag = 0x800;  // ST_NODIRATIME, "nodiratime"
    static constexpr std::uint64_t relativeAccessTimeFlag = 0x1000;    // ST_RELATIME, "relatime"
    static constexpr std::uint64_t noSymlinkFollowFlag = 0x2000;       // ST_NOSYMFOLLOW, "nosymfollow"

    // Every flag the trusted mount must carry: synchronous, no exec, no
    // set-user-ID, no devices, no access times.
    static constexpr std::uint64_t requiredFlags =
        synchronousFlag | noExecFlag | noSetUIDFlag | noDevicesFlag | noAccessTimeFlag;
    // The required flags and read-only, which the trusted mount must not be.
    static constexpr std::uint64_t requiredFlagsMask = requiredFlags | readOnlyFlag;
    static_assert(requiredFlags == 0x41e && requiredFlagsMask == 0x41f);

    // The trusted file system's type name.
    static constexpr std::string_view trustedFileSystemType = "quillbank-t";

    // The one snapshot at `mountPoint` (exact string), when it is the trusted
    // mount of `device`: its source is the device's whole disk, its type
    // "quillbank-t" and its flags, masked with `requiredFlagsMask`, exactly
    // `requiredFlags` (further flags may be set). No snapshot there: nothing.
    // Two or more: poisoned "multiple filesystems claim the trusted mount
    // point"; one that is not the trusted mount: poisoned "trusted mount table
    // identity is mismatched".
    static std::optional<TrustedActivationMountSnapshot> exactMount(
        const std::vector<TrustedActivationMountSnapshot>& snapshots, const std::string& mountPoint,
        const TrustedActivationDeviceProbe& device);
};

}  // namespace orvel::sync_model
