// Opening a first-generation store: bootstrap of a new root, reopening of an
// existing one, adoption of a legacy one, and the enrolment handed in.
//
// The bootstrap lock beside the root is held from the start of the open to
// its end; store.lock from the moment the root is whole until the object is
// destroyed. A crash anywhere leaves a marker whose phase says what the next
// open must find and what it resumes.

#include <sys/stat.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedFileOperations.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedDurability/TrustedDurableDirectory.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_core {

namespace ops = protected_file_operations;
using FS = TrustedProtectedFilesystem;
using Point = TrustedProtectedDurabilityPoint;

// Runs once, from the constructor. The order is bootstrap lock, intent, root, journal directory,
// store lock, recovery, then the commits; each step relies on what the earlier ones left in the
// fields. Failures are thrown and the constructor does the cleanup.
void TrustedProtectedAuthorityStore::open(const std::optional<TrustedProtectedEnrollment>& bootstrapEnrollment) {
    // Checked before any file is touched: a store whose largest possible checkpoint does not fit
    // in one record could not be compacted later.
    if (worstCaseCheckpointRecordByteCount() > maximumRecordBytes) {
        ops::failCorrupt();
    }
    const std::uint32_t owner = configuration_.expectedOwnerID;
    const std::string journalName(FS::journalDirectoryName);

    bootstrapLock_ = FS::openBootstrapLock(configuration_, durabilityBarrier_);
    const BootstrapLock& lock = *bootstrapLock_;
    if (lock.created) {
        callHook("bootstrap-lock", Point::afterBootstrapLockParentSyncBeforeIntent);
    }

    // Passed to the intent step, which reports through it that the root is a legacy one; the three
    // legacy branches below depend on it.
    bool legacyAdoption = false;
    const std::optional<BootstrapRecoveryMarker> intent = FS::beginOrReadBootstrapIntent(
        configuration_, lock, durabilityBarrier_, durabilityHook_, legacyAdoption,
        [this] { return makeInitialization(); });

    const RootPreparation preparation =
        FS::prepareRoot(configuration_, intent, lock, durabilityBarrier_, durabilityHook_);
    if (preparation.reportRootCreated) {
        callHook("bootstrap", Point::afterRootCreatedBeforeStoreOpen);
    }

    rootFD_ = FS::openDirectory(configuration_.systemRoot, configuration_.rootURL, owner, 0700);

    // A value here means that a bootstrap is still under way. It is the working copy whose phase
    // rises during this open, while intent keeps what was read at the start.
    std::optional<BootstrapRecoveryMarker> progress = preparation.bootstrapMarker;
    if (progress) {
        try {
            // An existing directory is accepted, since an earlier open may have stopped after
            // creating it. Every failure in this step is reported as a layout error.
            trusted_durability::TrustedDurableDirectory::createOrAcceptExisting(rootFD_, journalName, 0700,
                                                                               durabilityBarrier_);
        } catch (...) {
            ops::failLayout();
        }
        platform::files::FileStat journal;
        // As the directory may be an older one, its type, owner and mode are checked before the
        // marker may say that the journal is durable.
        if (platform::files::statAt(rootFD_, journalName.c_str(), journal) != 0 ||
            !FS::hasIdentity(journal, owner, S_IFDIR, 0700)) {
            ops::failLayout();
        }
        rewriteBootstrapStateIfRaised(*progress, BootstrapRecoveryPhase::journalDurable, lock,
                                      "bootstrap-state-journal");
        callHook("bootstrap", Point::afterJournalDirectoryCreatedBeforeStoreOpen);
    }

    journalFD_ = FS::openDirectory(rootFD_, journalName, owner, 0700);
    storeLockFD_ = FS::openAndLock(rootFD_, std::string(FS::storeLockName), owner, progress.has_value());
    // Both inventory checks run with store.lock held and before recover, so that recovery reads
    // only a directory whose contents were accepted.
    if (legacyAdoption) {
        FS::validateLegacyAdoptionRootInventory(rootFD_, journalFD_, owner);
    }
    if (progress) {
        FS::validateBootstrapJournalInventory(configuration_.systemRoot, configuration_.rootURL, *progress);
        ops::synchronizeOrLayout(durabilityBarrier_, rootFD_);
    }

    // The checks below read state_ and head_, so they must stay after this call.
    recover(legacyAdoption);

    // A marker in the completed phase promises a journal that begins with the same initialization.
    // A journal with none, or with another one, contradicts it.
    if (intent && intent->phase == BootstrapRecoveryPhase::completed &&
        (!state_.initialization || *state_.initialization != intent->initialization)) {
        ops::failCorrupt();
    }
    // The retention kept by a checkpoint must equal the configured one: 1000 in the journal and
    // 2000 in the configuration is refused. With no recovered value there is nothing to compare.
    if (state_.checkpointReplayRetentionMilliseconds &&
        *state_.checkpointReplayRetentionMilliseconds != configuration_.replayRetentionMilliseconds) {
        throw TrustedProtectedStoreError::unsupportedSchema();
    }

    // Called only when progress has a value. The bootstrap may be closed only over a journal whose
    // head is record 1 and whose initialization is the marker's; a head at sequence 2 with an
    // unfinished marker is corrupt.
    const auto completeBootstrap = [&] {
        if (!state_.initialization || *state_.initialization != progress->initialization || !head_ ||
            head_->sequence != 1) {
            ops::failCorrupt();
        }
        rewriteBootstrapStateIfRaised(*progress, BootstrapRecoveryPhase::completed, lock,
                                      "bootstrap-state-completed");
    };
    // A journal without an initialization is acceptable only during a bootstrap, which then writes
    // record 1. If an earlier open stopped after that record but before the completed marker,
    // state_ already has the initialization and the other branch only finishes the marker.
    if (!state_.initialization) {
        if (!progress) {
            ops::failCorrupt();
        }
        commit(TrustedProtectedJournalEvent::Factory::initialize(progress->initialization), "initialize",
               BootstrapProgress{lock, *progress});
        completeBootstrap();
    } else if (progress) {
        completeBootstrap();
    }

    if (legacyAdoption) {
        // Built after recovery because the marker describes the recovered initialization,
        // enrolment and head together with the names in the journal directory.
        const BootstrapRecoveryMarker marker = FS::legacyAdoptionMarker(
            configuration_, state_.initialization, state_.enrollment, head_, FS::directoryNames(journalFD_));
        FS::publishLegacyAdoptionMarker(marker, lock, durabilityBarrier_, durabilityHook_);
    }

    if (bootstrapEnrollment) {
        // Handing in the enrolment already stored changes nothing and writes no record; a
        // different one is refused and never replaces it.
        if (state_.enrollment) {
            if (*state_.enrollment != *bootstrapEnrollment) {
                ops::failCorrupt();
            }
        } else {
            commit(TrustedProtectedJournalEvent::Factory::enroll(*bootstrapEnrollment), "enroll", std::nullopt);
        }
    }

    detachRecoveredSessionsBeforeActivation();

    // `lock` refers to the object inside bootstrapLock_, so it must not be used after the reset.
    // store.lock stays held until closeDescriptors.
    FS::releaseBootstrapLock(*bootstrapLock_);
    bootstrapLock_.reset();
}

