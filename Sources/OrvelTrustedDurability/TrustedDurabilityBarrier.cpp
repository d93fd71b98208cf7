/*
 * Flushes a descriptor through two stored calls, trying the second only when the first reports
 * that it is unsupported. Other failures become exceptions carrying the error number.
 */
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"

#include <cerrno>
#include <utility>

#include "OrvelTrustedDurability/TrustedPosix.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_durability {

TrustedDurabilityBarrier::TrustedDurabilityBarrier(SyncCall fullSyncCall, SyncCall fallbackSyncCall)
    : fullSyncCall_(std::move(fullSyncCall)), fallbackSyncCall_(std::move(fallbackSyncCall)) {}

const TrustedDurabilityBarrier& TrustedDurabilityBarrier::system() {
    static const TrustedDurabilityBarrier barrier([](int fd) { return platform::files::fullSync(fd); },
                                                  [](int fd) { return platform::files::dataSync(fd); });
    return barrier;
}

void TrustedDurabilityBarrier::synchronize(int descriptor) const {
    // Cleared so that a call failing without setting errno is reported as EIO, not as some stale
    // earlier error.
    errno = 0;
    if (fullSyncCall_(descriptor) == 0) {
        return;
    }
    const int error = errno;
    if (error == 0) {
        failWith(EIO);
    }
    // An error such as EIO must not reach the fallback, whose success would hide the failed flush.
    if (error == EINVAL || error == ENOTSUP || error == ENOSYS) {
        errno = 0;
        if (fallbackSyncCall_(descriptor) == 0) {
            return;
        }
        failWithErrno();
    }
    failWith(error);
}

}  // namespace orvel::trusted_durability
