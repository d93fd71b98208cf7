// The store's read operations: the enrolment, the published and protected
// views, the preflight receipt, the view a data-plane session is bound to,
// open-file pins, the views compaction must keep and the next inode numbers.
// None of them changes the recovered state.

#include <limits>
#include <set>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Json/JsonError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;

// These helpers build the error and leave the throw to the caller, so the control flow stays
// visible at each check.
Error viewConflict() { return Error::of(Error::Case::conflict); }
Error unprovisioned() { return Error::of(Error::Case::unprovisioned); }
Error viewCapacityUnavailable() { return Error::of(Error::Case::capacityUnavailable); }

using unified_store_internal::kLargestInode;
// Upper bound for one range request: a count of 1024 is admitted, 1025 is refused.
constexpr std::int64_t kMaximumInodeCandidates = 1024;

}  // namespace

TrustedUnifiedEnrollment TrustedUnifiedAuthorityStore::enrollment() {
    return withAuthorityLock("enrollment()", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        if (!state_.enrollment) throw unprovisioned();
        return *state_.enrollment;
    });
}

// Ties the current view to a position in the journal. It takes no lock itself, so the caller must
// hold it and have followed the journal; otherwise the view hash and the head could describe an
// outdated state.
TrustedUnifiedCommitPreflightReceipt TrustedUnifiedAuthorityStore::preflightReceiptLocked() const {
    // All three parts are needed: an enrolled store that has not published a view yet still counts
    // as unprovisioned.
    if (!state_.enrollment || !state_.publishedView || !head_) throw unprovisioned();
    TrustedUnifiedCommitPreflightReceipt receipt;
    receipt.schemaVersion = TrustedUnifiedAuthorityFormat::schemaVersion;
    receipt.authorityID = state_.enrollment->authorityID;
    receipt.checkoutID = state_.enrollment->checkoutID;
    receipt.currentViewHash = state_.publishedView->viewHash;
    // Sequence and hash come from the same head, so together they name exactly one journal entry.
    receipt.journalSequence = head_->sequence;
    receipt.journalHeadHash = head_->receiptHash;
    return receipt;
}

TrustedUnifiedCommitPreflightReceipt TrustedUnifiedAuthorityStore::preflight() {
    return withAuthorityLock("preflight()", true, [&] {
        failIfPoisoned();
        followJournalForCallLocked();
        // The backend may not serve while the view store still owes the
        // authority a finalisation or a retirement.
        if (!state_.pendingProjectionReceipts.empty() || !state_.pendingWriteAssemblyOwnerRetirements.empty()) {
            throw viewConflict();
        }
        return preflightReceiptLocked();
    });
}

// Gives the same receipt as preflight() but without the test for pending work, so it can be
// obtained while projection receipts or owner retirements are still outstanding.
TrustedUnifiedCommitPreflightReceipt TrustedUnifiedAuthorityStore::projectionRecoveryPreflight() {
    return withAuthorityLock("projectionRecoveryPreflight()", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        return preflightReceiptLocked();
    });
}

TrustedUnifiedPublishedView TrustedUnifiedAuthorityStore::publishedView() {
    return withAuthorityLock("publishedView()", true, [&] {
        failIfPoisoned();
        followJournalForCallLocked();
        // Having no published view is an error here, not an empty result, so callers get a view or
        // an exception.
        if (!state_.publishedView) throw unprovisioned();
        return *state_.publishedView;
    });
}

// Looks up a view by hash among the protected ones. An unknown hash is an ordinary empty answer,
// and the view is returned by value, so the caller's copy does not depend on state_ after the lock
// is released.
std::optional<TrustedUnifiedPublishedView> TrustedUnifiedAuthorityStore::protectedView(const std::string& viewHash) {
    return withAuthorityLock("protectedView(viewHash:)", true, [&]() -> std::optional<TrustedUnifiedPublishedView> {
        failIfPoisoned();
        followJournalLocked();
        trusted_ipc::TrustedXPCWireValidation::hash(viewHash, "viewHash");
        const auto found = state_.protectedViews.find(viewHash);
        if (found == state_.protectedViews.end()) return std::nullopt;
        return found->second;
    });
}