void TrustedProtectedAuthorityStore::rewriteBootstrapStateIfRaised(BootstrapRecoveryMarker& marker,
                                                                   BootstrapRecoveryPhase target,
                                                                   const BootstrapLock& bootstrapLock,
                                                                   std::string_view operation) {
    // The caller's marker changes only after the write has returned. If the write throws, the
    // marker still shows the old phase; if the phase would not rise, nothing is written.
    BootstrapRecoveryMarker raised = marker;
    raised.phase = raisedPhase(raised.phase, target);
    if (raised == marker) {
        return;
    }
    FS::writeBootstrapRecoveryMarker(raised, bootstrapLock, durabilityBarrier_, durabilityHook_, operation, false);
    marker = std::move(raised);
}

TrustedProtectedInitialization TrustedProtectedAuthorityStore::makeInitialization() {
    // Passed to the intent step as a callback. The nonce length is checked before encoding because
    // the hex text, two characters for each byte, becomes part of the store's identity.
    const platform::crypto::Bytes nonce = nonceSource_->nonce();
    if (nonce.size() != TrustedProtectedStoreFormat::nonceByteCount) {
        ops::failCorrupt();
    }
    return {TrustedProtectedStoreFormat::lowercaseHex(nonce), clock_->nowMilliseconds(), serviceBuild_};
}

}  // namespace orvel::trusted_core
