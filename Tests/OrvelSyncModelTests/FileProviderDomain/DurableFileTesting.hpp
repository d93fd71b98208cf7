/*
 * Test helpers that put a real durable file manager on top of a recording sync callback, and that
 * create and inspect files on disk. The fsync callback turns each descriptor into its path before
 * syncing, so a test can compare which files were synced and in what order. The recorded list is
 * shared between the wrapper and the callback inside the manager. Clearing it between steps limits
 * a check to the step that follows.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::testing {

namespace fs = std::filesystem;

// A durable file manager whose barrier records the path of every descriptor
// it makes durable (then really syncs it) and whose checkpoint may be set.
class RecordingFileManager {
public:
    explicit RecordingFileManager(DurableFileManager::Checkpoint checkpoint = {}, DurableFileManager::OpenCall open = {})
        : synced_(std::make_shared<Synced>()),
          manager_(
              trusted_durability::TrustedDurabilityBarrier(
                  [synced = synced_](int fd) {
                      synced->add(pathOf(fd));
                      return ::fsync(fd);
                  },
                  [](int fd) { return ::fdatasync(fd); }),
              std::move(checkpoint), std::move(open)) {}

    const DurableFileManager& manager() const { return manager_; }
    operator const DurableFileManager&() const { return manager_; }
    std::vector<fs::path> synced() const { return synced_->get(); }
    void clear() { synced_->clear(); }

    // Resolves the descriptor through its link in /proc, so it works only on Linux and while the
    // descriptor is open. An error gives an empty path. readlink adds no terminating zero, hence
    // the string built from the returned size.
    static fs::path pathOf(int fd) {
        char buffer[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t size = ::readlink(link.c_str(), buffer, sizeof buffer);
        return size < 0 ? fs::path() : fs::path(std::string(buffer, static_cast<std::size_t>(size)));
    }

private:
    struct Synced {
        std::mutex mutex;
        std::vector<fs::path> paths;
        void add(fs::path p) {
            std::lock_guard lock(mutex);
            paths.push_back(std::move(p));
        }
        std::vector<fs::path> get() {
            std::lock_guard lock(mutex);
            return paths;
        }
        void clear() {
            std::lock_guard lock(mutex);
            paths.clear();
        }
    };
    // Declared before manager_ because members are initialised in this order and the manager's
    // callback copies this pointer.
    std::shared_ptr<Synced> synced_;
    DurableFileManager manager_;
};

inline std::optional<std::string> contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void plantFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    {
        // The inner scope closes the stream, which flushes the content, before the mode changes.
        // The chmod sets the exact mode, which the umask would otherwise narrow.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

inline mode_t modeOf(const fs::path& path) {
    struct stat st {};
    // lstat reports on a symbolic link itself, not its target. The mask drops the file type bits,
    // so 0100600 becomes 0600.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

inline std::vector<std::string> entriesOf(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The exception of type E that `body` throws, or none.
template <class E>
std::optional<E> thrownBy(const std::function<void()>& body) {
    return thrownError<E>(body);
}

// Sets the process umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace orvel::sync_model::testing
