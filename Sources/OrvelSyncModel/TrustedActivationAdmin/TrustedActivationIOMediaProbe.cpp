/*
 * Checks that a loop device node, its sysfs entry and a cartridge file all belong together, and
 * returns the device's registry path and numbers. identity() first validates its input, then takes
 * the device number from the node, and compares the sysfs attributes with it and with the caller's
 * size and path. All attributes are read through one open directory descriptor, and resolve()
 * turns the entry's name into the registry path only after they have matched. A last comparison
 * ties that name back to the descriptor, so the answer cannot describe a different object from the
 * one examined.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIOMediaProbe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationOSProbeEnvironment.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationSysfsAttributes.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

namespace {

// sysfs counts a block device's size in units of 512 bytes, whatever the logical block size of the
// device is.
constexpr std::int64_t ioMediaSectorBytes = 512;

// `path` (beginning "/") below `root`; "/" adds nothing.
std::string ioMediaBelowRoot(std::string_view root, std::string_view path) {
    return TrustedActivationOSProbeEnvironment::resolvedBelow(root, path);
}

// Owns the descriptor and closes it on every way out of identity(), including the throwing ones.
// Copying is deleted because two owners would close the same number twice. A negative value stands
// for a failed open and is not closed.
class IOMediaDescriptor {
public:
    explicit IOMediaDescriptor(int fd) noexcept : fd_(fd) {}
    IOMediaDescriptor(const IOMediaDescriptor&) = delete;
    IOMediaDescriptor& operator=(const IOMediaDescriptor&) = delete;
    ~IOMediaDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// This and the helpers below are marked noreturn because identity() dereferences its optionals
// right after the checks that call them; a helper that returned would let an empty optional be
// read.
[[noreturn]] void ioMediaAbsent() {
    throw TrustedActivationAdminError::poisoned("IOMedia identity is absent, writable, mismatched, or ambiguous");
}
[[noreturn]] void ioMediaLookupFailed() { throw TrustedActivationAdminError::commandFailed("IOMedia lookup failed"); }
[[noreturn]] void ioMediaBooleanAbsent() {
    throw TrustedActivationAdminError::poisoned("IOMedia boolean property is absent");
}
[[noreturn]] void ioMediaIntegerAbsent() {
    throw TrustedActivationAdminError::poisoned("IOMedia integer property is absent");
}
[[noreturn]] void ioMediaRegistryUnavailable() {
    throw TrustedActivationAdminError::commandFailed("IOMedia registry path is unavailable");
}
[[noreturn]] void ioMediaRegistryMalformed() {
    throw TrustedActivationAdminError::poisoned("IOMedia registry path is malformed");
}

int ioMediaLstat(const std::string& path, struct stat& status) { return ::lstat(path.c_str(), &status); }

}  // namespace

TrustedActivationIOMediaProbe::TrustedActivationIOMediaProbe() : TrustedActivationIOMediaProbe(Roots{}) {}

// An empty function means the real lstat. A replacement must keep lstat's contract, filling
// `status` on 0, since identity() reads the mode and device number from it.
TrustedActivationIOMediaProbe::TrustedActivationIOMediaProbe(Roots roots, NodeStatus nodeStatus)
    : roots_(std::move(roots)), nodeStatus_(nodeStatus ? std::move(nodeStatus) : NodeStatus(ioMediaLstat)) {}

TrustedActivationIOMediaProbe::Identity TrustedActivationIOMediaProbe::identity(const std::string& bsdWholeDisk,
                                                                                std::int64_t byteCount,
                                                                                const std::string& cartridgePath) const {
    // This must come first: the pattern guarantees the "/dev/" prefix that is cut off below, and
    // keeps slashes and ".." out of the paths built from the name.
    if (!TrustedActivationDevicePatterns::isWholeDisk(bsdWholeDisk) || byteCount < 1 ||
        !isCanonicalActivationPath(cartridgePath))
        throw TrustedActivationAdminError::poisoned("IOMedia probe input is malformed");

    // The node: "/dev/loopN" below the device root.
    const std::string deviceName = bsdWholeDisk.substr(std::string_view("/dev/").size());
    struct stat node {};
    if (nodeStatus_(ioMediaBelowRoot(roots_.devRoot, "/" + deviceName), node) != 0 || !S_ISBLK(node.st_mode))
        throw TrustedActivationAdminError::commandFailed("attached BSD device cannot be opened as a character device");
    const auto numbers = TrustedActivationIdentityDigests::deviceNumbers(node.st_rdev);

    // The kernel's object of that name, examined through one descriptor.
    const std::string entry = ioMediaBelowRoot(roots_.sysRoot, "/class/block/" + deviceName);
    // Class entries are symbolic links, so the open has to follow them and O_NOFOLLOW would fail
    // here. Holding the directory open keeps later reads on the same object even if the name is
    // pointed elsewhere.
    const IOMediaDescriptor object(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (object.get() < 0) {
        if (errno == ENOENT) ioMediaAbsent();
        ioMediaLookupFailed();
    }

    struct stat partition {};
    // Here success is the bad case, since only partitions have this attribute. errno is meaningful
    // in the next line just because the call failed, and anything but ENOENT leaves the question
    // open.
    if (::fstatat(object.get(), "partition", &partition, AT_SYMLINK_NOFOLLOW) == 0) ioMediaAbsent();
    if (errno != ENOENT) ioMediaLookupFailed();

    const auto readOnlyText = TrustedActivationSysfsAttributes::read(object.get(), "ro");
    if (!readOnlyText) ioMediaBooleanAbsent();
    // Two levels of failure are kept apart: an empty optional is text that is neither "0" nor "1",
    // while a contained false is a valid answer meaning writable.
    const auto readOnly = TrustedActivationSysfsAttributes::readOnly(*readOnlyText);
    if (!readOnly) ioMediaBooleanAbsent();
    if (!*readOnly) ioMediaAbsent();

    const auto sizeText = TrustedActivationSysfsAttributes::read(object.get(), "size");
    if (!sizeText) ioMediaIntegerAbsent();
    const auto sectors = TrustedActivationSysfsAttributes::sectorCount(*sizeText);
    if (!sectors) ioMediaIntegerAbsent();
    // 18014398509481983 sectors, the most whose byte count still fits a signed 64-bit integer. It
    // is tested before the multiplication, which could otherwise overflow; 2048 sectors then give
    // 1048576 bytes.
    constexpr auto largestSectorCount =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / ioMediaSectorBytes);
    if (*sectors > largestSectorCount || static_cast<std::int64_t>(*sectors) * ioMediaSectorBytes != byteCount)
        ioMediaAbsent();

    const auto deviceText = TrustedActivationSysfsAttributes::read(object.get(), "dev");
    if (!deviceText) ioMediaIntegerAbsent();
    const auto device = TrustedActivationSysfsAttributes::deviceNumbers(*deviceText);
    if (!device) ioMediaIntegerAbsent();
    // Ties the sysfs entry to the node: equal names alone would not show that both mean the same
    // device.
    if (*device != numbers) ioMediaAbsent();

    // The "loop" directory is there only while a file is attached, so a detached device fails at
    // this read.
    const auto backingText = TrustedActivationSysfsAttributes::read(object.get(), "loop/backing_file");
    if (!backingText) ioMediaAbsent();
    const auto backing = TrustedActivationSysfsAttributes::backingFile(*backingText);
    if (!backing || *backing != kernelPath(cartridgePath)) ioMediaAbsent();

    // The registry path must name the very object just examined.
    const ResolvedEntry resolved = resolve(entry);
    // The name was resolved a second time, after the attributes were read. Device and inode must
    // both agree, as an inode number is unique only within one file system.
    struct stat examined {};
    struct stat named {};
    if (::fstat(object.get(), &examined) != 0 || ::stat(resolved.realPath.c_str(), &named) != 0 ||
        examined.st_dev != named.st_dev || examined.st_ino != named.st_ino)
        ioMediaLookupFailed();

    return Identity{resolved.registryPath, numbers.major, numbers.minor};
}

std::string TrustedActivationIOMediaProbe::kernelPath(std::string_view writtenPath) const {
    return ioMediaBelowRoot(roots_.systemRoot, writtenPath);
}

std::string TrustedActivationIOMediaProbe::registryPath(const std::string& sysfsEntry) const {
    return resolve(sysfsEntry).registryPath;
}

TrustedActivationIOMediaProbe::ResolvedEntry TrustedActivationIOMediaProbe::resolve(
    const std::string& sysfsEntry) const {
    std::error_code error;
    // The root is made canonical as well; otherwise a link within it would make the prefix
    // comparison below fail for entries that do lie inside.
    const std::filesystem::path root = std::filesystem::canonical(roots_.sysRoot, error);
    if (error) ioMediaRegistryUnavailable();
    const std::filesystem::path real = std::filesystem::canonical(sysfsEntry, error);
    if (error) ioMediaRegistryUnavailable();

    const std::string rootText = root.string();
    const std::string realText = real.string();
    std::string below;
    // "/" already ends in the separator, so the test for a slash after the root would look at the
    // wrong character.
    if (rootText == "/") {
        below = realText;
    } else {
        // The slash test stops a mere text prefix from passing: with root "/tmp/s",
        // "/tmp/s2/devices" begins with the root but lies outside it. An entry equal to the root
        // is refused too.
        if (realText.size() <= rootText.size() || !realText.starts_with(rootText) || realText[rootText.size()] != '/')
            ioMediaRegistryMalformed();
        below = realText.substr(rootText.size());
    }
    // With root "/tmp/s", "/tmp/s/devices/virtual/block/loop7" becomes
    // "/sys/devices/virtual/block/loop7". The limits below apply to this rewritten text, not to
    // the real path.
    std::string registry = "/sys" + below;
    if (!registry.starts_with(registryPrefix) || registry.size() > maximumRegistryPathBytes ||
        !platform::unicode::isValidUtf8(registry))
        ioMediaRegistryMalformed();
    return ResolvedEntry{realText, std::move(registry)};
}

}  // namespace orvel::sync_model
