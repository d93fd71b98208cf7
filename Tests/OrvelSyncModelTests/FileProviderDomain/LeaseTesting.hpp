#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::sync_model::testing {

// The control container of the leases and markers, and the main app-group
// container of the callback alias store, in one temporary directory.
struct LeaseContainers {
    TempDirectory temp;
    std::filesystem::path control = std::filesystem::weakly_canonical(temp.path()) / "control";
    std::filesystem::path group = std::filesystem::weakly_canonical(temp.path()) / "group";
    std::optional<std::filesystem::path> controlURL = control;
    std::optional<std::filesystem::path> groupURL = group;

    LeaseContainers() {
        std::filesystem::create_directory(control);
        std::filesystem::create_directory(group);
    }

    std::filesystem::path lockFile(std::string_view name) const { return control / std::string(name); }
    std::filesystem::path marker(std::string_view name) const { return control / std::string(name); }
    bool hasMarker(std::string_view name) const {
        struct stat st {};
        return ::lstat(marker(name).c_str(), &st) == 0;
    }

    // The control state active for `runtimeIdentity`.
    void activate(const std::string& runtimeIdentity) const {
        writeState(FileProviderControlState{"0b6f2a9e-1c3d-4e5f-8a7b-9c0d1e2f3a4b", runtimeIdentity, true});
    }
    void writeState(const FileProviderControlState& state) const {
        DurableAtomicFile::write(state.encoded(), control / std::string(FileProviderControlState::fileName), 0600);
    }

    // A reprojection environment with seeded randomness and the given files.
    FileProviderMutationLease::Environment environment(DurableFileManager files = DurableFileManager(),
                                                       std::uint64_t seed = 130) const {
        return {std::make_shared<platform::crypto::SeededRandomSource>(seed), std::move(files)};
    }
};

// Whether some other open file description holds a lock on `path` that a
// non-waiting exclusive request conflicts with.
inline bool isLockedElsewhere(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Whether the kernel lists a request blocked on a flock of `path`
// (a "->" line of /proc/locks naming the file's inode).
inline bool hasBlockedFlockWaiter(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls `condition` until it holds (true) or a generous bound passes (false).
// A waiting aid only: no assertion depends on how long anything takes.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// The number of open descriptors of this process.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace orvel::sync_model::testing
