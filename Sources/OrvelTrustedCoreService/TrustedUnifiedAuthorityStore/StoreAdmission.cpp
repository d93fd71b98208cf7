/*
 * Tracks which operations are inside the store and decides when a closing store may publish its
 * terminal state. An operation gets a scope number from admitOperation, may take and release the
 * file lock, and ends in concludeScope, which retains cleanup and failure records and removes the
 * number. Once a close is requested, the scope whose removal empties the list publishes the
 * terminal state. Shared state is changed under lifecycleLock_, while the nesting depth is kept
 * per thread and needs no lock. Fault injection and lifecycle announcements are wrapped here so
 * that they cannot throw into the release path.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"

namespace orvel::trusted_core_service {

namespace {

// The calling thread's own list of admission depths, one entry per store
// object that this thread is inside of, by the object's admission serial. A
// thread is inside a few at most, and an entry taken out leaves its room for
// the next, so that entering a store allocates nothing.
struct ThreadAdmissionDepth {
    std::uint64_t store;
    std::int64_t depth;
};
// Each thread sees its own list, so the depth functions read and change it without locking.
std::vector<ThreadAdmissionDepth>& threadAdmissionDepths() {
    thread_local std::vector<ThreadAdmissionDepth> depths;
    return depths;
}

std::atomic<std::uint64_t> nextAdmissionSerial{1};

// How many numbers of the descriptor table `verifiedClosedDescriptor` examines at most.
constexpr std::int64_t kVerifiedClosedSearchWindow = 128;

}  // namespace

// Expects the caller to hold lifecycleLock_; admitOperationUnlocked is the variant that takes it.
// After closing has begun nothing is admitted, and the exception names the operation.
TrustedUnifiedAuthorityScopeIdentity TrustedUnifiedAuthorityStore::admitOperation(const std::string& operation) {
    if (!lifecycleAdmitting_) throw TrustedUnifiedAuthorityStoreClosed(operation);
    // Neither counter is reached in a working life; saturating keeps a scope
    // number from ever being issued twice.
    if (nextLifecycleScopeID_ == std::numeric_limits<std::uint64_t>::max()) {
        throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::capacityUnavailable);
    }
    const std::uint64_t scopeID = nextLifecycleScopeID_++;
    if (admittedOperationTotal_ < std::numeric_limits<std::uint64_t>::max()) ++admittedOperationTotal_;
    // The number stays listed until the scope concludes, which is what holds back the terminal
    // state.
    admittedScopeIDs_.push_back(scopeID);
    return {scopeID, operation};
}

TrustedUnifiedAuthorityScopeIdentity TrustedUnifiedAuthorityStore::admitOperationUnlocked(const std::string& operation) {
    std::lock_guard guard(lifecycleLock_);
    return admitOperation(operation);
}

// Relaxed ordering is enough because only the uniqueness of the number matters; it publishes no
// other data.
std::uint64_t TrustedUnifiedAuthorityStore::nextAdmissionDepthSerial() {
    return nextAdmissionSerial.fetch_add(1, std::memory_order_relaxed);
}

// A thread with no entry for this store is outside it, which reads as depth 0.
std::int64_t TrustedUnifiedAuthorityStore::admittedDepth() const {
    for (const ThreadAdmissionDepth& entry : threadAdmissionDepths()) {
        if (entry.store == admissionDepthSerial_) return entry.depth;
    }
    return 0;
}

// Stored depths are at least 1; anything lower removes the entry. It can be const because the
// depth lives in the thread's list and not in the object.
void TrustedUnifiedAuthorityStore::setAdmittedDepth(std::int64_t depth) const {
    auto& depths = threadAdmissionDepths();
    const auto found = std::find_if(depths.begin(), depths.end(), [this](const ThreadAdmissionDepth& entry) {
        return entry.store == admissionDepthSerial_;
    });
    if (depth < 1) {
        // The order of entries carries no meaning, so the last one fills the gap and nothing is
        // shifted.
        if (found != depths.end()) {
            *found = depths.back();
            depths.pop_back();
        }
    } else if (found != depths.end()) {
        found->depth = depth;
    } else {
        depths.push_back({admissionDepthSerial_, depth});
    }
}

void TrustedUnifiedAuthorityStore::raiseAdmittedDepth() const {
    const std::int64_t depth = admittedDepth();
    if (depth < std::numeric_limits<std::int64_t>::max()) setAdmittedDepth(depth + 1);
}

void TrustedUnifiedAuthorityStore::lowerAdmittedDepth() const {
    const std::int64_t depth = admittedDepth();
    if (depth > std::numeric_limits<std::int64_t>::min()) setAdmittedDepth(depth - 1);
}

// Blocks until the exclusive lock is granted and starts again when a signal interrupts the wait.
// An injected fault usually swaps in a closed descriptor number, so flock itself fails and the
// normal error path runs.
void TrustedUnifiedAuthorityStore::acquireAuthorityLockLocked() {
    const std::int32_t descriptor =
        descriptorAfterInjection(TrustedUnifiedAuthorityFailpoint::beforeAuthorityLockAcquire, lockFD_);
    if (descriptor < 0) throw TrustedUnifiedAuthorityError::corruptStore("authority lock");
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw TrustedUnifiedAuthorityError::corruptStore("authority lock");
}

// Does not throw when the unlock fails; the outcome is added to `attempts` for concludeScope to
// retain. The attempted and owned descriptors are recorded separately because they differ when a
// fault was injected.
void TrustedUnifiedAuthorityStore::releaseAuthorityLockLocked(std::vector<PendingCleanupAttempt>& attempts) noexcept {
    announce(TrustedUnifiedAuthorityLifecyclePoint::beforeScopedRelease);
    const std::int32_t descriptor =
        descriptorAfterInjection(TrustedUnifiedAuthorityFailpoint::beforeScopedUnlock, lockFD_);
    errno = 0;
    const int result = ::flock(descriptor, LOCK_UN);
    // Saved at once, since the steps that follow may change errno.
    const int failure = result == 0 ? 0 : errno;
    PendingCleanupAttempt attempt;
    attempt.attempt = TrustedUnifiedAuthorityCleanupRecord::Attempt::scopedUnlock;
    attempt.resource = TrustedUnifiedAuthorityResource::authorityLockHold;
    attempt.attemptedDescriptor = descriptor;
    attempt.ownedDescriptor = lockFD_;
    attempt.succeeded = result == 0;
    attempt.failureErrno = failure;
    try {
        attempts.push_back(attempt);
    } catch (...) {
        // Out of memory: the attempt goes unrecorded, the outcome stands.
    }
    announce(TrustedUnifiedAuthorityLifecyclePoint::afterScopedRelease);
}

// Ends a scope in a fixed order: retain the records, call the failure sink, lower the depth,
// remove the scope, then perhaps publish. The scope is still listed while the sink runs, so this
// store cannot reach its terminal state before the sink has returned.
void TrustedUnifiedAuthorityStore::concludeScope(const TrustedUnifiedAuthorityScopeIdentity& scope,
                                                 std::vector<PendingCleanupAttempt> attempts,
                                                 std::exception_ptr failure) noexcept {
    announce(TrustedUnifiedAuthorityLifecyclePoint::beforeScopedProductAppend);
    std::optional<TrustedUnifiedAuthorityFailureProduct> product;
    try {
        std::lock_guard guard(lifecycleLock_);
        std::vector<TrustedUnifiedAuthorityCleanupRecord> records;
        // Cleanup is retained for successful scopes too; the records are collected here only when
        // a failure product will carry them.
        retainCleanupLocked(attempts, scope, failure ? &records : nullptr);
        if (failure) {
            product.emplace(TrustedUnifiedAuthorityFailureProduct{TrustedUnifiedAuthorityFailureProduct::Stage::operation,
                                                                 scope, failurePrimary(failure), std::move(records)});
            retainFailureProductLocked(*product);
        }
    } catch (...) {
        // Out of memory while retaining: the scope still concludes below.
    }
    // Called after lifecycleLock_ is released, so a slow sink does not hold up other threads that
    // need that lock.
    if (product && failureSink_) {
        announce(TrustedUnifiedAuthorityLifecyclePoint::beforeFailureSinkCallback);
        try {
            failureSink_(*product);
        } catch (...) {
            // The sink cannot change the operation's outcome.
        }
    }
    lowerAdmittedDepth();
    bool publish = false;
    {
        std::lock_guard guard(lifecycleLock_);
        eraseAdmittedScopeLocked(scope.scopeID);
        // Removal and claim happen under one lock, so a single scope claims the drain. If two
        // scopes end together, the first leaves one number listed and goes on; the second finds
        // the list empty and claims. Publishing waits until the lock is released.
        if (lifecycleCloseRequested_ && admittedScopeIDs_.empty() && !terminalDrainClaimed_ && !publishedTerminal_) {
            terminalDrainClaimed_ = true;
            publish = true;
        }
    }
    if (publish) publishTerminal(true);
}

// Runs a callback as a scope of its own, with a number from the same sequence. It does not consult
// lifecycleAdmitting_, so callbacks can still run once admission has stopped, and it is not
// counted in admittedOperationTotal_.
void TrustedUnifiedAuthorityStore::runInsideCallbackScope(const std::string& label,
                                                          const std::function<void()>& body) noexcept {
    (void)label;  // the callback scope's label is not recorded anywhere
    std::uint64_t scopeID = 0;
    {
        std::lock_guard guard(lifecycleLock_);
        scopeID = nextLifecycleScopeID_;
        if (nextLifecycleScopeID_ < std::numeric_limits<std::uint64_t>::max()) ++nextLifecycleScopeID_;
        admittedScopeIDs_.push_back(scopeID);
    }
    raiseAdmittedDepth();
    try {
        body();
    } catch (...) {
        // A callback cannot change the store's outcome.
    }
    lowerAdmittedDepth();
    std::lock_guard guard(lifecycleLock_);
    eraseAdmittedScopeLocked(scopeID);
}

// Needs lifecycleLock_ held. A number that is not listed is ignored, and the order of the list is
// not kept.
void TrustedUnifiedAuthorityStore::eraseAdmittedScopeLocked(std::uint64_t scopeID) noexcept {
    const auto found = std::find(admittedScopeIDs_.begin(), admittedScopeIDs_.end(), scopeID);
    if (found == admittedScopeIDs_.end()) return;
    *found = admittedScopeIDs_.back();
    admittedScopeIDs_.pop_back();
}

// Finds a descriptor number that is closed at the time of the check. It searches from the top
// because new descriptors take the lowest free number, so high ones are the least likely to be in
// use or taken soon.
std::optional<std::int32_t> TrustedUnifiedAuthorityStore::verifiedClosedDescriptor() noexcept {
    struct ::rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    // The table size as a descriptor number can express it.
    const std::int64_t size = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)
                                  ? static_cast<std::int64_t>(INT_MAX)
                                  : static_cast<std::int64_t>(limit.rlim_cur);
    // Numbers 0 to 2 are left out, so a table smaller than 4 has no candidate.
    if (size < 4) return std::nullopt;
    // With a limit of 256 this examines 255 down to 128; with a limit of 64 it examines 63 down to
    // 3.
    const std::int64_t lowest = std::max<std::int64_t>(3, size - kVerifiedClosedSearchWindow);
    for (std::int64_t candidate = size - 1; candidate >= lowest; --candidate) {
        errno = 0;
        // EBADF is the proof that the number is closed; another error does not count.
        if (::fcntl(static_cast<int>(candidate), F_GETFD) == -1 && errno == EBADF) {
            return static_cast<std::int32_t>(candidate);
        }
    }
    return std::nullopt;
}

std::int32_t TrustedUnifiedAuthorityStore::descriptorAfterInjection(TrustedUnifiedAuthorityFailpoint failpoint,
                                                                    std::int32_t descriptor) noexcept {
    try {
        faultInjector_(failpoint);
        return descriptor;
    } catch (...) {
        // The injected failure becomes a genuine failure of the next call.
    }
    // When no closed number is found the real descriptor is used, and the injected fault then has
    // no effect on the call.
    return verifiedClosedDescriptor().value_or(descriptor);
}

// Swallows exceptions because it is called from noexcept functions, where one escaping would
// terminate the process.
void TrustedUnifiedAuthorityStore::announce(TrustedUnifiedAuthorityLifecyclePoint point) noexcept {
    try {
        lifecycleBarrier_.announce(point);
    } catch (...) {
        // Copying the handler can only fail for want of memory; the point passes unobserved.
    }
}

void TrustedUnifiedAuthorityStore::failIfPoisoned() const {
    if (poisoned_) throw TrustedUnifiedAuthorityError::corruptStore("poisoned");
}

}  // namespace orvel::trusted_core_service
