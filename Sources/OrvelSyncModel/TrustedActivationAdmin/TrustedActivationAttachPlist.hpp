#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel::sync_model {

// The attach report of the cartridge image: the standard output of
// `losetup --find --show --read-only <image>`, which names the loop device it
// attached. The report must be exactly one line "/dev/loopN" ended by one line
// feed, at most `maximumReportLineBytes` bytes before the line feed.
//
// Refusals, all commandFailed:
// - longer than the bound, not ended by a line feed: "hdiutil attach returned malformed plist";
// - no line, or more than one: "hdiutil attach returned auxiliary or partition entities";
// - a line that is not a whole loop device (a partition "/dev/loop0p1", another
//   device, a carriage return, spaces): "hdiutil attach entity is not an unmounted whole disk".
struct TrustedActivationAttachPlist {
    TrustedActivationAttachPlist() = delete;

    static constexpr std::size_t maximumReportLineBytes = 128;

    static std::string wholeDisk(const std::vector<std::uint8_t>& standardOutput);
};

}  // namespace orvel::sync_model
