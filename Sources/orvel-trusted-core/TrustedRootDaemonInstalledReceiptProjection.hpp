#pragma once

#include <string>

namespace orvel::orvel_trusted_core {

// What an accepted installed-state receipt tells the daemon about its own
// build: the installed build number as decimal text (non-zero, no leading
// zeros), and the signing identifier and 40-digit code-directory hash the
// installer recorded for the daemon's executable.
struct TrustedRootDaemonInstalledReceiptProjection {
    std::string build;
    std::string helperIdentifier;
    std::string helperCodeDirectoryHash;

    friend bool operator==(const TrustedRootDaemonInstalledReceiptProjection&,
                           const TrustedRootDaemonInstalledReceiptProjection&) = default;
};

}  // namespace orvel::orvel_trusted_core
