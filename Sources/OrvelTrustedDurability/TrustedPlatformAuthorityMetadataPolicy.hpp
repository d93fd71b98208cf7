#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_durability {

using Bytes = platform::crypto::Bytes;

// The extended-attribute policy of every protected file and directory: no
// attribute at all, or only the system's own label attribute with a value of
// at most 65536 bytes, unchanged across two reads. POSIX ACL attributes are
// not judged here (they are the ACL, which has its own check).
struct TrustedPlatformAuthorityMetadataPolicy {
    TrustedPlatformAuthorityMetadataPolicy() = delete;

    // The one tolerated attribute. On Linux the label the system attaches to
    // every file by itself is the security module's label.
    static constexpr std::string_view toleratedAttributeName = "security.selinux";
    static constexpr std::int64_t maximumProvenanceBytes = 65536;
    static constexpr std::int64_t maximumNameListBytes = 4096;

    using Shape = std::map<std::string, std::int64_t>;
    using Snapshot = std::map<std::string, Bytes>;
    using ReadNames = std::function<std::vector<std::string>(int)>;
    using ReadValue = std::function<Bytes(int, const std::string&, std::int64_t)>;

    // All throw PosixError: EIO for a refusal, the call's errno for a failing
    // call, EBADF for a negative descriptor.
    static void validateLeafExtendedAttributeShapes(const Shape& shape);
    static void validateLeafExtendedAttributeSnapshots(const Snapshot& first, const Snapshot& second);
    static void validateLeafDescriptor(int descriptor);
    static void validateLeafDescriptor(int descriptor, const ReadNames& readNames, const ReadValue& readValue);

    // The production readers.
    static std::vector<std::string> readNames(int descriptor);
    static Bytes readValue(int descriptor, const std::string& name, std::int64_t maximumBytes);
};

// The companion rule for permission bits.
struct TrustedAuthorityModePolicy {
    TrustedAuthorityModePolicy() = delete;
    static bool isExact(std::uint32_t stMode, std::uint16_t expectedPermissions) {
        return (stMode & 07777) == expectedPermissions;
    }
};

}  // namespace orvel::trusted_durability
