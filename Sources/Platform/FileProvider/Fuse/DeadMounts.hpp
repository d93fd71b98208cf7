#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

namespace orvel::platform::file_provider::fuse {

// How many mounts of the drive's file system ("fuse.orvel") the mount table
// `table` (this process's, /proc/self/mountinfo, by default) lists at
// `mountPoint`.
std::size_t driveMountsAt(const std::filesystem::path& mountPoint,
                          const std::filesystem::path& table = "/proc/self/mountinfo");

// What detachDeadMounts asks of the machine; each absent one is the real
// one.
struct DeadMountProbes {
    // driveMountsAt.
    std::function<std::size_t(const std::filesystem::path&)> mountsAt;
    // Whether the folder answers "not connected" (ENOTCONN): a mount whose
    // host died.
    std::function<bool(const std::filesystem::path&)> notConnected;
    // detachMount.
    std::function<bool(const std::filesystem::path&)> detach;
    std::function<void(std::chrono::milliseconds)> sleep;
    // How long a drive mount at the folder that still answers is watched:
    // the kernel answers a mount's root from its attributes for a second
    // (FuseMount's cache time) after its host died.
    std::chrono::milliseconds rootCacheBound{2'000};
};

// Detaches each mount a drive host that died left at `mountPoint`: one that
// answers "not connected", and a drive mount that starts to within the
// bound (its root was answered from the kernel's cache), again and again, as
// many as there are (a host started again at once mounts over the dead one).
// A drive mount that keeps answering is served: it stays.
void detachDeadMounts(const std::filesystem::path& mountPoint, const DeadMountProbes& probes = {});

}  // namespace orvel::platform::file_provider::fuse
