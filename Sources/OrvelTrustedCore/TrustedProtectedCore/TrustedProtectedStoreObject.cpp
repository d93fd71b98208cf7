// The store object itself: its fields, teardown, observation and the
// bootstrap-state advance the journal writer uses while the first record of a
// new store is made.

#include <sys/file.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"

namespace orvel::trusted_core {

// Moves the arguments into the fields and opens the store before returning, so a constructed
// object is an open one. bootstrapEnrollment is not kept in a field: it is only passed to open.
TrustedProtectedAuthorityStore::TrustedProtectedAuthorityStore(
    TrustedProtectedStoreConfiguration configuration, std::string serviceBuild, std::string mountAdapterCodeIdentity,
    TrustedProtectedHostVersion hostOperatingSystemVersion, std::optional<TrustedProtectedEnrollment> bootstrapEnrollment,
    std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource, std::shared_ptr<const TrustedProtectedClock> clock,
    TrustedProtectedDurabilityHook durabilityHook, Barrier durabilityBarrier)
    : configuration_(std::move(configuration)),
      serviceBuild_(std::move(serviceBuild)),
      mountAdapterCodeIdentity_(std::move(mountAdapterCodeIdentity)),
      hostOperatingSystemVersion_(hostOperatingSystemVersion),
      nonceSource_(std::move(nonceSource)),
      clock_(std::move(clock)),
      durabilityHook_(std::move(durabilityHook)),
      durabilityBarrier_(std::move(durabilityBarrier)) {
    try {
        open(bootstrapEnrollment);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the descriptors
        // and locks that open had taken by then are given back here, and the original exception
        // goes on to the caller.
        closeDescriptors();
        if (bootstrapLock_) {
            TrustedProtectedFilesystem::releaseBootstrapLock(*bootstrapLock_);
            bootstrapLock_.reset();
        }
        throw;
    }
}

TrustedProtectedAuthorityStore::~TrustedProtectedAuthorityStore() { closeDescriptors(); }

// Works from any partly opened state: each step is skipped when its field is still unset and
// resets the field after use, so a second call does nothing. rootFD_ is closed last because the
// unlink above names its file relative to it.
void TrustedProtectedAuthorityStore::closeDescriptors() noexcept {
    // The file the last HEAD replacement displaced goes with the object that
    // kept it, still under the store lock; unsynced, as a pending HEAD that
    // comes back after a crash is swept by the next open anyway.
    if (!spareHeadName_.empty() && rootFD_ >= 0) {
        ::unlinkat(rootFD_, spareHeadName_.c_str(), 0);
        spareHeadName_.clear();
    }
    if (journalFD_ >= 0) {
        ::close(journalFD_);
        journalFD_ = -1;
    }
    if (storeLockFD_ >= 0) {
        ::flock(storeLockFD_, LOCK_UN);
        ::close(storeLockFD_);
        storeLockFD_ = -1;
    }
    if (rootFD_ >= 0) {
        ::close(rootFD_);
        rootFD_ = -1;
    }
}

// Writes the marker even when its phase is already the raised one, unlike
// rewriteBootstrapStateIfRaised. Only the local copy is raised; progress.marker keeps the phase it
// came with.
void TrustedProtectedAuthorityStore::advanceBootstrap(const BootstrapProgress& progress,
                                                      BootstrapRecoveryPhase target) {
    BootstrapRecoveryMarker marker = progress.marker;
    marker.phase = raisedPhase(marker.phase, target);
    TrustedProtectedFilesystem::writeBootstrapRecoveryMarker(marker, progress.bootstrapLock, durabilityBarrier_,
                                                             durabilityHook_,
                                                             std::string("bootstrap-state-") +
                                                                 std::string(rawValue(target)),
                                                             false);
}

// The result is copied out before the guard is released, so the caller holds a snapshot that later
// commits do not change. The three readers below work the same way, and values from two separate
// calls may belong to different moments.
TrustedProtectedRecoveredState TrustedProtectedAuthorityStore::currentState() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::optional<TrustedProtectedJournalHead> TrustedProtectedAuthorityStore::currentHead() const {
    std::lock_guard guard(lock_);
    return head_;
}

std::int64_t TrustedProtectedAuthorityStore::currentLastCheckpointSequence() const {
    std::lock_guard guard(lock_);
    return lastCheckpointSequence_;
}

bool TrustedProtectedAuthorityStore::isPoisoned() const {
    std::lock_guard guard(lock_);
    return poisoned_;
}

// An empty hook is allowed and means no observation. An exception from the hook passes through to
// the caller, so during open it ends the construction.
void TrustedProtectedAuthorityStore::callHook(std::string_view operation,
                                              TrustedProtectedDurabilityPoint point) const {
    if (durabilityHook_) {
        durabilityHook_(operation, point);
    }
}

}  // namespace orvel::trusted_core
