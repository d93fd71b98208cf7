#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::test_support {

// The app groups of a staged test bundle (the team, main and control groups
// scripts/run names by default) and where their containers lie below a home
// folder. The tray application and the drive extension reach the worker at
// "s" in the control group's container, where the socket bridge listens.
struct AppGroupTestHome {
    static constexpr std::string_view teamID = "5RVD8K2LQT";
    static constexpr std::string_view mainGroup = "5RVD8K2LQT.com.vorne.orvel";
    static constexpr std::string_view controlGroup = "5RVD8K2LQT.com.vorne.orvel.control3";

    // "<home>/Library/Group Containers/<group>" (not made).
    static std::filesystem::path container(const std::filesystem::path& home, std::string_view group);
    static std::filesystem::path controlContainer(const std::filesystem::path& home);
    static std::filesystem::path documentContainer(const std::filesystem::path& home);
    // "<control container>/s".
    static std::filesystem::path controlSocket(const std::filesystem::path& home);

    // Makes the group's container as the system does (mode 0700, the missing
    // folders above it below the home 0700 too) and answers it. Throws
    // std::runtime_error when it cannot be made.
    static std::filesystem::path makeContainer(const std::filesystem::path& home, std::string_view group);

    // Writes "Info.json" and "Entitlements.json" into `folder` (which must
    // exist) as scripts/run writes them beside the bundle's helpers: both
    // groups named, display name "Quillbank". Throws std::runtime_error.
    static void writeHelperBundleFiles(const std::filesystem::path& folder);
};

// The build folder of this checkout's test binaries: $ORVEL_BINARY_DIR when
// set (CTest sets it), else three folders above the running test executable
// (build/<preset>/Tests/<Suite>/<executable>).
std::filesystem::path testBuildFolder();

}  // namespace orvel::test_support
