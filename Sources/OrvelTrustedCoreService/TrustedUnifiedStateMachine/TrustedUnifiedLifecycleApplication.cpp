// How one provisional mount change and one lifecycle successor change the
// recovered state. Every check runs before the first change, so a refusal
// (always `conflict`) leaves the state as it was; every change is recorded
// in the undo first, so that a decision refused at a later step takes it back.

#include <algorithm>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedStateMachine/TrustedUnifiedStateUndo.hpp"

namespace orvel::trusted_core_service {

namespace {

using Kind = TrustedUnifiedLifecycleSuccessor::Kind;

// Throws on a false condition, which ends the calling `apply` at once and lets an undo in an
// enclosing scope roll back. Each broken rule raises the same case, so a caller can't tell from
// the error which one refused.
void requireLifecycleRule(bool condition) {
    if (!condition) throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::conflict);
}

// Builds the record that a prepare stores and that a commit or abort is compared with. The
// change's kind is left out, since it differs between the two while the ten fields copied here
// must not. The values are positional and must follow the order of the record's fields.
TrustedUnifiedProvisionalMountState provisionalState(const TrustedUnifiedProvisionalMountChange& change) {
    return TrustedUnifiedProvisionalMountState{change.provisionalID,
                                               change.mountID,
                                               change.mountIncarnationID,
                                               change.recoveryIdentityHash,
                                               change.peerSessionBindingHash,
                                               change.commitCapability,
                                               change.abortCapability,
                                               change.leaseID,
                                               change.expiresAtMilliseconds,
                                               change.readOnly};
}

// The mount the successor names, of the successor's incarnation.
TrustedUnifiedMountState& checkedMount(TrustedUnifiedRecoveredState& state,
                                       const TrustedUnifiedLifecycleSuccessor& successor) {
    // The test for `end()` has to come first, because the second half of the condition reads
    // through the iterator. The returned reference points into `mounts`, so a change made through
    // it alters the state directly and needs `saveMount` before it.
    const auto mount = state.mounts.find(successor.mountID);
    requireLifecycleRule(mount != state.mounts.end() && mount->second.mountIncarnationID == successor.mountIncarnationID);
    return mount->second;
}

// A mount without an active binding takes successors without one; a mount
// with one takes only successors carrying the same binding.
void requirePeer(const TrustedUnifiedMountState& mount, const TrustedUnifiedLifecycleSuccessor& successor) {
    // Two empty optionals compare equal, and an empty one never equals a filled one. After a
    // detach the active binding is empty, so a successor that still carries the old binding is
    // refused.
    requireLifecycleRule(mount.activePeerSessionBindingHash == successor.peerSessionBindingHash);
}

// Scans the open pins one by one and hands the predicate the pin, not its key. With no open pins
// the answer is false.
bool pinsHold(const TrustedUnifiedRecoveredState& state, auto&& predicate) {
    return std::any_of(state.openPins.begin(), state.openPins.end(),
                       [&](const auto& entry) { return predicate(entry.second); });
}

// The lease a renew or release acts on: of the successor's mount, not released.
TrustedUnifiedLeaseState& liveLease(TrustedUnifiedRecoveredState& state,
                                    const TrustedUnifiedLifecycleSuccessor& successor) {
    // `leaseID` is dereferenced unchecked, so a caller must first require that it is present, as
    // renew and release do. Expiry is not looked at here; only the `released` flag ends a lease.
    const auto lease = state.leases.find(*successor.leaseID);
    requireLifecycleRule(lease != state.leases.end() && lease->second.mountID == successor.mountID && !lease->second.released);
    return lease->second;
}

}  // namespace

// Applies one change on its own: the undo lives for this call, and a throw skips `keep()` so that
// its destructor rolls back. The overload taking an undo leaves that decision to its caller, who
// can group several changes under one undo.
void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedProvisionalMountChange& change) {
    TrustedUnifiedStateUndo undo(*this);
    apply(change, undo);
    undo.keep();
}

// Works as the overload above does, for a lifecycle successor.
void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedLifecycleSuccessor& successor) {
    TrustedUnifiedStateUndo undo(*this);
    apply(successor, undo);
    undo.keep();
}

