// Feeds arbitrary bytes to the mount-table decoder of the activation
// administrator: a leading 'T' decodes the rest as a whole table, anything
// else decodes the input as one line. A refused line is poisoned "mount table
// string is malformed" (a table may also be over its entry bound). A decoded
// line has non-empty texts of at most 4096 bytes without a zero byte,
// non-negative device numbers and only known flag bits, and writing it back
// in the kernel's escaping decodes to the same snapshot.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTable.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableDecoding.hpp"

namespace {

using orvel::sync_model::TrustedActivationAdminError;
using orvel::sync_model::TrustedActivationMountSnapshot;
using orvel::sync_model::TrustedActivationMountTable;
using orvel::sync_model::TrustedActivationMountTableDecoding;

[[noreturn]] void mountInfoFinding(const char* what) {
    std::fprintf(stderr, "fuzz_trusted_activation_mount_info: %s\n", what);
    std::abort();
}

std::string mountInfoEscaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == ' ') escaped += "\\040";
        else if (c == '\t') escaped += "\\011";
        else if (c == '\n') escaped += "\\012";
        else if (c == '\\') escaped += "\\134";
        else escaped += c;
    }
    return escaped;
}

std::string mountInfoLine(const TrustedActivationMountSnapshot& s) {
    using Table = TrustedActivationMountTable;
    std::string mountOptions = (s.flags & Table::readOnlyFlag) ? "ro" : "rw";
    const std::pair<std::uint64_t, const char*> words[] = {
        {Table::noSetUIDFlag, "nosuid"},        {Table::noDevicesFlag, "nodev"},
        {Table::noExecFlag, "noexec"},          {Table::noAccessTimeFlag, "noatime"},
        {Table::noDirectoryAccessTimeFlag, "nodiratime"}, {Table::relativeAccessTimeFlag, "relatime"},
        {Table::noSymlinkFollowFlag, "nosymfollow"}};
    for (const auto& [flag, word] : words)
        if (s.flags & flag) mountOptions += std::string(",") + word;
    std::string superOptions = "rw";
    if (s.flags & Table::synchronousFlag) superOptions += ",sync";
    if (s.flags & Table::mandatoryLockFlag) superOptions += ",mand";
    // A type that itself begins like a FUSE type is written with a FUSE
    // prefix, so that reading strips exactly that prefix.
    const std::string_view type = s.fileSystemType;
    const bool prefixed = type.starts_with("fuse.") || type.starts_with("fuseblk.");
    return "1 0 " + std::to_string(s.fsid0) + ":" + std::to_string(s.fsid1) + " / " +
           mountInfoEscaped(s.mountPoint) + " " + mountOptions + " shared:1 - " + (prefixed ? "fuse." : "") +
           mountInfoEscaped(type) + " " + mountInfoEscaped(s.source) + " " + superOptions;
}

void checkMountInfoText(const std::string& text) {
    if (text.empty() || text.size() > TrustedActivationMountTableDecoding::maximumTextBytes ||
        text.find('\0') != std::string::npos)
        mountInfoFinding("accepted a text out of bounds");
}

void checkMountInfoSnapshot(const TrustedActivationMountSnapshot& snapshot) {
    checkMountInfoText(snapshot.mountPoint);
    checkMountInfoText(snapshot.source);
    checkMountInfoText(snapshot.fileSystemType);
    if (snapshot.fsid0 < 0 || snapshot.fsid1 < 0) mountInfoFinding("negative device number");
    if ((snapshot.flags & ~std::uint64_t{0x3c5f}) != 0) mountInfoFinding("unknown flag bits");
    const std::string_view type = snapshot.fileSystemType;
    if ((type.starts_with("fuse.") || type.starts_with("fuseblk.")) &&
        type.size() + 5 > TrustedActivationMountTableDecoding::maximumTextBytes)
        return;  // its prefixed form would be over the bound
    TrustedActivationMountSnapshot again;
    try {
        again = TrustedActivationMountTableDecoding::decodeLine(mountInfoLine(snapshot));
    } catch (const TrustedActivationAdminError&) {
        mountInfoFinding("the written-back line is refused");
    }
    if (!(again == snapshot)) mountInfoFinding("the written-back line decodes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool table = input.starts_with('T');
    if (table) input.remove_prefix(1);
    try {
        if (table) {
            for (const TrustedActivationMountSnapshot& snapshot : TrustedActivationMountTableDecoding::decodeTable(input))
                checkMountInfoSnapshot(snapshot);
        } else {
            checkMountInfoSnapshot(TrustedActivationMountTableDecoding::decodeLine(input));
        }
    } catch (const TrustedActivationAdminError& error) {
        const bool malformed = error.errorCase() == TrustedActivationAdminError::Case::poisoned &&
                               error.text() == "mount table string is malformed";
        const bool full = table && error.errorCase() == TrustedActivationAdminError::Case::commandFailed &&
                          error.text() == "mount table inventory reached its bounded capacity";
        if (!malformed && !full) mountInfoFinding("refused with another case or text");
    }
    return 0;
}
