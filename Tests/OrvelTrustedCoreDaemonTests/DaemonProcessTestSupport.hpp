#pragma once

// Fixtures of the suites that run the daemon's executables as children: a
// run with its standard output and error captured, optionally as another
// user or under another umask, every wait bounded (the shared
// runChildProcess); and a snapshot of a tree (every entry's path, type, mode,
// owner and size) to prove a run created nothing.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "TestSupport/BoundedChildProcess.hpp"

namespace orvel::orvel_trusted_core::daemon_process_test_support {

namespace fs = std::filesystem;

// A run to its end with its output captured (TestSupport/BoundedChildProcess.hpp).
using DaemonRun = test_support::ChildProcessRun;
using DaemonLaunch = test_support::ChildProcessLaunch;
inline constexpr std::chrono::seconds kDaemonRunLimit = test_support::kChildProcessWaitLimit;

inline DaemonRun runDaemon(const DaemonLaunch& launch) { return test_support::runChildProcess(launch); }

// Every entry below `root` (and `root` itself), or an empty map when it does
// not exist.
inline std::map<std::string, std::string> treeSnapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    const auto describe = [](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return std::string("gone");
        return std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) +
               " " + (S_ISDIR(info.st_mode) ? std::string("-") : std::to_string(info.st_size));
    };
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) return entries;
    entries[root.string()] = describe(root);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        entries[it->path().string()] = describe(it->path());
    }
    return entries;
}

}  // namespace orvel::orvel_trusted_core::daemon_process_test_support
