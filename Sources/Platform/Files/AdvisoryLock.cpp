/*
 * Wraps flock in an object whose lifetime is the lock's: the two factory methods return one only
 * after flock has succeeded, and the destructor unlocks.
 */
#include "Platform/Files/AdvisoryLock.hpp"

#include <cerrno>
#include <utility>

#include <sys/file.h>

#include "Platform/Files/PosixError.hpp"

namespace orvel::platform::files {

namespace {

int operationOf(AdvisoryLock::Mode mode) { return mode == AdvisoryLock::Mode::shared ? LOCK_SH : LOCK_EX; }

}  // namespace

AdvisoryLock AdvisoryLock::acquire(int descriptor, Mode mode) {
    while (::flock(descriptor, operationOf(mode)) != 0) {
        if (errno != EINTR) {
            throw PosixError::fromErrno();
        }
    }
    return AdvisoryLock(descriptor, mode);
}

std::optional<AdvisoryLock> AdvisoryLock::tryAcquire(int descriptor, Mode mode) {
    // LOCK_NB makes a held lock fail with EWOULDBLOCK, which is an ordinary result here; an
    // interrupted call is simply tried again.
    while (::flock(descriptor, operationOf(mode) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            throw PosixError::fromErrno();
        }
    }
    return AdvisoryLock(descriptor, mode);
}

// The source is left with -1, which its destructor skips. Otherwise destroying the moved-from
// object would release the lock the new one holds.
AdvisoryLock::AdvisoryLock(AdvisoryLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), mode_(other.mode_) {}

AdvisoryLock::~AdvisoryLock() {
    if (descriptor_ >= 0) {
        ::flock(descriptor_, LOCK_UN);
    }
}

}  // namespace orvel::platform::files