std::optional<TrustedUnifiedPublishedView> TrustedUnifiedAuthorityStore::pinnedView(const std::string& openID) {
    // An open file keeps reading its view even after the store was poisoned:
    // this body alone does not test the flag. A poisoned object answers from
    // the state it has; it never recovers another one.
    return withAuthorityLock("pinnedView(openID:)", true, [&]() -> std::optional<TrustedUnifiedPublishedView> {
        if (!poisoned_) followJournalLocked();
        const auto pin = state_.openPins.find(openID);
        if (pin == state_.openPins.end()) return std::nullopt;
        const auto view = state_.protectedViews.find(pin->second.viewHash);
        // An unknown open ID is a normal empty answer, but a pin whose view is gone means the
        // state contradicts itself, so it is reported as corruption.
        if (view == state_.protectedViews.end()) throw Error::corruptStore("missing pinned view");
        return view->second;
    });
}

// Proves that the scope belongs to this enrolment and to a mount that is still active for the
// given peer session and recovery identity. The returned reference points into state_.mounts: use
// it only under the lock and before anything changes or reloads the state. All mismatches give the
// same conflict, so the caller does not learn which field differed.
const TrustedUnifiedMountState& TrustedUnifiedAuthorityStore::boundMountLocked(
    const trusted_ipc::TrustedXPCDataPlaneScope& scope, const std::string& peerSessionBindingHash,
    const std::string& recoveryIdentityHash) const {
    const auto& enrollment = state_.enrollment;
    if (!enrollment || enrollment->accountID != scope.accountID || enrollment->checkoutID != scope.checkoutID ||
        enrollment->namespaceID != scope.namespaceID) {
        throw viewConflict();
    }
    const auto found = state_.mounts.find(scope.mountID);
    if (found == state_.mounts.end()) throw viewConflict();
    const TrustedUnifiedMountState& mount = found->second;
    // Finding the mount ID is not enough. A scope that carries another incarnation, or comes with
    // another session binding, is refused although the mount itself exists.
    if (mount.revoked || mount.mountIncarnationID != scope.mountIncarnationID ||
        mount.activePeerSessionBindingHash != peerSessionBindingHash ||
        mount.recoveryIdentityHash != recoveryIdentityHash) {
        throw viewConflict();
    }
    return mount;
}

// Resolves the view a session may use right now. The mount binding is proved first, then write
// permission, then a live lease, and last the view itself; each step relies on identifiers the
// earlier ones have matched.
TrustedUnifiedPublishedView TrustedUnifiedAuthorityStore::resolveBoundView(
    const trusted_ipc::TrustedXPCDataPlaneScope& scope, const std::string& peerSessionBindingHash,
    const std::string& recoveryIdentityHash, std::int64_t nowMilliseconds, bool requiresWrite) {
    return withAuthorityLock(
        "resolveBoundView(scope:peerSessionBindingHash:recoveryIdentityHash:nowMilliseconds:requiresWrite:)", true,
        [&] {
            failIfPoisoned();
            followJournalLocked();
            scope.validate();
            trusted_ipc::TrustedXPCWireValidation::hash(peerSessionBindingHash, "peerSessionBindingHash");
            trusted_ipc::TrustedXPCWireValidation::hash(recoveryIdentityHash, "recoveryIdentityHash");
            const TrustedUnifiedMountState& mount = boundMountLocked(scope, peerSessionBindingHash, recoveryIdentityHash);
            // Tested after the binding, so a caller that is not bound to the mount gets a conflict
            // and does not learn that the mount is read-only.
            if (requiresWrite && mount.readOnly) throw Error::of(Error::Case::readOnly);
            if (nowMilliseconds < 0) throw viewConflict();
            const auto lease = state_.leases.find(scope.leaseID);
            // The lease must be live at the given time and name both this mount and this view.
            // validatedOpenPin() does not ask for liveness.
            if (lease == state_.leases.end() || lease->second.mountID != scope.mountID ||
                !lease->second.isLive(nowMilliseconds) || lease->second.viewHash != scope.viewHash) {
                throw viewConflict();
            }
            const auto view = state_.protectedViews.find(scope.viewHash);
            // The scope names the view by hash and by generation; a matching hash with another
            // generation is refused.
            if (view == state_.protectedViews.end() || view->second.generationID != scope.generationID) {
                throw viewConflict();
            }
            return view->second;
        });
}

