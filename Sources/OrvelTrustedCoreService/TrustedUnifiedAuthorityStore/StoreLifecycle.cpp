/*
 * Ends the life of a store: it closes the descriptors, keeps a bounded ledger of cleanup attempts
 * and failures, and publishes one terminal that tells how the end went. closeAuthority and the
 * destructor both claim the drain through terminalDrainClaimed_ and then run publishTerminal,
 * while a failed open goes through concludeFailedInitialization instead. Flags, ledger, waiters
 * and terminal are guarded by lifecycleLock_; descriptors, recovered state and head are guarded by
 * processLock_. The code here takes these two locks one after the other and never nests them. The
 * governed functions near the end inspect or close descriptors apart from that path.
 */
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"

namespace orvel::trusted_core_service {

namespace {

using Resource = TrustedUnifiedAuthorityResource;
using Descriptor = TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor;

// The label of the scope the terminal cleanup callback runs in.
const std::string kTerminalCleanupLabel = "terminalCleanup";

// The longest a close waits: far beyond any real wait, and short enough that
// the deadline stays representable on the steady clock.
constexpr std::int64_t kLongestCloseWaitMilliseconds = std::int64_t{366} * 24 * 60 * 60 * 1000;

// authorityLockHold shares the lock descriptor's failpoint because descriptorField maps both to
// lockFD_. The return after the switch answers for a value outside the enumerators.
TrustedUnifiedAuthorityFailpoint closeFailpoint(Resource resource) noexcept {
    switch (resource) {
        case Resource::rootDescriptor: return TrustedUnifiedAuthorityFailpoint::beforeRootDescriptorClose;
        case Resource::journalDescriptor: return TrustedUnifiedAuthorityFailpoint::beforeJournalDescriptorClose;
        case Resource::lockDescriptor:
        case Resource::authorityLockHold: return TrustedUnifiedAuthorityFailpoint::beforeLockDescriptorClose;
    }
    return TrustedUnifiedAuthorityFailpoint::beforeLockDescriptorClose;
}

// No governed name leads to authorityLockHold, and none is needed: lockDescriptor reaches the same
// field.
Resource resourceOf(Descriptor descriptor) noexcept {
    switch (descriptor) {
        case Descriptor::authorityLock: return Resource::lockDescriptor;
        case Descriptor::journal: return Resource::journalDescriptor;
        case Descriptor::root: return Resource::rootDescriptor;
    }
    return Resource::lockDescriptor;
}

std::uintptr_t identity(const void* object) noexcept { return reinterpret_cast<std::uintptr_t>(object); }

}  // namespace

// --- The ledger

void TrustedUnifiedAuthorityStore::retainCleanupLocked(const std::vector<PendingCleanupAttempt>& attempts,
                                                       const std::optional<TrustedUnifiedAuthorityScopeIdentity>& scope,
                                                       std::vector<TrustedUnifiedAuthorityCleanupRecord>* made) {
    // The caller holds lifecycleLock_. Reserving first means the pushes below never reallocate the
    // caller's list halfway through the loop.
    if (made != nullptr) made->reserve(made->size() + attempts.size());
    for (const PendingCleanupAttempt& attempt : attempts) {
        TrustedUnifiedAuthorityCleanupRecord record;
        record.sequence = nextCleanupSequence_;
        // The sequence stops at the largest 64-bit value instead of wrapping to 0, so a later
        // record never carries a smaller number than an earlier one.
        if (nextCleanupSequence_ < std::numeric_limits<std::uint64_t>::max()) ++nextCleanupSequence_;
        record.attempt = attempt.attempt;
        record.resource = attempt.resource;
        record.scope = scope;
        record.attemptedDescriptor = attempt.attemptedDescriptor;
        record.ownedDescriptor = attempt.ownedDescriptor;
        record.succeeded = attempt.succeeded;
        record.failureErrno = attempt.failureErrno;
        // Remembered before the record can be dropped, so the completion stays exact.
        if (!record.succeeded) anyCleanupAttemptFailed_ = true;
        // The copy has to come before the next push, which moves the record's contents away.
        if (made != nullptr) made->push_back(record);
        retainedCleanupRecords_.push_back(std::move(record));
        // With the ledger at its limit, one more attempt adds a record at the back, removes the
        // oldest at the front and raises the dropped count by one, so retained plus dropped stays
        // the true total.
        if (retainedCleanupRecords_.size() > retainedCleanupRecordLimit) {
            retainedCleanupRecords_.pop_front();
            ++droppedCleanupRecords_;
        }
    }
}

void TrustedUnifiedAuthorityStore::retainFailureProductLocked(TrustedUnifiedAuthorityFailureProduct product) {
    retainedFailureProducts_.push_back(std::move(product));
    if (retainedFailureProducts_.size() > retainedFailureProductLimit) {
        retainedFailureProducts_.pop_front();
        ++droppedFailureProducts_;
    }
}

// Sorts an error by rethrowing it: the store's own error type is kept as an authority failure, and
// everything else is wrapped as a callback failure. The pointer must not be null, since rethrowing
// a null exception_ptr is undefined.
TrustedUnifiedAuthorityFailurePrimary TrustedUnifiedAuthorityStore::failurePrimary(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TrustedUnifiedAuthorityError& authority) {
        return TrustedUnifiedAuthorityFailurePrimary::authority(authority);
    } catch (...) {
        return TrustedUnifiedAuthorityFailurePrimary::callback(TrustedUnifiedAuthorityCallbackFailure(error));
    }
}

