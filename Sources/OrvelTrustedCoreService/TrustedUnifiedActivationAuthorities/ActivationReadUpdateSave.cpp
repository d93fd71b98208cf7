// The exclusive section, read, update and the save protocol.

#include <sys/file.h>

#include <cerrno>
#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

// The in-process mutex first, then the advisory lock, retried without
// blocking until the configured wait has passed on the monotonic clock.
void TrustedActivationAtomicStateCore::enterExclusiveSection() {
    std::unique_lock guard(mutex_);
    const std::int64_t deadline = configuration_.monotonicClock() + configuration_.lockWaitMilliseconds;
    for (;;) {
        if (::flock(lockFD_, LOCK_EX | LOCK_NB) == 0) break;
        if ((errno != EWOULDBLOCK && errno != EINTR) || configuration_.monotonicClock() >= deadline) {
            throw Error::corruptState("lock");
        }
        configuration_.lockRetryPause();
    }
    try {
        operationLockSnapshot_ = readLockBoundary();
    } catch (...) {
        operationLockSnapshot_.reset();
        ::flock(lockFD_, LOCK_UN);
        throw;
    }
    guard.release();
}

TrustedActivationAtomicStateCore::StateSelection TrustedActivationAtomicStateCore::beginStateOperation() {
    throw std::logic_error("activation store: beginStateOperation is not built yet");
}

Json TrustedActivationAtomicStateCore::readLocked() {
    throw std::logic_error("activation store: readLocked is not built yet");
}

void TrustedActivationAtomicStateCore::finishUpdate(const StateSelection&, const Json&, const FaultInjector&) {
    throw std::logic_error("activation store: finishUpdate is not built yet");
}

TrustedActivationAtomicStateCore::LoadedEnvelopeRef TrustedActivationAtomicStateCore::save(const Json&, const FaultInjector&) {
    throw std::logic_error("activation store: save is not built yet");
}

void TrustedActivationAtomicStateCore::revalidateExactPublishedState(const LoadedEnvelope&, const std::string&) {
    throw std::logic_error("activation store: revalidateExactPublishedState is not built yet");
}

void TrustedActivationAtomicStateCore::leaveExclusiveSection() noexcept {
    operationLockSnapshot_.reset();
    ::flock(lockFD_, LOCK_UN);
    mutex_.unlock();
}

void TrustedActivationAtomicStateCore::unwindExclusiveSection(std::exception_ptr first) {
    try {
        revalidateLockBoundary("while unwinding error");
    } catch (...) {
        leaveExclusiveSection();
        throw;
    }
    leaveExclusiveSection();
    std::rethrow_exception(first);
}

}  // namespace orvel::trusted_core_service
