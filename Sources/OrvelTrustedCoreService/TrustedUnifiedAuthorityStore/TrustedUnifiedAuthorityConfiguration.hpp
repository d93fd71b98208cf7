#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/System/HostPlatformVersion.hpp"

namespace orvel::trusted_core_service {

// The one value record a unified authority store is built from. The
// memberwise form stores its arguments unchanged and checks nothing; the
// store checks them when it is constructed, before it touches the disk.
struct TrustedUnifiedAuthorityConfiguration {
    std::filesystem::path rootURL;      // holds "HEAD", "authority.lock" and "journal"
    std::uint32_t expectedOwnerID = 0;  // owner of every store directory and file
    bool createIfMissing = false;
    bool requireProductionRoot = false;
    std::int64_t checkpointInterval = 128;
    std::int64_t replayRetentionMilliseconds = 604800000;
    std::string mountAdapterCodeIdentity;
    platform::system::OperatingSystemVersion hostOperatingSystemVersion;
    std::optional<std::filesystem::path> legacyLifecycleRoot;
    std::optional<std::filesystem::path> legacyViewRoot;
    // What "/" of the production chain stands for: with
    // `requireProductionRoot`, `rootURL` is the logical production path and
    // its chain is opened from here.
    std::filesystem::path systemRoot = "/";

    // The daemon's configuration: the v2 production root owned by root,
    // created when missing, checkpoints every 128 sequences, seven days of
    // replay retention, both first-generation roots (below `systemRoot`, as
    // the paths they are found at). Never throws.
    static TrustedUnifiedAuthorityConfiguration production(
        std::string mountAdapterCodeIdentity, platform::system::OperatingSystemVersion hostOperatingSystemVersion,
        const std::filesystem::path& systemRoot = "/");

    friend bool operator==(const TrustedUnifiedAuthorityConfiguration&,
                           const TrustedUnifiedAuthorityConfiguration&) = default;
};

}  // namespace orvel::trusted_core_service
