#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvel::sync_model {

// Reads a small public trust file that only its owner can have written. The
// path is kept as written and resolved under the system root; the walk opens
// one component at a time relative to the verified parent, never following a
// link, and checks the admitted root and every ancestor (a directory of the
// required owner, neither group- nor other-writable, no POSIX ACL) and the
// file (a regular file of the required owner, one link, mode exactly 0644, no
// ACL, 1 to maximumBytes bytes). The file is read through its descriptor and
// checked again after the read. The group is not examined.
//
// On Linux a directory satisfies the "at least two links" rule by being a
// directory: btrfs and overlayfs report one link for directories. A POSIX ACL
// is the "system.posix_acl_access" or "system.posix_acl_default" attribute;
// ENODATA or ENOTSUP means none.
//
// Refusals are poisoned, except a read that fails or ends early
// ("activation trust file changed during read") and a file that changed
// under the read ("activation trust file changed during descriptor read"),
// which are commandFailed. Every descriptor is closed on every path.
struct TrustedActivationTrustFileReader {
    TrustedActivationTrustFileReader() = delete;

    static constexpr std::int64_t maximumTrustFileBytes = 1048576;

    // readPublicTrustFile with the admitted root "/" and, in production, owner 0.
    static std::vector<std::uint8_t> readRootOwnedPublic(const std::string& path, std::int64_t maximumBytes,
                                                         const std::filesystem::path& systemRoot = "/",
                                                         uid_t requiredOwnerUID = 0);

    // `betweenObservations`, when set, runs once the file was opened and found
    // exact and before it is read (tests change the file there).
    static std::vector<std::uint8_t> readPublicTrustFile(const std::string& path, const std::string& root,
                                                         uid_t owner, std::int64_t maximumBytes,
                                                         const std::filesystem::path& systemRoot = "/",
                                                         const std::function<void()>& betweenObservations = {});
};

}  // namespace orvel::sync_model
