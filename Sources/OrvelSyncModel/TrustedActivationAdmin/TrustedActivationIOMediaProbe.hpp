#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// Which kernel block device stands behind an attached whole loop device, read
// from sysfs: the device's class entry "class/block/loopN" must be a whole
// disk (no "partition" attribute), read-only ("ro" 1), of the admitted size
// ("size" in 512-byte sectors), with the device number of the node ("dev"),
// and backed by the cartridge file ("loop/backing_file"). Its registry path
// is the real path of the class entry, written below "/sys" whatever sysfs
// root the probe was given, so it always begins "/sys/devices/".
//
// The node must be a block special file: a loop device has no character
// twin on Linux.
//
// Failures, TrustedActivationAdminError:
// - poisoned "IOMedia probe input is malformed": the device is not
//   "^/dev/loop[0-9]+$", the byte count is below 1, or the cartridge path is
//   not a canonical activation path; nothing is looked at;
// - commandFailed "attached BSD device cannot be opened as a character
//   device": the node is missing or not a block special file;
// - commandFailed "IOMedia lookup failed": sysfs cannot be read, or the class
//   entry changed while it was examined;
// - poisoned "IOMedia boolean property is absent": "ro" missing or not "0"/"1";
// - poisoned "IOMedia integer property is absent": "size" or "dev" missing or
//   not in the kernel's form;
// - poisoned "IOMedia identity is absent, writable, mismatched, or
//   ambiguous": no class entry, a partition, a writable device, another
//   size, another device number, another or no backing file;
// - registryPath's failures.
class TrustedActivationIOMediaProbe {
public:
    struct Identity {
        // The class entry's real path below "/sys", beginning "/sys/devices/".
        std::string registryPath;
        // major() and minor() of the node's device number.
        std::uint32_t major = 0;
        std::uint32_t minor = 0;

        friend bool operator==(const Identity&, const Identity&) = default;
    };

    struct Roots {
        // Where written paths such as the cartridge path lie, as the kernel
        // names them (a real path, no link on the way).
        std::string systemRoot = "/";
        std::string sysRoot = "/sys";
        std::string devRoot = "/dev";
    };

    // lstat(2) of a device node; 0 or -1 with errno set.
    using NodeStatus = std::function<int(const std::string& path, struct stat& status)>;

    static constexpr std::string_view registryPrefix = "/sys/devices/";
    static constexpr std::size_t maximumRegistryPathBytes = 4096;

    // The production roots and lstat(2).
    TrustedActivationIOMediaProbe();
    explicit TrustedActivationIOMediaProbe(Roots roots, NodeStatus nodeStatus = {});

    const Roots& roots() const noexcept { return roots_; }

    // `cartridgePath` is the cartridge as written ("/Library/..."), resolved
    // below the system root before it is compared with the backing file.
    Identity identity(const std::string& bsdWholeDisk, std::int64_t byteCount, const std::string& cartridgePath) const;

    // How the kernel names a file written as `writtenPath` (such as the
    // cartridge): the path below the system root. losetup's listing and
    // "loop/backing_file" show this path, not the written one.
    std::string kernelPath(std::string_view writtenPath) const;

    // The registry path of a sysfs entry given below the sysfs root (such as
    // "<sysRoot>/class/block/loop7"). commandFailed "IOMedia registry path is
    // unavailable" when its real path cannot be found; poisoned "IOMedia
    // registry path is malformed" when it lies outside the sysfs root, does
    // not begin "/sys/devices/", is longer than 4096 bytes or is not UTF-8.
    std::string registryPath(const std::string& sysfsEntry) const;

private:
    struct ResolvedEntry {
        std::string realPath;
        std::string registryPath;
    };
    ResolvedEntry resolve(const std::string& sysfsEntry) const;

    Roots roots_;
    NodeStatus nodeStatus_;
};

}  // namespace orvel::sync_model
