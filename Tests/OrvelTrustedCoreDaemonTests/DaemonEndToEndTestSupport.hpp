#pragma once

// Fixtures of the end-to-end suite: a process kept running in the background
// with its standard error (or output) read into a buffer, every wait bounded
// (the shared BackgroundChildProcess); a wait for a folder to gain entries
// (inotify, no polling clock); and a run of the whole test inside a user
// namespace when the suite is not root.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "TestSupport/BoundedChildProcess.hpp"

namespace orvel::orvel_trusted_core::daemon_end_to_end_test_support {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kWaitLimit = test_support::kChildProcessWaitLimit;

// A child kept running with one of its output streams read into a buffer
// (TestSupport/BoundedChildProcess.hpp).
using BackgroundProcess = test_support::BackgroundChildProcess;

inline std::size_t entryCount(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Waits until `folder` holds more than `count` entries, woken by the folder's
// own changes; false when the limit passes first.
inline bool waitForMoreEntries(const fs::path& folder, std::size_t count) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    const bool added = ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    bool grown = false;
    while (added && !(grown = entryCount(folder) > count)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{watch, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    ::close(watch);
    return grown;
}

// The suite's tests need root: as root they run here; otherwise each one runs
// again as root of a new user namespace ("unshare -r"), and its outcome is
// that run's. True when the test must not go on here: it ran elsewhere, or
// `skipReason` says why it cannot run at all.
inline constexpr const char* kInUserNamespace = "ORVEL_DAEMON_END_TO_END_IN_USER_NAMESPACE";
inline bool runElsewhere(std::string& skipReason) {
    if (::geteuid() == 0) return false;
    if (std::getenv(kInUserNamespace) != nullptr) {
        ADD_FAILURE() << "inside the user namespace the test is still not root";
        return true;
    }
    if (std::system("unshare -r true >/dev/null 2>&1") != 0) {
        skipReason = "needs root: not root, and no user namespace could be entered (unshare -r)";
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        ADD_FAILURE() << "cannot find this test's executable to run it again: " << error.message();
        return true;
    }
    const std::string command = std::string(kInUserNamespace) + "=1 unshare -r '" + self.string() +
                                "' --gtest_filter='" + filter + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the run as root of a user namespace failed: " << command;
    return true;
}

// At the top of each test of the suite.
#define ORVEL_DAEMON_END_TO_END_AS_ROOT()                                                              \
    do {                                                                                               \
        std::string orvelSkipReason;                                                                   \
        if (::orvel::orvel_trusted_core::daemon_end_to_end_test_support::runElsewhere(orvelSkipReason)) { \
            if (!orvelSkipReason.empty()) GTEST_SKIP() << orvelSkipReason;                             \
            return;                                                                                    \
        }                                                                                              \
    } while (false)

}  // namespace orvel::orvel_trusted_core::daemon_end_to_end_test_support
