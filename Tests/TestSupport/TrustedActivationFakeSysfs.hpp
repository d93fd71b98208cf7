#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// A sysfs tree of loop devices as the kernel lays it out, under a temporary
// directory, for the activation administrator's device probes:
// <sysRoot>/devices/virtual/block/<name>/{dev,size,ro,partition,loop/backing_file}
// and the class entry <sysRoot>/class/block/<name>, a relative link to it.
namespace orvel::test_support::activation_admin {

struct FakeSysfsLoopDevice {
    std::string name = "loop7";
    // Each attribute's exact bytes; nothing writes no file.
    std::optional<std::string> dev = "7:7\n";
    std::optional<std::string> size = "32768\n";
    std::optional<std::string> ro = "1\n";
    std::optional<std::string> partition;
    std::optional<std::string> backingFile;
};

// Writes one device (and the class link) below `sysRoot`, creating folders.
void writeFakeSysfsLoopDevice(const std::filesystem::path& sysRoot, const FakeSysfsLoopDevice& device);

// What lstat(2) shows for a block device node with these numbers.
struct stat fakeBlockDeviceNode(std::uint32_t major, std::uint32_t minor);

}  // namespace orvel::test_support::activation_admin