// --- Closing descriptors

std::int32_t* TrustedUnifiedAuthorityStore::descriptorField(Resource resource) noexcept {
    switch (resource) {
        case Resource::rootDescriptor: return &rootFD_;
        case Resource::journalDescriptor: return &journalFD_;
        case Resource::lockDescriptor:
        case Resource::authorityLockHold: return &lockFD_;
    }
    return &lockFD_;
}

// The caller holds processLock_. An empty result means there was nothing to close, so a second
// call for the same field is harmless. The field becomes -1 even when close fails, because the
// number may by then belong to another file and must not be closed again. Example: the store owns
// 7 and the injection gives -1; close(-1) fails with EBADF, the result says attempted -1, owned 7,
// failed, and 7 is closed afterwards.
std::optional<TrustedUnifiedAuthorityStore::DescriptorCloseResult> TrustedUnifiedAuthorityStore::closeDescriptorLocked(
    Resource resource) noexcept {
    std::int32_t* field = descriptorField(resource);
    const std::int32_t owned = *field;
    if (owned < 0) return std::nullopt;
    const std::int32_t attempted = descriptorAfterInjection(closeFailpoint(resource), owned);
    errno = 0;
    const int result = ::close(attempted);
    // Saved at once, because the second close below may overwrite errno.
    const int failure = result == 0 ? 0 : errno;
    *field = -1;
    // The attempt on the substituted number is what the ledger shows; the
    // descriptor the store owns is still released, never left open.
    if (attempted != owned) ::close(owned);
    return DescriptorCloseResult{attempted, owned, result == 0, failure};
}

// Closes what the store acquired, last acquired first, and returns the attempts for the caller to
// put in the ledger. It takes both locks itself, so it must be called with neither held.
std::vector<TrustedUnifiedAuthorityStore::PendingCleanupAttempt> TrustedUnifiedAuthorityStore::reverseAcquiredOwnership() {
    std::vector<Resource> taken;
    {
        std::lock_guard guard(lifecycleLock_);
        // The swap empties the list under the lock, so a second run finds nothing to reverse.
        taken.swap(acquiredOwnership_);
    }
    std::vector<PendingCleanupAttempt> attempts;
    for (auto resource = taken.rbegin(); resource != taken.rend(); ++resource) {
        std::optional<DescriptorCloseResult> closed;
        {
            // No scope remains, so this never waits on an operation; it keeps
            // a governed close of the same descriptor from racing this one.
            std::lock_guard guard(processLock_);
            closed = closeDescriptorLocked(*resource);
        }
        // Nothing is recorded for a descriptor that is already closed. If the list holds both
        // lockDescriptor and authorityLockHold, the later of the two closes lockFD_ and the other
        // finds -1 and is skipped; a descriptor closed earlier through governedCloseDescriptor is
        // skipped likewise.
        if (!closed) continue;
        PendingCleanupAttempt attempt;
        attempt.attempt = TrustedUnifiedAuthorityCleanupRecord::Attempt::descriptorClose;
        attempt.resource = *resource;
        attempt.attemptedDescriptor = closed->attemptedDescriptor;
        attempt.ownedDescriptor = closed->ownedDescriptor;
        attempt.succeeded = closed->succeeded;
        attempt.failureErrno = closed->failureErrno;
        attempts.push_back(attempt);
    }
    return attempts;
}