// Checks an open file against the scope it is used with and returns the pinned node together with
// its view. Pin, lease and scope must agree on the mount and the view, so an open ID cannot be
// used through another mount's scope.
TrustedUnifiedValidatedOpenPin TrustedUnifiedAuthorityStore::validatedOpenPin(
    const std::string& openID, const trusted_ipc::TrustedXPCDataPlaneScope& scope,
    const std::string& peerSessionBindingHash, const std::string& recoveryIdentityHash,
    const std::optional<std::string>& handleID, std::optional<std::uint64_t> inode, bool requiresWrite,
    std::int64_t nowMilliseconds) {
    return withAuthorityLock(
        "validatedOpenPin(openID:scope:peerSessionBindingHash:recoveryIdentityHash:handleID:inode:requiresWrite:"
        "nowMilliseconds:)",
        true, [&] {
            failIfPoisoned();
            followJournalLocked();
            scope.validate();
            // The time is only checked for being negative; it plays no part in the lease test
            // below.
            if (nowMilliseconds < 0) throw viewConflict();
            const TrustedUnifiedMountState& mount = boundMountLocked(scope, peerSessionBindingHash, recoveryIdentityHash);
            const auto found = state_.openPins.find(openID);
            if (found == state_.openPins.end()) throw viewConflict();
            const TrustedUnifiedOpenPinState& pin = found->second;
            if (pin.mountID != scope.mountID || pin.leaseID != scope.leaseID || pin.viewHash != scope.viewHash) {
                throw viewConflict();
            }
            // The lease only has to name this mount and view: an open file
            // stays readable after its lease expired or was released.
            const auto lease = state_.leases.find(scope.leaseID);
            if (lease == state_.leases.end() || lease->second.mountID != scope.mountID ||
                lease->second.viewHash != scope.viewHash) {
                throw viewConflict();
            }
            // A given handle must equal both the pin's handle ID and its logical ID, so a pin in
            // which the two differ matches no given handle. Without a handle the test is skipped.
            if (handleID && (*handleID != pin.handleID || *handleID != pin.logicalID)) throw viewConflict();
            // An absent inode skips this test, while a given 0 is compared like any other number.
            if (inode && *inode != pin.inode) throw viewConflict();
            // Writing needs a pin that was opened for it; one opened in another mode gives a
            // conflict even on a writable mount.
            if (requiresWrite && pin.mode != trusted_ipc::TrustedVolumeOpenMode::write &&
                pin.mode != trusted_ipc::TrustedVolumeOpenMode::readWrite) {
                throw viewConflict();
            }
            const auto view = state_.protectedViews.find(pin.viewHash);
            if (view == state_.protectedViews.end() || view->second.generationID != scope.generationID) {
                throw viewConflict();
            }
            // Comes last, so readOnly is reported only when the pin, its mode and its view have
            // all matched.
            if (requiresWrite && mount.readOnly) throw Error::of(Error::Case::readOnly);

            TrustedUnifiedValidatedOpenPin validated;
            validated.openID = pin.openID;
            validated.mountID = pin.mountID;
            validated.leaseID = pin.leaseID;
            validated.view = view->second;
            // The node's attributes are taken from the pin, so they are the ones recorded there
            // and not looked up anew in the view.
            validated.node = TrustedUnifiedNodeBinding{pin.logicalID,         pin.inode,
                                                       pin.handleID,          pin.nodeMode,
                                                       pin.createdMilliseconds, pin.modifiedMilliseconds,
                                                       pin.itemVersion,       pin.contentDigest};
            validated.mode = pin.mode;
            return validated;
        });
}

