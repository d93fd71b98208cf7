// Replay of one lifecycle journal event into the lifecycle state.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

namespace orvel::trusted_core {

namespace {

// Turns a failed condition into the corrupt-state error, so a rejected event always leaves by
// exception and callers need no result to test.
void requireReplay(bool condition) {
    if (!condition) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

bool replayIsHash(std::string_view text) noexcept { return TrustedProtectedValidation::hashExpression(text); }

// Looks the key up with find, because operator[] would add an empty entry for an unknown key. The
// result is a reference into the map, const or not as the map is, and holds only while that entry
// stays there.
template <typename Map>
auto& replayEntry(Map& map, const std::string& key) {
    const auto found = map.find(key);
    requireReplay(found != map.end());
    return found->second;
}

// What a renew and a release both need: the lease, not released and held on
// `mountID`, and that mount, still attached to a peer session.
struct LeaseOnAttachedMount {
    // Both members refer to entries inside the state's maps, so the pair must not outlive either
    // entry.
    const TrustedProtectedLeaseState& lease;
    const TrustedProtectedMountState& mount;
};

LeaseOnAttachedMount leaseOnAttachedMount(const TrustedProtectedRecoveredState& state, const std::string& leaseID,
                                          const std::string& mountID) {
    const auto& lease = replayEntry(state.leases, leaseID);
    // The lease has to be held on the very mount the record names. A renew that names another
    // mount fails here, even when that mount is attached.
    requireReplay(!lease.released && lease.acquire.mountID == mountID);
    const auto& mount = replayEntry(state.mounts, mountID);
    requireReplay(mount.activePeerSessionBindingHash.has_value());
    return {lease, mount};
}

}  // namespace

// The lease events change the state only after every check has passed.

const TrustedProtectedAcquireRecord& TrustedProtectedRecoveredState::checkedAcquire(
    const TrustedProtectedJournalEvent& event) const {
    // The returned reference points into the event, so the event must outlive its use.
    // checkApplication drops the result, while apply goes on to store from it.
    requireReplay(event.acquire.has_value());
    const auto& record = *event.acquire;
    const auto found = mounts.find(record.mountID);
    requireReplay(found != mounts.end());
    const auto& mount = found->second;
    // The acquire must have been made against the view hash the enrollment holds now. The strict
    // less-than leaves room for the lease about to be added: with a limit of 4, an acquire passes
    // at 3 live leases and fails at 4.
    requireReplay(enrollment && enrollment->currentViewHash == record.expectedViewHash &&
                  liveLeaseCount() < liveLeaseLimit);
    // Both identifiers must be new, because apply stores through operator[] and would otherwise
    // replace an existing lease or index entry.
    requireReplay(!leases.contains(record.leaseID));
    requireReplay(!acquireRequestIDs.contains(record.requestID));
    requireReplay(mount.activePeerSessionBindingHash.has_value() &&
                  mount.record.mountIncarnationID == record.holderMountIncarnationID);
    TrustedProtectedValidation::acquireRecord(record, mount);
    return record;
}

const TrustedProtectedRenewRecord& TrustedProtectedRecoveredState::checkedRenew(
    const TrustedProtectedJournalEvent& event) const {
    requireReplay(event.renew.has_value());
    const auto& record = *event.renew;
    const LeaseOnAttachedMount held = leaseOnAttachedMount(*this, record.leaseID, record.mountID);
    // The renewals kept on one lease are capped. The size is tested before apply adds its entry,
    // so the map can reach the limit but not pass it.
    requireReplay(!held.lease.renewReplays.contains(record.requestID) &&
                  held.lease.renewReplays.size() < renewReplayLimit);
    // This index spans the leases, so a request identifier already used to renew a different lease
    // is refused too, which the lease's own map could not show.
    requireReplay(!renewRequestDigests.contains(record.requestID));
    TrustedProtectedValidation::renewRecord(record, held.mount);
    return record;
}

const TrustedProtectedReleaseRecord& TrustedProtectedRecoveredState::checkedRelease(
    const TrustedProtectedJournalEvent& event) const {
    requireReplay(event.release.has_value());
    const auto& record = *event.release;
    const LeaseOnAttachedMount held = leaseOnAttachedMount(*this, record.leaseID, record.mountID);
    // A second release of the same lease has already failed in leaseOnAttachedMount, whatever its
    // request identifier. This line catches an identifier reused for another lease.
    requireReplay(!releaseRequestDigests.contains(record.requestID));
    TrustedProtectedValidation::releaseRecord(record, held.mount);
    return record;
}

// Answers true for exactly the kinds checkApplication accepts, so ask this first. An unknown kind
// gives false here instead of an exception.
bool TrustedProtectedRecoveredState::checksBeforeChanging(const TrustedProtectedJournalEvent& event) {
    using Kind = TrustedProtectedJournalEvent::Kind;
    const auto kind = TrustedProtectedJournalEvent::kindNamed(event.kind);
    return kind && (*kind == Kind::acquire || *kind == Kind::renew || *kind == Kind::release);
}

// A dry run of apply for the lease events: it goes through the same checked functions, so both
// reach the same verdict on the same state, and it reports only by throwing. Any other known kind
// is a mistake of the caller, hence logic_error and not a store error.
void TrustedProtectedRecoveredState::checkApplication(const TrustedProtectedJournalEvent& event) const {
    using Kind = TrustedProtectedJournalEvent::Kind;
    event.validateShape();
    const auto kind = TrustedProtectedJournalEvent::kindNamed(event.kind);
    if (!kind) {
        throw TrustedProtectedStoreError::unsupportedSchema();
    }
    switch (*kind) {
        case Kind::acquire: static_cast<void>(checkedAcquire(event)); return;
        case Kind::renew: static_cast<void>(checkedRenew(event)); return;
        case Kind::release: static_cast<void>(checkedRelease(event)); return;
        default: throw std::logic_error("only the lease events are checked apart from their application");
    }
}

void TrustedProtectedRecoveredState::apply(const TrustedProtectedJournalEvent& event) {
    using Kind = TrustedProtectedJournalEvent::Kind;
    event.validateShape();
    const auto kind = TrustedProtectedJournalEvent::kindNamed(event.kind);
    // An unknown kind is reported as an unsupported schema, which keeps it apart from an event
    // that contradicts the state.
    if (!kind) {
        throw TrustedProtectedStoreError::unsupportedSchema();
    }
    switch (*kind) {
        case Kind::initialize: {
            // Initialization comes first and once. The cases build on each other: enroll needs the
            // initialization, and mount needs the enrollment.
            requireReplay(!initialization && !enrollment && mounts.empty());
            requireReplay(event.initialization.has_value());
            const auto& payload = *event.initialization;
            requireReplay(replayIsHash(payload.storeID));
            TrustedProtectedValidation::identifier(payload.createdByBuild);
            requireReplay(payload.createdAtMilliseconds >= 0);
            initialization = payload;
            return;
        }
        case Kind::enroll: {
            requireReplay(initialization && !enrollment && mounts.empty());
            requireReplay(event.enrollment.has_value());
            TrustedProtectedValidation::enrollment(*event.enrollment);
            enrollment = *event.enrollment;
            return;
        }
        case Kind::mount: {
            requireReplay(enrollment.has_value());
            requireReplay(event.mount.has_value());
            const auto& record = *event.mount;
            requireReplay(liveMountCount() < liveMountLimit);
            // The mount, instance and request identifiers must all be new, since the three
            // assignments below would silently overwrite an existing entry.
            requireReplay(!mounts.contains(record.mountID));
            requireReplay(!mountByInstanceID.contains(record.mountInstanceID));
            requireReplay(!mountRequestIDs.contains(record.requestID));
            TrustedProtectedValidation::mountRecord(record, *enrollment);
            TrustedProtectedMountState mount;
            mount.record = record;
            mount.activePeerSessionBindingHash = record.activePeerSessionBindingHash;
            // The mount is moved from here, so the two index lines after it read their keys from
            // the event's record.
            mounts[record.mountID] = std::move(mount);
            mountByInstanceID[record.mountInstanceID] = record.mountID;
            mountRequestIDs[record.requestID] = record.mountID;
            return;
        }
        case Kind::detach: {
            requireReplay(event.detach.has_value());
            const auto& record = *event.detach;
            requireReplay(!record.mountIDs.empty() && record.mountIDs.size() <= detachMountIDLimit);
            // Strictly ascending order rules out duplicates in the same pass: "a", "b" passes,
            // while "b", "a" and "a", "a" both fail. A list of one skips the loop.
            for (std::size_t index = 1; index < record.mountIDs.size(); ++index) {
                requireReplay(record.mountIDs[index - 1] < record.mountIDs[index]);
            }
            requireReplay(record.detachedAtMilliseconds >= 0);
            requireReplay(replayIsHash(record.detachedPeerSessionBindingHash));
            for (const auto& mountID : record.mountIDs) {
                auto& mount = replayEntry(mounts, mountID);
                // Each listed mount must be attached to the one session being detached. A mount
                // that is already detached holds no hash, and an empty optional never equals a
                // value, so it fails as well.
                requireReplay(mount.activePeerSessionBindingHash == record.detachedPeerSessionBindingHash);
                mount.activePeerSessionBindingHash.reset();
                // The eligible hash is the one a later recovery or rebind must name as its
                // previous session. The set keeps growing with each detach, so that a session once
                // detached from this mount cannot be attached to it again.
                mount.eligibleDetachedPeerSessionBindingHash = record.detachedPeerSessionBindingHash;
                mount.detachedPeerSessionBindingHashes.insert(record.detachedPeerSessionBindingHash);
                mount.detachedAtMilliseconds = record.detachedAtMilliseconds;
            }
            return;
        }
        case Kind::recoverMount: {
            requireReplay(event.mountRecovery.has_value());
            const auto& record = *event.mountRecovery;
            auto& mount = replayEntry(mounts, record.mountID);
            // A recovery repeats the original mount request, so identifier, digest and incarnation
            // must all match it. A rebind, in contrast, brings a new request identifier of its
            // own.
            requireReplay(mount.record.requestID == record.requestID &&
                          mount.record.requestDigest == record.requestDigest &&
                          mount.record.mountIncarnationID == record.mountIncarnationID);
            // Only the latest detachment counts. If session A was detached, B attached and then B
            // detached, the previous hash must be B, and A is also refused as the new session by
            // the next check.
            requireReplay(!mount.activePeerSessionBindingHash &&
                          mount.eligibleDetachedPeerSessionBindingHash == record.previousPeerSessionBindingHash);
            requireReplay(!mount.detachedPeerSessionBindingHashes.contains(record.activePeerSessionBindingHash));
            TrustedProtectedValidation::mountRecoveryRecord(record, mount);
            mount.activePeerSessionBindingHash = record.activePeerSessionBindingHash;
            // Clearing the eligible hash uses up the detachment, so a second recovery or rebind
            // fails until the mount is detached again. The set of detached hashes stays.
            mount.eligibleDetachedPeerSessionBindingHash.reset();
            mount.detachedAtMilliseconds.reset();
            return;
        }
        case Kind::rebind: {
            requireReplay(event.rebind.has_value());
            const auto& record = *event.rebind;
            auto& mount = replayEntry(mounts, record.mountID);
            requireReplay(!rebindRequestDigests.contains(record.requestID));
            // Tested before the previous rebind is moved into the tombstones below, which adds at
            // most one entry, so their number cannot pass the limit.
            requireReplay(mount.rebindRequestTombstones.size() < rebindTombstoneLimit);
            requireReplay(mount.record.mountIncarnationID == record.mountIncarnationID &&
                          !mount.activePeerSessionBindingHash &&
                          mount.eligibleDetachedPeerSessionBindingHash == record.previousPeerSessionBindingHash);
            requireReplay(!mount.detachedPeerSessionBindingHashes.contains(record.activePeerSessionBindingHash));
            TrustedProtectedValidation::rebindRecord(record, mount);
            // The previous rebind has to be saved before lastRebindReplay is overwritten, since
            // last refers into it. After rebinds R1, R2 and R3, the mount holds R3 as its latest
            // and R1 and R2 as tombstones.
            if (mount.lastRebindReplay) {
                const auto& last = *mount.lastRebindReplay;
                requireReplay(!mount.rebindRequestTombstones.contains(last.record.requestID));
                mount.rebindRequestTombstones[last.record.requestID] = last.requestDigest;
            }
            mount.lastRebindReplay = TrustedProtectedRebindReplay{record.requestDigest, record};
            mount.activePeerSessionBindingHash = record.activePeerSessionBindingHash;
            mount.eligibleDetachedPeerSessionBindingHash.reset();
            mount.detachedAtMilliseconds.reset();
            // The index covers the latest rebind as well as the tombstones, the same content
            // rebuildIndexes restores from the mounts.
            rebindRequestDigests[record.requestID] = record.requestDigest;
            return;
        }
        case Kind::acquire: {
            const auto& record = checkedAcquire(event);
            TrustedProtectedLeaseState lease;
            lease.acquire = record;
            // The expiry is copied out of the record because renewals move it, while the acquire
            // record stays as it was written.
            lease.expiresAtMilliseconds = record.expiresAtMilliseconds;
            leases[record.leaseID] = std::move(lease);
            acquireRequestIDs[record.requestID] = record.leaseID;
            return;
        }
        case Kind::renew: {
            const auto& record = checkedRenew(event);
            // The iterator is used without a test because checkedRenew has just proved that the
            // lease exists. Without that call first, an unknown lease would dereference end().
            auto& lease = leases.find(record.leaseID)->second;
            lease.renewReplays[record.requestID] = record;
            // The record carries the new expiry as an absolute time, so it replaces the old one
            // and leaseMilliseconds is not added.
            lease.expiresAtMilliseconds = record.expiresAtMilliseconds;
            renewRequestDigests[record.requestID] = record.requestDigest;
            return;
        }
        case Kind::release: {
            const auto& record = checkedRelease(event);
            auto& lease = leases.find(record.leaseID)->second;
            // The released lease stays in the map, so its identifier still blocks a new acquire,
            // and later renewals and releases of it are refused.
            lease.released = true;
            lease.releaseReplay = record;
            releaseRequestDigests[record.requestID] = record.requestDigest;
            return;
        }
        case Kind::checkpoint: {
            requireReplay(event.checkpoint.has_value());
            // The checkpoint is rebuilt in a local state first, so if the rebuild or the
            // comparison throws, the current state is unchanged. Without an initialization there
            // is nothing to compare with, and the checkpoint becomes the starting state.
            TrustedProtectedRecoveredState rebuilt = recovered(*event.checkpoint);
            if (initialization) {
                rebuilt.validateCompaction(*this, *event.checkpoint);
            }
            *this = std::move(rebuilt);
            return;
        }
    }
    // Every case above returns, so this is reached only by a kind value that has no case.
    throw TrustedProtectedStoreError::unsupportedSchema();
}

}  // namespace orvel::trusted_core