// --- The terminal

void TrustedUnifiedAuthorityStore::publishTerminal(bool isExplicit) noexcept {
    // Only the caller that set terminalDrainClaimed_ gets here, so the steps below run once per
    // store. It must hold neither lock, as both are taken here in turn.
    announce(TrustedUnifiedAuthorityLifecyclePoint::beforeTerminalOwnershipReversal);
    std::vector<std::shared_ptr<std::counting_semaphore<>>> waiters;
    try {
        {
            std::lock_guard guard(processLock_);
            state_ = TrustedUnifiedRecoveredState{};
            head_.reset();
            lastCheckpointSequence_ = 0;
        }
        const std::vector<PendingCleanupAttempt> attempts = reverseAcquiredOwnership();
        TrustedUnifiedAuthorityLifecycleTerminal terminal;
        {
            std::lock_guard guard(lifecycleLock_);
            // The attempts enter the ledger before the completion is read, so a close that failed
            // just now already counts. The flag also covers failures whose records were dropped.
            retainCleanupLocked(attempts, std::nullopt);
            terminal.completion = anyCleanupAttemptFailed_
                                      ? TrustedUnifiedAuthorityLifecycleTerminal::Completion::completedWithCleanupFailures
                                      : TrustedUnifiedAuthorityLifecycleTerminal::Completion::completed;
            terminal.isExplicit = isExplicit;
            terminal.admittedOperations = admittedOperationTotal_;
            terminal.cleanup.assign(retainedCleanupRecords_.begin(), retainedCleanupRecords_.end());
            terminal.failures.assign(retainedFailureProducts_.begin(), retainedFailureProducts_.end());
            terminal.droppedCleanupRecords = droppedCleanupRecords_;
            terminal.droppedFailureProducts = droppedFailureProducts_;
        }
        terminal.terminalID = randomUUID_();
        if (terminalCleanup_) {
            // The callback runs with neither lock held by this function and before publication, so
            // lifecycleTerminal still answers empty while it runs.
            runInsideCallbackScope(kTerminalCleanupLabel, [this, &terminal] {
                announce(TrustedUnifiedAuthorityLifecyclePoint::beforeTerminalCleanupCallback);
                terminalCleanup_(terminal);
            });
        }
        announce(TrustedUnifiedAuthorityLifecyclePoint::beforeTerminalPublication);
        std::lock_guard guard(lifecycleLock_);
        // The terminal is set and the waiters are taken under one hold of the lock. A concurrent
        // closeAuthority therefore either sees the terminal or has its semaphore in the list taken
        // here; without that, a waiter could register just too late and sleep until its deadline.
        publishedTerminal_ = std::move(terminal);
        waiters.swap(lifecycleWaiters_);
    } catch (...) {
        // Only the want of memory gets here; the waiters are still released
        // and read the terminal as absent.
        std::lock_guard guard(lifecycleLock_);
        waiters.swap(lifecycleWaiters_);
    }
    // Released after the lock is gone, because a woken waiter takes the same lock to read the
    // terminal.
    for (const auto& waiter : waiters) waiter->release();
}