// Collects the hashes of all views something still refers to: the published view, leases, open
// pins, pending projection receipts and recomputable reads. A new kind of reference to a view has
// to be added here, or the snapshot will not list that view as protected.
trusted_core::TrustedProjectionReachabilitySnapshot TrustedUnifiedAuthorityStore::projectionReachabilitySnapshot() {
    return withAuthorityLock("projectionReachabilitySnapshot()", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        if (!head_) throw unprovisioned();

        // Gathered before the leases are walked, because a pin can keep a lease's view after the
        // lease itself has lapsed.
        std::set<std::string> pinnedLeases;
        for (const auto& [openID, pin] : state_.openPins) pinnedLeases.insert(pin.leaseID);

        std::set<std::string> reachable;
        if (state_.publishedView) reachable.insert(state_.publishedView->viewHash);
        for (const auto& [leaseID, lease] : state_.leases) {
            // A pinned lease keeps its view whatever its expiry or release.
            if (pinnedLeases.contains(leaseID) || (!lease.released && lease.expiresAtMilliseconds > now_())) {
                reachable.insert(lease.viewHash);
            }
        }
        // Added directly as well, so a pin keeps its view even when its lease is no longer in the
        // lease map.
        for (const auto& [openID, pin] : state_.openPins) reachable.insert(pin.viewHash);
        // All three views stay reachable while the receipt is pending, whichever of them the
        // projection ends with.
        for (const auto& [transactionID, receipt] : state_.pendingProjectionReceipts) {
            reachable.insert(receipt.oldView.viewHash);
            reachable.insert(receipt.newView.viewHash);
            reachable.insert(receipt.authoritativeView.viewHash);
        }
        for (const auto& [keyHash, replay] : state_.replays) {
            // Only for these replies is the payload a coordinate naming a view; decoding the
            // payload of another kind would be wrong.
            if (replay.retention != TrustedUnifiedReplayRetention::recomputableRead) continue;
            const auto& payload = replay.result.payload;
            try {
                const auto coordinate = TrustedUnifiedCanonical::decode<TrustedUnifiedReadReplayCoordinate>(
                    std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
                reachable.insert(coordinate.viewHash);
            } catch (const platform::json::JsonError&) {
                throw Error::corruptStore("read replay coordinate");
            }
        }

        trusted_core::TrustedProjectionReachabilitySnapshot snapshot;
        // Sequence and receipt hash state which journal position the list was computed for.
        snapshot.authoritySequence = head_->sequence;
        snapshot.authorityReceiptHash = head_->receiptHash;
        // The set is ordered, so the views come out by view hash, each once.
        for (const auto& viewHash : reachable) {
            const auto view = state_.protectedViews.find(viewHash);
            // Skipping a missing view would hand out a list that looks complete but is not, so the
            // whole snapshot fails.
            if (view == state_.protectedViews.end()) throw Error::corruptStore("missing protected view");
            snapshot.protectedViews.push_back(
                trusted_core::TrustedProjectionViewCoordinate{view->second.viewHash, view->second.generationID,
                                                              view->second.routeHash});
        }
        return snapshot;
    });
}

// Reports the next number without reserving it: until a change to the state moves nextInode,
// repeated calls return the same value.
std::uint64_t TrustedUnifiedAuthorityStore::nextInodeCandidate() {
    return withAuthorityLock("nextInodeCandidate()", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        // The largest inode itself is not handed out, so reaching it means the numbers are used
        // up.
        if (!state_.nextInode || *state_.nextInode == kLargestInode) throw viewCapacityUnavailable();
        return *state_.nextInode;
    });
}

// Returns an inclusive range and reserves nothing. With nextInode at 10, a count of 3 gives 10 to
// 12.
TrustedUnifiedAuthorityStore::InodeCandidateRange TrustedUnifiedAuthorityStore::nextInodeCandidates(std::int64_t count) {
    return withAuthorityLock("nextInodeCandidates(count:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        if (count < 1 || count > kMaximumInodeCandidates) throw viewCapacityUnavailable();
        if (!state_.nextInode || *state_.nextInode == kLargestInode) throw viewCapacityUnavailable();
        const std::uint64_t first = *state_.nextInode;
        // The count is at least 1 here, so the cast cannot wrap. If first is 3 below the largest
        // inode, a count of 3 gives extra 2 and passes, while a count of 4 gives extra 3 and is
        // refused.
        const auto extra = static_cast<std::uint64_t>(count - 1);
        // `first` is below the largest value, so the last candidate must stay
        // below it too: first + extra < largest, written without overflow.
        if (extra >= kLargestInode - first) throw viewCapacityUnavailable();
        return InodeCandidateRange{first, first + extra};
    });
}

// Takes no lock and does not test for poisoning, since it only reads a flag.
bool TrustedUnifiedAuthorityStore::hasConfiguredProjectionAdmissionVerifier() const noexcept {
    return protectedViewVerifierConfigured_;
}

}  // namespace orvel::trusted_core_service
