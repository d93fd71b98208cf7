/*
 * Builds an imitation of the kernel's block device tree below a folder the caller picks, and a
 * matching stat record, so device probes can run without a real loop device.
 */
#include "TestSupport/TrustedActivationFakeSysfs.hpp"

#include <sys/sysmacros.h>

#include <fstream>
#include <stdexcept>

namespace orvel::test_support::activation_admin {

namespace {

void writeFakeSysfsAttribute(const std::filesystem::path& file, const std::optional<std::string>& bytes) {
    // An attribute left unset creates no parent folder either, so a device without a backing file
    // has no loop folder at all.
    if (!bytes) return;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << *bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

void writeFakeSysfsLoopDevice(const std::filesystem::path& sysRoot, const FakeSysfsLoopDevice& device) {
    const std::filesystem::path object = sysRoot / "devices/virtual/block" / device.name;
    std::filesystem::create_directories(object);
    writeFakeSysfsAttribute(object / "dev", device.dev);
    writeFakeSysfsAttribute(object / "size", device.size);
    writeFakeSysfsAttribute(object / "ro", device.ro);
    writeFakeSysfsAttribute(object / "partition", device.partition);
    writeFakeSysfsAttribute(object / "loop/backing_file", device.backingFile);
    std::filesystem::create_directories(sysRoot / "class/block");
    // The link text is resolved from class/block, so its two ".." steps lead back to sysRoot. An
    // existing link makes this throw, so a name can be written once per root.
    std::filesystem::create_directory_symlink("../../devices/virtual/block/" + device.name,
                                              sysRoot / "class/block" / device.name);
}

struct stat fakeBlockDeviceNode(std::uint32_t major, std::uint32_t minor) {
    struct stat node {};
    node.st_mode = S_IFBLK | 0660;
    node.st_rdev = makedev(major, minor);
    return node;
}

}  // namespace orvel::test_support::activation_admin
