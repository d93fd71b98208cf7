#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountSnapshot.hpp"

namespace orvel::sync_model {

// Reads the lines of /proc/self/mountinfo:
//
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//
// mount ID, parent ID, major:minor, root, mount point, mount options, any
// optional fields, "-", file-system type, source and super options, each
// separated by one space. The kernel writes space, tab, line feed and
// backslash as "\040", "\011", "\012" and "\134"; a backslash that begins
// anything else is refused, except in the super options, where a file
// system may escape further bytes the same way (any backslash and three
// octal digits is taken there, and only the words "ro", "sync" and "mand"
// are read). Every refusal is poisoned "mount table string is malformed".
struct TrustedActivationMountTableDecoding {
    TrustedActivationMountTableDecoding() = delete;

    // Bounds of one inventory: entries (lines) and bytes of the table.
    static constexpr std::size_t maximumEntries = 4096;
    static constexpr std::size_t maximumBytes = 8'880'128;
    // Bound of one decoded text.
    static constexpr std::size_t maximumTextBytes = 4096;

    // One text field (mount point, source): the escapes decoded; refused when
    // empty, holding a zero byte, not UTF-8 or longer than 4096 bytes.
    static std::string mountTableString(std::string_view field);
    // The type field read as mountTableString; a FUSE type "fuse.<subtype>"
    // or "fuseblk.<subtype>" reads as its subtype.
    static std::string mountTableTypeName(std::string_view field);
    // One line, without its line feed.
    static TrustedActivationMountSnapshot decodeLine(std::string_view line);
    // A whole table: every line ends in a line feed, in the table's order.
    // More than `maximumEntries` lines fail with commandFailed "mount table
    // inventory reached its bounded capacity".
    static std::vector<TrustedActivationMountSnapshot> decodeTable(std::string_view table);
};

}  // namespace orvel::sync_model