// A prepare adds a provisional entry; a commit or an abort removes it. A commit adds nothing to
// `mounts` here: that takes a lifecycle successor of kind `mount`.
void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedProvisionalMountChange& change,
                                         TrustedUnifiedStateUndo& undo) {
    using ChangeKind = TrustedUnifiedProvisionalMountChange::Kind;
    if (change.kind == ChangeKind::prepare) {
        // The size is compared before the insertion, so the table can reach the maximum but not
        // pass it. With a maximum of 8, a prepare passes at 7 entries and is refused at 8.
        requireLifecycleRule(provisionalMounts.size() <
                static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumProvisionalMounts));
        requireLifecycleRule(!provisionalMounts.contains(change.provisionalID));
        // Closed and revoked mounts keep their entries in `mounts`, so their IDs are refused here
        // too.
        requireLifecycleRule(!mounts.contains(change.mountID));
        // The table is keyed by provisional ID, so only a scan can find another prepared entry for
        // the same mount.
        requireLifecycleRule(std::none_of(provisionalMounts.begin(), provisionalMounts.end(),
                             [&](const auto& entry) { return entry.second.mountID == change.mountID; }));
        // Must come before the insertion: it records that the key is absent, and rolling back then
        // erases the new entry. Saved afterwards, the new entry itself would be taken for the old
        // value.
        undo.saveEntry(provisionalMounts, change.provisionalID);
        provisionalMounts.emplace(change.provisionalID, provisionalState(change));
        return;
    }
    // A commit and an abort both end the prepared mount they repeat exactly.
    const auto prepared = provisionalMounts.find(change.provisionalID);
    requireLifecycleRule(prepared != provisionalMounts.end() && prepared->second == provisionalState(change));
    // The node moves into the undo, so `prepared` must not be used after this.
    undo.erase(provisionalMounts, prepared);
}

