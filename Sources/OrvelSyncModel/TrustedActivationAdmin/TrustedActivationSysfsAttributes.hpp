#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"

namespace orvel::sync_model {

// The block-device attributes the kernel publishes in sysfs, read and parsed
// exactly as the kernel writes them: one value and one line feed. A text in
// any other form parses as nothing; the caller decides what that means.
struct TrustedActivationSysfsAttributes {
    TrustedActivationSysfsAttributes() = delete;

    // sysfs serves an attribute as at most one page.
    static constexpr std::size_t maximumAttributeBytes = 4096;

    // "ro": "0\n" (writable) or "1\n" (read-only).
    static std::optional<bool> readOnly(std::string_view text) noexcept;
    // "size": the size in 512-byte sectors, decimal digits without a leading
    // zero (a lone "0" aside), at most 2^64 - 1.
    static std::optional<std::uint64_t> sectorCount(std::string_view text) noexcept;
    // "dev": major ":" minor, both decimal as above and at most 2^32 - 1.
    static std::optional<TrustedActivationIdentityDigests::DeviceNumbers> deviceNumbers(std::string_view text) noexcept;
    // "loop/backing_file": the backing file's absolute path and one line
    // feed, the path without a NUL byte. A file that was deleted while
    // attached reads with " (deleted)" after its path, and is returned so.
    static std::optional<std::string> backingFile(std::string_view text);

    // Reads the attribute `relativePath` ("size", "loop/backing_file") below
    // the open sysfs directory `directory`, following no link on the way.
    // Nothing when it or a directory on the way is absent. A link, a file
    // that is not a regular file, one longer than `maximumAttributeBytes`, or
    // a non-directory on the way reads as an empty text, which no parser
    // above accepts. Any other failure throws
    // TrustedActivationAdminError commandFailed "IOMedia lookup failed".
    static std::optional<std::string> read(int directory, std::string_view relativePath);
};

}  // namespace orvel::sync_model
