#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableDecoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTable.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

[[noreturn]] void malformedMountTable() {
    throw TrustedActivationAdminError::poisoned("mount table string is malformed");
}

// The byte an escape at `field[i]` (a backslash) stands for, or -1.
int escapedByte(std::string_view field, std::size_t i) {
    const std::string_view escape = field.substr(i, 4);
    if (escape == "\\040") return ' ';
    if (escape == "\\011") return '\t';
    if (escape == "\\012") return '\n';
    if (escape == "\\134") return '\\';
    return -1;
}

// Checks every backslash of `field` begins one of the four escapes; returns
// whether there is any.
bool checkEscapes(std::string_view field) {
    bool any = false;
    for (std::size_t i = field.find('\\'); i != std::string_view::npos; i = field.find('\\', i + 4)) {
        if (escapedByte(field, i) < 0) malformedMountTable();
        any = true;
    }
    return any;
}

// Checks every backslash of `field` begins an escape of three octal digits.
// File systems write their own options with the kernel's octal escaping,
// which covers more bytes than the four of the texts (",", "=", ":"); the
// options are only looked through for words, never decoded.
void checkOctalEscapes(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = field.find('\\'); i != std::string_view::npos; i = field.find('\\', i + 4)) {
        if (field.size() - i < 4 || !octal(field[i + 1]) || !octal(field[i + 2]) || !octal(field[i + 3]))
            malformedMountTable();
    }
}

// A decimal number of at most nine digits (so it fits a signed 32-bit value).
std::int32_t mountTableNumber(std::string_view text) {
    if (text.empty() || text.size() > 9) malformedMountTable();
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') malformedMountTable();
        value = value * 10 + (c - '0');
    }
    return value;
}

struct MountTableOptionFlag {
    std::string_view word;
    std::uint64_t flag;
};

// What statvfs reports for a mount's own flags...
constexpr std::array<MountTableOptionFlag, 8> mountOptionFlags{{
    {"ro", TrustedActivationMountTable::readOnlyFlag},
    {"nosuid", TrustedActivationMountTable::noSetUIDFlag},
    {"nodev", TrustedActivationMountTable::noDevicesFlag},
    {"noexec", TrustedActivationMountTable::noExecFlag},
    {"noatime", TrustedActivationMountTable::noAccessTimeFlag},
    {"nodiratime", TrustedActivationMountTable::noDirectoryAccessTimeFlag},
    {"relatime", TrustedActivationMountTable::relativeAccessTimeFlag},
    {"nosymfollow", TrustedActivationMountTable::noSymlinkFollowFlag},
}};
// ...and for its file system's.
constexpr std::array<MountTableOptionFlag, 3> superOptionFlags{{
    {"ro", TrustedActivationMountTable::readOnlyFlag},
    {"sync", TrustedActivationMountTable::synchronousFlag},
    {"mand", TrustedActivationMountTable::mandatoryLockFlag},
}};

template <std::size_t N>
std::uint64_t optionFlags(std::string_view options, const std::array<MountTableOptionFlag, N>& table) {
    std::uint64_t flags = 0;
    while (true) {
        const std::size_t comma = options.find(',');
        const std::string_view word = options.substr(0, comma);
        for (const MountTableOptionFlag& entry : table)
            if (word == entry.word) flags |= entry.flag;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return flags;
}

// Splits off the next space-separated field; an empty field is refused.
std::string_view nextField(std::string_view& line) {
    const std::size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    if (field.empty()) malformedMountTable();
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    return field;
}

}  // namespace

std::string TrustedActivationMountTableDecoding::mountTableString(std::string_view field) {
    if (field.empty()) malformedMountTable();
    std::string text;
    if (!checkEscapes(field)) {
        text.assign(field);
    } else {
        text.reserve(field.size());
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\') {
                text.push_back(static_cast<char>(escapedByte(field, i)));
                i += 3;
            } else {
                text.push_back(field[i]);
            }
        }
    }
    if (text.size() > maximumTextBytes || text.find('\0') != std::string::npos ||
        !platform::unicode::isValidUtf8(text))
        malformedMountTable();
    return text;
}

std::string TrustedActivationMountTableDecoding::mountTableTypeName(std::string_view field) {
    std::string type = mountTableString(field);
    for (const std::string_view prefix : {std::string_view("fuse."), std::string_view("fuseblk.")}) {
        if (type.size() > prefix.size() && std::string_view(type).starts_with(prefix)) {
            type.erase(0, prefix.size());
            break;
        }
    }
    return type;
}

TrustedActivationMountSnapshot TrustedActivationMountTableDecoding::decodeLine(std::string_view line) {
    mountTableNumber(nextField(line));  // mount ID
    mountTableNumber(nextField(line));  // parent ID
    const std::string_view device = nextField(line);
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos) malformedMountTable();
    const std::int32_t deviceMajor = mountTableNumber(device.substr(0, colon));
    const std::int32_t deviceMinor = mountTableNumber(device.substr(colon + 1));
    checkEscapes(nextField(line));  // root within the file system
    std::string mountPoint = mountTableString(nextField(line));
    const std::string_view mountOptions = nextField(line);
    checkEscapes(mountOptions);
    std::uint64_t flags = optionFlags(mountOptions, mountOptionFlags);
    // Optional fields up to the separator.
    while (true) {
        const std::string_view field = nextField(line);
        if (field == "-") break;
        checkEscapes(field);
    }
    std::string type = mountTableTypeName(nextField(line));
    std::string source = mountTableString(nextField(line));
    const std::size_t superOptionsEnd = line.find(' ');
    if (superOptionsEnd != std::string_view::npos || line.empty()) malformedMountTable();
    checkOctalEscapes(line);
    flags |= optionFlags(line, superOptionFlags);
    return TrustedActivationMountSnapshot{std::move(mountPoint), std::move(source), std::move(type), flags,
                                          deviceMajor, deviceMinor};
}

std::vector<TrustedActivationMountSnapshot> TrustedActivationMountTableDecoding::decodeTable(
    std::string_view table) {
    const auto entries = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n'));
    if (entries > maximumEntries)
        throw TrustedActivationAdminError::commandFailed("mount table inventory reached its bounded capacity");
    if (!table.empty() && table.back() != '\n') malformedMountTable();
    std::vector<TrustedActivationMountSnapshot> snapshots;
    snapshots.reserve(entries);
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        snapshots.push_back(decodeLine(table.substr(0, end)));
        table.remove_prefix(end + 1);
    }
    return snapshots;
}

}  // namespace orvel::sync_model