// Each case runs its checks, then saves the entries it is about to touch, then changes them. The
// references held across a save stay valid, because saving copies an entry and does not move it.
void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedLifecycleSuccessor& successor,
                                         TrustedUnifiedStateUndo& undo) {
    // Before a mount or lease entry changes.
    const auto saveMount = [&] { undo.saveEntry(mounts, successor.mountID); };
    const auto saveLease = [&](const std::string& leaseID) { undo.saveEntry(leases, leaseID); };
    switch (successor.kind) {
        case Kind::mount: {
            // Revoked mounts still count towards the limit, since no case here erases an entry
            // from `mounts`.
            requireLifecycleRule(mounts.size() < static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumMounts));
            requireLifecycleRule(!mounts.contains(successor.mountID));
            // Both are optional in a successor; the capability is dereferenced below, so its
            // presence has to be settled first.
            requireLifecycleRule(successor.peerSessionBindingHash && successor.rebindCapability);
            saveMount();
            // An absent `readOnly` counts as false.
            mounts.emplace(successor.mountID,
                           TrustedUnifiedMountState{successor.mountID, successor.mountIncarnationID,
                                                    successor.peerSessionBindingHash, std::nullopt,
                                                    successor.recoveryIdentityHash, *successor.rebindCapability,
                                                    successor.readOnly.value_or(false), false});
            return;
        }
        case Kind::rebind: {
            auto& mount = checkedMount(*this, successor);
            // A mount with an active binding has to be detached before another session can take it
            // over.
            requireLifecycleRule(!mount.activePeerSessionBindingHash);
            requireLifecycleRule(successor.peerSessionBindingHash.has_value());
            // With detached binding A, a successor naming previous A and new B passes; previous B
            // is refused, and so is new A, since a rebind must bring a different session binding.
            if (mount.detachedPeerSessionBindingHash) {
                requireLifecycleRule(successor.previousPeerSessionBindingHash == mount.detachedPeerSessionBindingHash);
                // Reading the previous binding is allowed here because the line above found it
                // equal to one that is present.
                requireLifecycleRule(*successor.peerSessionBindingHash != *successor.previousPeerSessionBindingHash);
            } else {
                requireLifecycleRule(!successor.previousPeerSessionBindingHash);
            }
            saveMount();
            mount.activePeerSessionBindingHash = successor.peerSessionBindingHash;
            // Once cleared, the mount holds an active binding and no detached one, until a detach
            // moves it back.
            mount.detachedPeerSessionBindingHash.reset();
            return;
        }
        case Kind::acquire: {
            // Released leases count as well, because a release keeps the entry.
            requireLifecycleRule(leases.size() < static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumLeases));
            requireLifecycleRule(successor.leaseID && successor.leaseExpiresAtMilliseconds);
            const auto& mount = checkedMount(*this, successor);
            requireLifecycleRule(!mount.revoked);
            requirePeer(mount, successor);
            requireLifecycleRule(!leases.contains(*successor.leaseID));
            // The lease copies the hash of the view published now, so without a published view
            // there is nothing to lease. A renewal leaves that hash as it is.
            requireLifecycleRule(publishedView.has_value());
            saveLease(*successor.leaseID);
            leases.emplace(*successor.leaseID,
                           TrustedUnifiedLeaseState{*successor.leaseID, successor.mountID, publishedView->viewHash,
                                                    *successor.leaseExpiresAtMilliseconds, false});
            return;
        }
        case Kind::renew: {
            requireLifecycleRule(successor.leaseID && successor.leaseExpiresAtMilliseconds);
            const auto& mount = checkedMount(*this, successor);
            requireLifecycleRule(!mount.revoked);
            requirePeer(mount, successor);
            auto& lease = liveLease(*this, successor);
            // The expiry must strictly grow: a lease expiring at 1000 can be renewed to 1001, but
            // not to 1000 or 900.
            requireLifecycleRule(lease.expiresAtMilliseconds < *successor.leaseExpiresAtMilliseconds);
            saveLease(*successor.leaseID);
            lease.expiresAtMilliseconds = *successor.leaseExpiresAtMilliseconds;
            return;
        }
        case Kind::release: {
            requireLifecycleRule(successor.leaseID.has_value());
            const auto& mount = checkedMount(*this, successor);
            requireLifecycleRule(!mount.revoked);
            requirePeer(mount, successor);
            auto& lease = liveLease(*this, successor);
            // An open pin on this lease blocks its release; pins on other leases of the mount do
            // not.
            requireLifecycleRule(!pinsHold(*this, [&](const TrustedUnifiedOpenPinState& pin) {
                return pin.leaseID == *successor.leaseID;
            }));
            saveLease(*successor.leaseID);
            // The entry stays with its flag set, so a second release fails in `liveLease` and the
            // lease ID cannot be acquired again.
            lease.released = true;
            return;
        }
        case Kind::detach: {
            auto& mount = checkedMount(*this, successor);
            requirePeer(mount, successor);
            saveMount();
            mount.detachedPeerSessionBindingHash = std::move(mount.activePeerSessionBindingHash);
            // A moved-from optional still counts as holding a value. Without this reset the mount
            // would seem to have an active binding, and a rebind would be refused.
            mount.activePeerSessionBindingHash.reset();
            return;
        }
        case Kind::close:
        // Close and revoke have the same effect. An open pin on the mount blocks both, whichever
        // lease it belongs to.
        case Kind::revoke: {
            auto& mount = checkedMount(*this, successor);
            requirePeer(mount, successor);
            requireLifecycleRule(!pinsHold(*this, [&](const TrustedUnifiedOpenPinState& pin) {
                return pin.mountID == successor.mountID;
            }));
            saveMount();
            mount.detachedPeerSessionBindingHash = std::move(mount.activePeerSessionBindingHash);
            mount.activePeerSessionBindingHash.reset();
            mount.revoked = true;
            // Releases the mount's leases along with it, saving each one before its flag changes.
            // Leases of other mounts are skipped and not saved.
            for (auto& [leaseID, lease] : leases) {
                if (lease.mountID != successor.mountID) continue;
                saveLease(leaseID);
                lease.released = true;
            }
            return;
        }
    }
}

}  // namespace orvel::trusted_core_service
