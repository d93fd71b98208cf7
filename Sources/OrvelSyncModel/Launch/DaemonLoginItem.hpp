#pragma once

#include <filesystem>
#include <string_view>

namespace orvel::sync_model {

// The worker daemon's per-user launch agent: its label and where its property
// list lies under a home folder. The bridge and worker agents are named after
// the label.
struct DaemonLoginItem {
    DaemonLoginItem() = delete;

    static constexpr std::string_view label = "com.vorne.orvel.daemon";
    static constexpr std::string_view plistRelativePath = "Library/LaunchAgents/com.vorne.orvel.daemon.plist";

    // "Library/LaunchAgents/com.vorne.orvel.daemon.plist" below `home` (the
    // caller's home root, SystemRoots::home()). A path join only: nothing is
    // read or created.
    static std::filesystem::path plistURL(const std::filesystem::path& home);
};

}  // namespace orvel::sync_model
