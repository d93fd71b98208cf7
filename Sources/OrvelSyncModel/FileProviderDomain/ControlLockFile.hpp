#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::sync_model {

// One held flock on one of the empty lock files of the control container.
// The lock file is opened relative to the container without following links,
// created with mode 0600 when missing, set to 0600 again at every
// acquisition, and never deleted. Each acquisition opens its own descriptor,
// so two holds of one process on the same file conflict like two processes.
// Going away releases the lock, then closes the descriptor.
class ControlLockFile {
public:
    using Mode = platform::files::AdvisoryLock::Mode;
    enum class Wait { never, untilAvailable };

    static constexpr mode_t permissions = 0600;

    // The held lock; none when `wait` is never and the lock is held elsewhere
    // in a conflicting mode. Throws PosixError with the errno of a failing
    // open, mode change or lock call; nothing stays open after a failure.
    static std::optional<ControlLockFile> acquire(const std::filesystem::path& container, std::string_view name,
                                                  Mode mode, Wait wait);

    ControlLockFile(ControlLockFile&&) noexcept = default;
    ControlLockFile& operator=(ControlLockFile&&) = delete;
    ControlLockFile(const ControlLockFile&) = delete;
    ControlLockFile& operator=(const ControlLockFile&) = delete;
    ~ControlLockFile() = default;

    int descriptor() const noexcept { return descriptor_.get(); }

private:
    ControlLockFile(platform::files::UniqueFd descriptor, platform::files::AdvisoryLock lock)
        : descriptor_(std::move(descriptor)), lock_(std::move(lock)) {}

    // Declared first, destroyed last: the lock is released before the close.
    platform::files::UniqueFd descriptor_;
    platform::files::AdvisoryLock lock_;
};

}  // namespace orvel::sync_model
