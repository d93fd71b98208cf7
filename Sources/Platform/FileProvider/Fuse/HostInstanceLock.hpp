#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace orvel::platform::file_provider::fuse {

// Keeps the host process single per user: an exclusive flock on
// "Library/Application Support/FileProvider/orvel-file-provider.lock" below
// the home folder (made 0600), held while the object lives and released by
// the kernel when the process ends, however it ends.
class HostInstanceLock {
public:
    static constexpr std::string_view fileName = "orvel-file-provider.lock";

    // The lock, or none when another process holds it. Throws
    // files::PosixError when the lock file cannot be opened.
    static std::optional<HostInstanceLock> tryAcquire(const std::filesystem::path& home);

    HostInstanceLock(HostInstanceLock&&) noexcept;
    HostInstanceLock& operator=(HostInstanceLock&&) = delete;
    ~HostInstanceLock();

    struct Held;

private:
    explicit HostInstanceLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

}  // namespace orvel::platform::file_provider::fuse
