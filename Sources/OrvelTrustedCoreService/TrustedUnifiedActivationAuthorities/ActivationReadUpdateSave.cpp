// The exclusive section, read, update and the save protocol.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core_service {

namespace {

using SaveFiles = TrustedActivationStateFiles;

}  // namespace

// The in-process mutex first, then the advisory lock, retried without
// blocking until the configured wait has passed on the monotonic clock.
void TrustedActivationAtomicStateCore::enterExclusiveSection() {
    // Until release() below, the guard unlocks the mutex on any exception, including one thrown by
    // the clock or the pause.
    std::unique_lock guard(mutex_);
    // With the clock at 1000 and a wait of 200 the deadline is 1200. The clock is next read only
    // after a failed attempt, so even a wait of 0 gets one try.
    const std::int64_t deadline = configuration_.monotonicClock() + configuration_.lockWaitMilliseconds;
    for (;;) {
        if (::flock(lockFD_, LOCK_EX | LOCK_NB) == 0) break;
        // A lock held elsewhere and an interrupted call are retried. Any other errno cannot be
        // cured by waiting and fails at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || configuration_.monotonicClock() >= deadline) {
            throw Error::corruptState("lock");
        }
        configuration_.lockRetryPause();
    }
    try {
        operationLockSnapshot_ = readLockBoundary();
    } catch (...) {
        // The snapshot is dropped before the lock, so none survives into a time when the lock is
        // not held.
        operationLockSnapshot_.reset();
        ::flock(lockFD_, LOCK_UN);
        throw;
    }
    // Gives up the guard without unlocking. The mutex stays held after return, so each successful
    // entry needs exactly one leaveExclusiveSection or unwindExclusiveSection.
    guard.release();
}

// Slots are reconciled before the pending sweep because recovery may have to publish a pending
// leaf the marker names; sweeping first would delete the only copy. The two failures below differ:
// no BOOTSTRAP means unprovisioned, while BOOTSTRAP without a state means the state was lost.
TrustedActivationAtomicStateCore::StateSelection TrustedActivationAtomicStateCore::beginStateOperation() {
    reconcileSlottedState();
    reconcilePendingStateLeaves();
    validateInventory();
    LoadedBootstrapMarkerRef marker = loadBootstrapMarker();
    if (!marker) throw Error::of(Error::Case::unprovisioned);
    StateSelection selection = selectedEnvelope(std::move(marker));
    if (!selection.selected) throw Error::corruptState("STATE erased after bootstrap");
    return selection;
}

// Takes the shared envelope first and checks the selection last, so a change during the read turns
// into an error and not into a stale result.
TrustedActivationDocumentEnvelopeRef TrustedActivationAtomicStateCore::readLocked() {
    const StateSelection selection = beginStateOperation();
    TrustedActivationDocumentEnvelopeRef state = selection.selected->sharedEnvelope();
    configuration_.stateReadEffect("before read return");
    validateSelection(selection, "before read return");
    return state;
}

// Checks the caller's selection before saving, since the changed state was derived from it.
// Afterwards a fresh selection is validated as a whole, and the last call ties the result to the
// very envelope that save returned.
void TrustedActivationAtomicStateCore::finishUpdate(const StateSelection& selection, const Json& changedState,
                                                    const FaultInjector& faultInjector) {
    configuration_.stateReadEffect("before update publication");
    validateSelection(selection, "before update publication");
    const LoadedEnvelopeRef published = save(changedState, faultInjector);
    const StateSelection fresh = selectedEnvelope(nullptr);
    configuration_.stateReadEffect("before update return");
    validateSelection(fresh, "before update return");
    revalidateExactPublishedState(*published, "before update return");
}

