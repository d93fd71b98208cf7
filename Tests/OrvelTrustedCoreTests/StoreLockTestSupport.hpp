#pragma once

// Helper processes that hold a store lock file, and a probe that tells when
// some process waits for one, so that lock ordering is shown by events, not
// by time.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::trusted_core::testing {

// Arguments: lock file, "shared" or "exclusive", and optionally a file the
// holder creates after it is released and before it unlocks. The holder
// reports ready once it holds the lock and keeps it until released.
inline const test_support::ForkedChild::RegisterRole storeLockHolderRole(
    "trustedStoreLockHolder", [](const test_support::ForkedChild::Channel& channel,
                                 const std::vector<std::string>& arguments) {
        TrustedStoreDisk::withFileLock(arguments.at(0), arguments.at(1) == "exclusive", [&] {
            channel.ready();
            channel.awaitRelease();
            if (arguments.size() > 2) {
                std::ofstream(arguments[2]) << "released";
            }
        });
        return 0;
    });

// Arguments: lock file, "shared" or "exclusive", then files that must all
// exist once the lock is held: exit 0 when they do, 1 when one is missing.
inline const test_support::ForkedChild::RegisterRole storeLockCheckerRole(
    "trustedStoreLockChecker",
    [](const test_support::ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        return TrustedStoreDisk::withFileLock(arguments.at(0), arguments.at(1) == "exclusive", [&] {
            for (std::size_t i = 2; i < arguments.size(); ++i) {
                if (!std::filesystem::exists(arguments[i])) return 1;
            }
            return 0;
        });
    });

// True while some process is blocked in flock on the file with this inode
// (a "->" line of /proc/locks).
inline bool someoneWaitsForLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string suffix = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(suffix) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline ino_t inodeOf(const std::filesystem::path& path) {
    struct stat record {};
    return ::lstat(path.c_str(), &record) == 0 ? record.st_ino : 0;
}

// Waits, bounded by the helper processes' timeout, until someone waits for
// the lock file or `stop` says there is no point any more; false when the
// bound was reached.
inline bool awaitLockWaiter(const std::filesystem::path& lockFile, const std::function<bool()>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::ForkedChild::timeout;
    const ino_t inode = inodeOf(lockFile);
    while (std::chrono::steady_clock::now() < deadline) {
        if (someoneWaitsForLock(inode) || stop()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace orvel::trusted_core::testing
