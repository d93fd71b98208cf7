#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

class TrustedActivationCommandExecuting;

// Which loop devices are attached to which image files, as `losetup` lists
// them: `/usr/sbin/losetup --list --json --output NAME,BACK-FILE`.
//
// The report is one JSON object whose "loopdevices" array holds one object
// per attached loop device, with its device node in "name" and its backing
// file in "back-file". Each entry becomes one attachment, in report order:
// the backing file, and the device when it is a whole loop device
// ("^/dev/loop[0-9]+$"); a partition such as "/dev/loop0p1", or a "name"
// that is absent or not a string, leaves the attachment without a whole disk.
//
// Refusals, all commandFailed (a JSON reader error is passed on unchanged):
// - the top level is not an object, or "loopdevices" is not an array of
//   objects of at most `maximumEntries`: "disk-image attachment inventory is malformed";
// - an entry whose "back-file" is absent, not a string or not a canonical
//   activation path: "disk-image attachment entry is malformed";
// - a "name" text longer than `maximumDeviceEntryBytes` UTF-8 bytes:
//   "disk-image device entry is oversized".
// One bad entry refuses the whole report.
struct TrustedActivationDiskImageInventory {
    struct Attachment {
        // The backing file, a canonical activation path, as the kernel names it.
        std::string imagePath;
        // Whole loop devices attached to that file ("/dev/loop" and digits).
        std::set<std::string> wholeDisks;

        friend bool operator==(const Attachment&, const Attachment&) = default;
    };

    static constexpr std::string_view toolPath = "/usr/sbin/losetup";
    static const std::vector<std::string>& toolArguments();

    static constexpr std::size_t maximumEntries = 128;
    static constexpr std::size_t maximumDeviceEntryBytes = 128;

    std::vector<Attachment> attachments;

    // Runs the tool through `commands` and parses its standard output. An
    // error of the executor reaches the caller unchanged; a run that did not
    // exit normally with status 0 fails with commandFailed "disk-image
    // attachment inventory failed". Standard error is not looked at.
    static TrustedActivationDiskImageInventory diskImageInventory(const TrustedActivationCommandExecuting& commands);

    static TrustedActivationDiskImageInventory parse(const std::vector<std::uint8_t>& standardOutput);

    // Whether some attachment has exactly this image path and lists this whole disk.
    bool contains(std::string_view imagePath, const std::string& wholeDisk) const;
    // The whole disks of all attachments.
    std::set<std::string> allWholeDisks() const;

    friend bool operator==(const TrustedActivationDiskImageInventory&,
                           const TrustedActivationDiskImageInventory&) = default;
};

}  // namespace orvel::sync_model
