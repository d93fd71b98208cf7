#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The three identities the activation administrator records for its cartridge:
// the backing image file, the whole disk it is attached as, and the file
// system mounted from that disk. Each digest is the SHA-256 (lowercase hex) of
// the canonical JSON text of one object whose "policy" member names its form;
// nothing else enters the hash.
struct TrustedActivationIdentityDigests {
    TrustedActivationIdentityDigests() = delete;

    static constexpr std::string_view backingPolicy = "backing-dev-inode-size-v1";
    static constexpr std::string_view devicePolicy = "iomedia-path+bsd-major-minor+backing-dev-inode-v1";
    static constexpr std::string_view mountPolicy = "statfs-fsid+source+flags+device-v1";

    // Device and inode as decimal texts, byte count and block size as numbers.
    static std::string backing(std::uint64_t backingDevice, std::uint64_t backingInode, std::int64_t byteCount,
                               std::int64_t blockSize);
    // Every member a text.
    static std::string device(std::string_view ioMediaPath, std::uint32_t bsdMajor, std::uint32_t bsdMinor,
                              std::uint64_t backingDevice, std::uint64_t backingInode);
    // Every member a text; a negative fsid word keeps its minus sign.
    static std::string mount(std::string_view mountPoint, std::string_view source, std::string_view fileSystemType,
                             std::uint64_t flags, std::int32_t fsid0, std::int32_t fsid1,
                             std::string_view deviceIdentityDigest);

    // The major and minor numbers of a device number, as major() and minor()
    // split it.
    struct DeviceNumbers {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        friend bool operator==(const DeviceNumbers&, const DeviceNumbers&) = default;
    };
    static DeviceNumbers deviceNumbers(dev_t device) noexcept;
};

}  // namespace orvel::sync_model
