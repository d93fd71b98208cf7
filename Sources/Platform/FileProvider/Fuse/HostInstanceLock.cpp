/*
 * Opens the lock file below the home folder and tries once for an exclusive lock on it. The
 * descriptor and the lock live together in a heap-allocated Held, so moving a HostInstanceLock
 * passes both on without releasing the lock.
 */
#include "Platform/FileProvider/Fuse/HostInstanceLock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"

namespace orvel::platform::file_provider::fuse {

struct HostInstanceLock::Held {
    int descriptor = -1;
    std::optional<files::AdvisoryLock> lock;

    ~Held() {
        // The lock was taken on this descriptor, so it is released while the descriptor is still
        // open.
        lock.reset();
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
};

std::optional<HostInstanceLock> HostInstanceLock::tryAcquire(const std::filesystem::path& home) {
    const auto folder = home / DomainRegistry::folder;
    std::error_code ignored;
    // A failure here is not reported by itself: without the folder, the open below fails and
    // throws.
    std::filesystem::create_directories(folder, ignored);
    const auto path = folder / fileName;
    auto held = std::make_unique<Held>();
    held->descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (held->descriptor < 0) {
        throw files::PosixError::fromErrno();
    }
    auto acquired = files::AdvisoryLock::tryAcquire(held->descriptor, files::AdvisoryLock::Mode::exclusive);
    if (!acquired) {
        // Held closes the descriptor on this return.
        return std::nullopt;
    }
    held->lock.emplace(std::move(*acquired));
    return HostInstanceLock(std::move(held));
}

HostInstanceLock::HostInstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
HostInstanceLock::HostInstanceLock(HostInstanceLock&&) noexcept = default;
HostInstanceLock::~HostInstanceLock() = default;

}  // namespace orvel::platform::file_provider::fuse
