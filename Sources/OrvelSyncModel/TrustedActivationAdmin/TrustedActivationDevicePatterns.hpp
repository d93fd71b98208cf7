#pragma once

#include <string_view>

namespace orvel::sync_model {

// The device names the activation administrator acts on, in one place. The
// cartridge image is attached read-only as a loop device, so a whole disk is
// "/dev/loop" followed by one or more ASCII digits, and nothing else: the
// whole value must match, with no trailing line feed.
struct TrustedActivationDevicePatterns {
    TrustedActivationDevicePatterns() = delete;

    static constexpr std::string_view wholeDiskPrefix = "/dev/loop";
    // The pattern as the records and their error texts state it.
    static constexpr std::string_view wholeDiskPattern = "^/dev/loop[0-9]+$";

    static constexpr bool isWholeDisk(std::string_view path) noexcept {
        if (!path.starts_with(wholeDiskPrefix)) return false;
        const std::string_view digits = path.substr(wholeDiskPrefix.size());
        if (digits.empty()) return false;
        for (const char c : digits)
            if (c < '0' || c > '9') return false;
        return true;
    }
};

}  // namespace orvel::sync_model