// Stops admission and then takes one of three ways: with no admitted scope left it drains the
// store itself, from inside admitted work it only leaves the request, and otherwise it waits for
// whoever drains. A repeated call after publication returns the same terminal. The outcome
// waitDeadlineElapsed also stands for a drain that ended without a terminal.
TrustedUnifiedAuthorityCloseOutcome TrustedUnifiedAuthorityStore::closeAuthority(std::int64_t waitingUpToMilliseconds) {
    using Outcome = TrustedUnifiedAuthorityCloseOutcome;
    const std::int64_t depth = admittedDepth();
    const auto publishedOutcome = [this] {
        std::lock_guard guard(lifecycleLock_);
        if (!publishedTerminal_) return Outcome{Outcome::Kind::waitDeadlineElapsed, std::nullopt};
        return Outcome{Outcome::Kind::terminal, publishedTerminal_};
    };
    auto semaphore = std::make_shared<std::counting_semaphore<>>(0);
    {
        std::unique_lock guard(lifecycleLock_);
        if (publishedTerminal_) return Outcome{Outcome::Kind::terminal, publishedTerminal_};
        lifecycleAdmitting_ = false;
        lifecycleCloseRequested_ = true;
        // The claim is made under the lock, so of several closers and the destructor just one
        // drains. The lock is then dropped because publishTerminal takes it again.
        if (admittedScopeIDs_.empty() && !terminalDrainClaimed_) {
            terminalDrainClaimed_ = true;
            guard.unlock();
            publishTerminal(true);
            return publishedOutcome();
        }
        // A caller that is itself admitted work cannot wait here, since the drain needs its own
        // scope to end first.
        if (depth >= 1) return Outcome{Outcome::Kind::requestedFromAdmittedWork, std::nullopt};
        // The list shares ownership of the semaphore, so a release that comes after this call has
        // timed out still finds a live object.
        lifecycleWaiters_.push_back(semaphore);
    }
    announce(TrustedUnifiedAuthorityLifecyclePoint::afterExternalWaiterRegistered);
    // A negative wait becomes 0 and a huge one is cut to the limit: -5 gives a deadline of now. If
    // the release came before this point, the semaphore has kept it and the acquire succeeds at
    // once.
    const std::int64_t wait = std::clamp<std::int64_t>(waitingUpToMilliseconds, 0, kLongestCloseWaitMilliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    if (semaphore->try_acquire_until(deadline)) return publishedOutcome();
    return Outcome{Outcome::Kind::waitDeadlineElapsed, std::nullopt};
}

// Undoes a partly finished open and hands back the very error it was given. The retained records
// go into one failure product, which is kept in the store and also offered to the sink, outside
// the lock.
std::exception_ptr TrustedUnifiedAuthorityStore::concludeFailedInitialization(std::exception_ptr error) noexcept {
    std::optional<TrustedUnifiedAuthorityFailureProduct> product;
    try {
        const std::vector<PendingCleanupAttempt> attempts = reverseAcquiredOwnership();
        std::lock_guard guard(lifecycleLock_);
        lifecycleAdmitting_ = false;
        lifecycleInitializationFailed_ = true;
        retainCleanupLocked(attempts, std::nullopt);
        product.emplace(TrustedUnifiedAuthorityFailureProduct{
            TrustedUnifiedAuthorityFailureProduct::Stage::initialization, std::nullopt, failurePrimary(error),
            std::vector<TrustedUnifiedAuthorityCleanupRecord>(retainedCleanupRecords_.begin(),
                                                              retainedCleanupRecords_.end())});
        retainFailureProductLocked(*product);
    } catch (...) {
        // Out of memory: the open still fails with its own error.
        std::lock_guard guard(lifecycleLock_);
        // Set again here because the exception may have come before the same lines above were
        // reached. The destructor relies on the second flag to publish no terminal.
        lifecycleAdmitting_ = false;
        lifecycleInitializationFailed_ = true;
    }
    if (product && failureSink_) {
        try {
            failureSink_(*product);
        } catch (...) {
            // The sink cannot change the open's outcome.
        }
    }
    return error;
}

TrustedUnifiedAuthorityStore::~TrustedUnifiedAuthorityStore() {
    // The decision is made under the lock and carried out after it, since publishTerminal locks
    // for itself. After a failed open, a published terminal or an earlier claim there is nothing
    // left to publish.
    bool publish = false;
    {
        std::lock_guard guard(lifecycleLock_);
        if (!lifecycleInitializationFailed_ && !publishedTerminal_ && !terminalDrainClaimed_) {
            lifecycleAdmitting_ = false;
            lifecycleCloseRequested_ = true;
            terminalDrainClaimed_ = true;
            publish = true;
        }
    }
    if (publish) publishTerminal(false);
    // Whatever is still open and was never listed in the ownership.
    for (std::int32_t* fd : {&lockFD_, &journalFD_, &rootFD_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::optional<TrustedUnifiedAuthorityLifecycleTerminal> TrustedUnifiedAuthorityStore::lifecycleTerminal() {
    std::lock_guard guard(lifecycleLock_);
    return publishedTerminal_;
}

bool TrustedUnifiedAuthorityStore::isAdmittingOperations() {
    std::lock_guard guard(lifecycleLock_);
    return lifecycleAdmitting_;
}

std::vector<TrustedUnifiedAuthorityCleanupRecord> TrustedUnifiedAuthorityStore::retainedLifecycleCleanupRecords() {
    std::lock_guard guard(lifecycleLock_);
    return {retainedCleanupRecords_.begin(), retainedCleanupRecords_.end()};
}

std::vector<TrustedUnifiedAuthorityFailureProduct> TrustedUnifiedAuthorityStore::retainedLifecycleFailureProducts() {
    std::lock_guard guard(lifecycleLock_);
    return {retainedFailureProducts_.begin(), retainedFailureProducts_.end()};
}

std::uint64_t TrustedUnifiedAuthorityStore::droppedLifecycleCleanupRecords() {
    std::lock_guard guard(lifecycleLock_);
    return droppedCleanupRecords_;
}

std::uint64_t TrustedUnifiedAuthorityStore::droppedLifecycleFailureProducts() {
    std::lock_guard guard(lifecycleLock_);
    return droppedFailureProducts_;
}

// --- The governed resource lifecycle

TrustedUnifiedAuthorityStore::TrustedGovernedStoreResources TrustedUnifiedAuthorityStore::governedStoreResources() {
    std::lock_guard guard(processLock_);
    TrustedGovernedStoreResources resources;
    resources.rootDescriptor = rootFD_;
    resources.journalDescriptor = journalFD_;
    resources.authorityLockDescriptor = lockFD_;
    resources.processLockHandle = identity(&processLock_);
    const std::uintptr_t self = identity(this);
    // The handles mix the store's address with the current state, so they change as it changes.
    // Without a head the snapshot handle is the bare address.
    resources.recoveredSnapshotHandle = self ^ (head_ ? static_cast<std::uintptr_t>(head_->sequence) : 0);
    // The descriptor is widened with its sign before the unsigned multiplication, which wraps by
    // definition. A closed journal, -1, gives 0xFFFFFFFF61C88647 as the product; descriptor 3
    // gives 0x1DAA66D2B.
    const auto journal = static_cast<std::uint64_t>(static_cast<std::int64_t>(journalFD_));
    resources.journalMediaHandle = self ^ static_cast<std::uintptr_t>(journal * std::uint64_t{0x9E3779B9});
    return resources;
}

// Closing an already closed descriptor succeeds silently. A failed close is reported by the
// exception alone and adds no ledger record, so it does not affect the terminal's completion. The
// throw comes after the lock is released.
void TrustedUnifiedAuthorityStore::governedCloseDescriptor(TrustedGovernedStoreDescriptor descriptor) {
    std::optional<DescriptorCloseResult> closed;
    {
        std::lock_guard guard(processLock_);
        closed = closeDescriptorLocked(resourceOf(descriptor));
    }
    if (!closed || closed->succeeded) return;
    throw TrustedUnifiedAuthorityError::cleanupFailed("close(" + std::string(text(descriptor)) + " descriptor " +
                                                      std::to_string(closed->attemptedDescriptor) +
                                                      ") failed with errno " + std::to_string(closed->failureErrno));
}

bool TrustedUnifiedAuthorityStore::governedDescriptorsClosed() {
    std::lock_guard guard(processLock_);
    return lockFD_ < 0 && journalFD_ < 0 && rootFD_ < 0;
}

std::optional<Descriptor> parseTrustedGovernedStoreDescriptor(std::string_view raw) noexcept {
    // Compares against the names text gives, so parsing and printing cannot drift apart. The match
    // is exact, and a new descriptor kind has to be added to this list to be recognized.
    for (const Descriptor descriptor : {Descriptor::authorityLock, Descriptor::journal, Descriptor::root}) {
        if (text(descriptor) == raw) return descriptor;
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_core_service