// A state selected from the legacy "STATE" is always followed by a first
// slotted write, generation 0 with a SLOTTED marker that binds the legacy
// bytes, whatever generation the legacy envelope carries: a legacy envelope
// continued as g + 1 would be a lone slot without a marker, which every
// later selection refuses.
TrustedActivationAtomicStateCore::LoadedEnvelopeRef TrustedActivationAtomicStateCore::save(
    const Json& state, const FaultInjector& faultInjector) {
    const StateSelection selection = selectedEnvelope(nullptr);
    // A reference into selection, which stays alive and const for the whole call, so selected
    // remains usable after refreshed replaces selection in the checks.
    const LoadedEnvelopeRef& selected = selection.selected;
    const bool overLegacy = selected && selected->name() == SaveFiles::legacyStateName;
    const bool firstSlottedWrite = !selected || overLegacy || !selected->envelope().generation;

    TrustedActivationDocumentEnvelope envelope;
    envelope.schemaVersion = TrustedActivationDocumentEnvelope::slottedSchemaVersion;
    if (firstSlottedWrite) {
        envelope.generation = 0;
    } else {
        const std::uint64_t current = *selected->envelope().generation;
        // Adding one to the largest value would wrap to 0, which is the generation of a first
        // slotted write.
        if (current == std::numeric_limits<std::uint64_t>::max()) throw Error::corruptState("STATE generation");
        envelope.generation = current + 1;
        // Chains the new envelope to its predecessor: over generation 4 with hash h, this write
        // carries generation 5 and previousEnvelopeHash h. A first slotted write leaves the field
        // unset.
        envelope.previousEnvelopeHash = selected->envelopeHash();
    }
    envelope.state.value = canonicalState(state);
    // The state is serialized once, and the same bytes feed both the hash and the envelope, so the
    // two cannot disagree.
    const std::string stateBytes = TrustedActivationCanonical::jsonData(envelope.state.value);
    envelope.stateHash = TrustedActivationCanonical::digest(stateBytes);
    const std::string bytes = envelopeBytes(envelope, stateBytes);
    // Tested before any leaf is created, so an oversized state leaves the root untouched. A size
    // equal to the maximum is accepted.
    if (static_cast<std::int64_t>(bytes.size()) > SaveFiles::maximumStateBytes) {
        throw Error::corruptState("STATE capacity");
    }

    configuration_.stateReadEffect("before pending create");
    validateSelection(selection, "before pending create");
    const std::string pendingName = freshPendingName();
    if (!SaveFiles::isPendingLeafName(pendingName)) throw Error::insecureLayout("pending STATE name");
    const std::string destinationName(SaveFiles::slotName(*envelope.generation));

    platform::files::UniqueFd writer(::openat(rootFD_, pendingName.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                              SaveFiles::statePermissions));
    if (!writer.valid()) throw Error::corruptState("create STATE");
    if (::fchown(writer.get(), configuration_.expectedOwnerID, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(writer.get(), SaveFiles::statePermissions) != 0) {
        throw Error::insecureLayout("pending STATE");
    }
    try {
        TrustedUnifiedAuthorityStore::rejectExtendedACL(writer.get(), "pending STATE", true);
    } catch (...) {
        throw Error::insecureLayout("pending STATE ACL");
    }
    writeAll(writer.get(), bytes, std::string(SaveFiles::legacyStateName));
    try {
        // The contents must be durable before the leaf is renamed onto a slot; otherwise a power
        // loss could leave a slot name over missing bytes.
        synchronize(writer.get());
    } catch (...) {
        throw Error::corruptState("sync STATE");
    }
    // The new leaf has changed the root directory, so later checks use refreshed and no longer the
    // selection taken before it.
    StateSelection refreshed =
        refreshSelectionAfterPendingCreate(selection, pendingName, writer.get(), destinationName, bytes);
    faultInjector(TrustedUnifiedActivationFailpoint::afterStateFileSynced);

    // The marker goes out before the slot. If the process stops in between, reconcileSlottedState
    // finds a marker without slots and publishes the one pending leaf whose hash and generation
    // match the anchor.
    if (firstSlottedWrite) {
        configuration_.stateReadEffect("before slotted marker publication");
        validateSelection(refreshed, "before slotted marker publication");
        TrustedActivationSlottedMarker marker;
        marker.anchorSlotName = destinationName;
        marker.anchorGeneration = *envelope.generation;
        // The digest covers the whole envelope, not just the state, because recovery compares it
        // with envelopeHash().
        marker.anchorEnvelopeHash = TrustedActivationCanonical::digest(bytes);
        if (overLegacy) marker.legacyEnvelopeHash = selected->envelopeHash();
        refreshed.slottedMarker = writeSlottedMarker(marker, faultInjector);
        // Writing the marker changed the root again, so the inventory and parent identity held in
        // refreshed are taken anew before the next validation.
        refreshed.inventory = captureInventory();
        refreshed.parentIdentity = captureStateParent();
    }

    configuration_.stateReadEffect("before STATE rename");
    validateSelection(refreshed, "before STATE rename");
    const PublishedState published =
        publishPendingState(refreshed, writer.get(), pendingName, destinationName, bytes);
    const LoadedEnvelope& slot = *published.published;
    // Runs the hook first and the check second, so whatever happens to the slot during the hook is
    // seen by the check.
    const auto seam = [&](const std::string& phase) {
        configuration_.stateReadEffect(phase);
        revalidateExactPublishedState(slot, phase);
    };
    faultInjector(TrustedUnifiedActivationFailpoint::afterStateRenamed);
    revalidateExactPublishedState(slot, "after STATE rename");
    try {
        // The rename must be durable before the displaced predecessor or the legacy STATE goes;
        // otherwise a power loss could keep the removal but lose the rename.
        synchronize(rootFD_);
    } catch (...) {
        throw Error::corruptState("sync root");
    }
    seam("after STATE root synchronized");

    // After publication the predecessor is handled under the pending name, with the descriptor and
    // snapshot of the displaced envelope and not those of the new one.
    if (published.displaced) {
        quarantineAndRemoveExactPendingLeaf(pendingName, published.displaced->descriptor(),
                                            published.displaced->snapshot());
        seam("after displaced STATE cleanup");
        try {
            synchronize(rootFD_);
        } catch (...) {
            throw Error::corruptState("sync displaced STATE predecessor removal");
        }
        seam("after displaced STATE cleanup synchronized");
    }
    faultInjector(TrustedUnifiedActivationFailpoint::afterSlottedStateDirectorySyncedBeforeLegacyUnlink);
    revalidateExactPublishedState(slot, "before legacy STATE cleanup");

    if (overLegacy) {
        // The marker is loaded from the root again rather than reusing the local copy, so removal
        // rests on what is stored. Without a marker the legacy leaf stays.
        if (const auto marker = loadSlottedMarker()) {
            removeMarkerBoundLegacyState(marker->marker(), faultInjector);
            seam("after legacy STATE cleanup");
        }
    }
    faultInjector(TrustedUnifiedActivationFailpoint::afterDirectorySynced);
    revalidateExactPublishedState(slot, "after final STATE directory seam");
    seam("before STATE save acknowledgement");
    return published.published;
}

// Accepts only an envelope loaded from one of the two slots. One selected from the legacy "STATE"
// is refused by its name before its descriptor is looked at.
void TrustedActivationAtomicStateCore::revalidateExactPublishedState(const LoadedEnvelope& published,
                                                                     const std::string& phase) {
    const std::string& name = published.name();
    if ((name != SaveFiles::slotAName && name != SaveFiles::slotBName) ||
        static_cast<std::int64_t>(published.snapshot().bytes().size()) > SaveFiles::maximumStateBytes) {
        throw Error::corruptState("published STATE identity missing " + phase);
    }
    try {
        revalidateDescriptorBoundRead(published.descriptor(), published.snapshot(), name, SaveFiles::statePermissions,
                                      SaveFiles::maximumStateBytes);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), name + " changed after canonical parse");
    }
}

// The order matters. A flock belongs to the open file description, so another thread using the
// same lockFD_ would be granted it at once; if the mutex were released first, the unlock here
// could drop the lock that thread had just taken.
void TrustedActivationAtomicStateCore::leaveExclusiveSection() noexcept {
    operationLockSnapshot_.reset();
    ::flock(lockFD_, LOCK_UN);
    mutex_.unlock();
}

// Must be called with the section held, and leaves it exactly once on either path. If the lock
// boundary no longer matches, that error replaces the first one; otherwise the first is rethrown
// unchanged.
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
