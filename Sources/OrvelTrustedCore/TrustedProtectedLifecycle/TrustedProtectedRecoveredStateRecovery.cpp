// Rebuilding a lifecycle state from a checkpoint read from disk.
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

namespace orvel::trusted_core {

namespace {

void requireRecovered(bool condition) {
    if (!condition) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

// Sorted by text, neighbours allowed to be equal.
template <typename Items, typename Key>
bool recoveredAscending(const Items& items, Key key) {
    // Starting at 1 lets empty and single-element arrays pass without reading out of range. Equal
    // neighbours pass too; the loops in `recovered` refuse them through their `contains` checks.
    for (std::size_t index = 1; index < items.size(); ++index) {
        if (key(items[index]) < key(items[index - 1])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks the values that concern the whole checkpoint first, then rebuilds mounts, then leases,
// because each lease is checked against the mount that holds it. The digest maps filled on the way
// also serve to find request identifiers used twice. The state is a local value, so a failed check
// leaves nothing half built.
TrustedProtectedRecoveredState TrustedProtectedRecoveredState::recovered(const TrustedProtectedCheckpoint& checkpoint) {
    // Floor: an end-of-millisecond cursor, or a request's own cursor.
    if (checkpoint.replayFloor && checkpoint.replayFloor->requestID != endOfMillisecondRequestID) {
        // For a floor that names a request, the cursor is derived again from the identifier and
        // must equal the stored one, so the stored milliseconds cannot disagree with it. The
        // end-of-millisecond text is exempt, and its time is checked only by the range test below.
        const auto cursor = TrustedProtectedValidation::requestCursor(checkpoint.replayFloor->requestID);
        requireRecovered(cursor == *checkpoint.replayFloor);
    }
    // Times.
    requireRecovered(checkpoint.checkpointAtMilliseconds >= 0);
    requireRecovered(checkpoint.replayRetentionMilliseconds >= TrustedProtectedStoreFormat::minimumReplayRetentionMilliseconds &&
                     checkpoint.replayRetentionMilliseconds <= TrustedProtectedStoreFormat::maximumReplayRetentionMilliseconds);
    if (checkpoint.replayFloor) {
        // A floor later than the checkpoint itself is refused. `checkpoint` makes the same test
        // before it returns, so it does not produce a checkpoint that fails here.
        requireRecovered(checkpoint.replayFloor->milliseconds >= 0 &&
                         checkpoint.replayFloor->milliseconds <= checkpoint.checkpointAtMilliseconds);
    }
    // Sizes and array order.
    requireRecovered(checkpoint.mounts.size() <= checkpointMountLimit);
    requireRecovered(checkpoint.leases.size() <= checkpointLeaseLimit);
    requireRecovered(recoveredAscending(checkpoint.mounts, [](const auto& m) -> const std::string& { return m.record.mountID; }));
    requireRecovered(recoveredAscending(checkpoint.leases, [](const auto& l) -> const std::string& { return l.acquire.leaseID; }));
    // Initialization and enrolment.
    TrustedProtectedValidation::hash(checkpoint.initialization.storeID);
    TrustedProtectedValidation::identifier(checkpoint.initialization.createdByBuild);
    if (checkpoint.enrollment) {
        TrustedProtectedValidation::enrollment(*checkpoint.enrollment);
    }

    TrustedProtectedRecoveredState state;
    state.initialization = checkpoint.initialization;
    state.enrollment = checkpoint.enrollment;
    state.replayFloor = checkpoint.replayFloor;
    state.checkpointReplayRetentionMilliseconds = checkpoint.replayRetentionMilliseconds;

    for (const auto& snapshot : checkpoint.mounts) {
        // Mount records are checked against the enrolment, which is dereferenced below. A
        // checkpoint without one is accepted only if it has no mounts.
        requireRecovered(state.enrollment.has_value());
        requireRecovered(!state.mounts.contains(snapshot.record.mountID));
        const auto& detached = snapshot.detachedPeerSessionBindingHashes;
        // Strict order, unlike `recoveredAscending`: a repeated hash would vanish silently when
        // the array is copied into a set, so it must be refused here.
        for (std::size_t index = 1; index < detached.size(); ++index) {
            requireRecovered(detached[index - 1] < detached[index]);
        }
        requireRecovered(snapshot.rebindRequestTombstones.size() <= checkpointTombstoneLimit);
        requireRecovered(recoveredAscending(snapshot.rebindRequestTombstones,
                                            [](const auto& t) -> const std::string& { return t.requestID; }));
        // A mount is either bound or detached with an eligible session, not both. Having neither
        // is accepted.
        requireRecovered(!(snapshot.activePeerSessionBindingHash && snapshot.eligibleDetachedPeerSessionBindingHash));
        if (snapshot.retired) {
            // These are the fields `checkpoint` empties when it retires a mount. Detached sessions
            // and the detach time may remain.
            requireRecovered(!snapshot.activePeerSessionBindingHash && !snapshot.eligibleDetachedPeerSessionBindingHash &&
                             !snapshot.lastRebindRecord && snapshot.rebindRequestTombstones.empty());
            TrustedProtectedValidation::mountRecord(snapshot.record, *state.enrollment);
        } else {
            TrustedProtectedValidation::mountRecord(snapshot.record, *state.enrollment);
            if (snapshot.activePeerSessionBindingHash) {
                TrustedProtectedValidation::hash(*snapshot.activePeerSessionBindingHash);
            }
            if (snapshot.eligibleDetachedPeerSessionBindingHash) {
                TrustedProtectedValidation::hash(*snapshot.eligibleDetachedPeerSessionBindingHash);
            }
        }
        for (const auto& hash : detached) {
            TrustedProtectedValidation::hash(hash);
        }
        requireRecovered(!snapshot.detachedAtMilliseconds || *snapshot.detachedAtMilliseconds >= 0);

        TrustedProtectedMountState mount;
        mount.record = snapshot.record;
        mount.activePeerSessionBindingHash = snapshot.activePeerSessionBindingHash;
        mount.eligibleDetachedPeerSessionBindingHash = snapshot.eligibleDetachedPeerSessionBindingHash;
        mount.detachedPeerSessionBindingHashes = {detached.begin(), detached.end()};
        mount.detachedAtMilliseconds = snapshot.detachedAtMilliseconds;
        mount.retired = snapshot.retired;
        for (const auto& tombstone : snapshot.rebindRequestTombstones) {
            (void)TrustedProtectedValidation::requestCursor(tombstone.requestID);
            TrustedProtectedValidation::hash(tombstone.requestDigest);
            requireRecovered(!mount.rebindRequestTombstones.contains(tombstone.requestID));
            // The map spans all mounts read so far, so a rebind identifier that appears under two
            // mounts is refused as well.
            requireRecovered(!state.rebindRequestDigests.contains(tombstone.requestID));
            mount.rebindRequestTombstones[tombstone.requestID] = tombstone.requestDigest;
            state.rebindRequestDigests[tombstone.requestID] = tombstone.requestDigest;
        }
        if (snapshot.lastRebindRecord) {
            const auto& record = *snapshot.lastRebindRecord;
            requireRecovered(!mount.rebindRequestTombstones.contains(record.requestID));
            requireRecovered(!state.rebindRequestDigests.contains(record.requestID));
            // The rebind is checked against the mount it belongs to, so the mount's record,
            // sessions and tombstones must be filled in before this call.
            TrustedProtectedValidation::rebindRecord(record, mount);
            state.rebindRequestDigests[record.requestID] = record.requestDigest;
            mount.lastRebindReplay = TrustedProtectedRebindReplay{record.requestDigest, record};
        }
        state.mounts.emplace(snapshot.record.mountID, std::move(mount));
    }
    // The size limit above counts retired mounts too, so 48 mounts can pass it; this check allows
    // at most 16 of them to be live.
    requireRecovered(state.liveMountCount() <= liveMountLimit);

    for (const auto& snapshot : checkpoint.leases) {
        const auto holder = state.mounts.find(snapshot.acquire.mountID);
        // The holder may be retired, but it must be present: a lease cannot outlive its mount's
        // entry.
        requireRecovered(holder != state.mounts.end());
        requireRecovered(!state.leases.contains(snapshot.acquire.leaseID));
        requireRecovered(snapshot.renewReplays.size() <= checkpointRenewReplayLimit);
        requireRecovered(recoveredAscending(snapshot.renewReplays,
                                            [](const auto& r) -> const std::string& { return r.requestID; }));
        // An unreleased lease marked retired must have expired by the checkpoint time. With a
        // checkpoint at 10000, an expiry of 10000 passes and 10001 is refused.
        requireRecovered(!(snapshot.retired && !snapshot.released &&
                           snapshot.expiresAtMilliseconds > checkpoint.checkpointAtMilliseconds));
        TrustedProtectedValidation::acquireRecord(snapshot.acquire, holder->second);

        TrustedProtectedLeaseState lease;
        lease.acquire = snapshot.acquire;
        lease.expiresAtMilliseconds = snapshot.expiresAtMilliseconds;
        lease.released = snapshot.released;
        lease.retired = snapshot.retired;
        for (const auto& renew : snapshot.renewReplays) {
            requireRecovered(!lease.renewReplays.contains(renew.requestID));
            // Renew identifiers must be unique across all leases, not just within this one.
            requireRecovered(!state.renewRequestDigests.contains(renew.requestID));
            TrustedProtectedValidation::renewRecord(renew, holder->second);
            lease.renewReplays[renew.requestID] = renew;
            state.renewRequestDigests[renew.requestID] = renew.requestDigest;
        }
        if (snapshot.releaseReplay) {
            const auto& release = *snapshot.releaseReplay;
            TrustedProtectedValidation::releaseRecord(release, holder->second);
            // A release record needs the `released` mark. The reverse is not required: a released
            // lease without a record passes.
            requireRecovered(snapshot.released);
            requireRecovered(!state.releaseRequestDigests.contains(release.requestID));
            state.releaseRequestDigests[release.requestID] = release.requestDigest;
            lease.releaseReplay = release;
        }
        state.leases.emplace(snapshot.acquire.leaseID, std::move(lease));
    }
    requireRecovered(state.liveLeaseCount() <= liveLeaseLimit);

    // Runs after the lease loop because it needs the complete set. A retired mount may still have
    // leases, but none that is running at the checkpoint time.
    for (const auto& [mountID, mount] : state.mounts) {
        if (!mount.retired) {
            continue;
        }
        for (const auto& [leaseID, lease] : state.leases) {
            requireRecovered(
                !TrustedProtectedValidation::isRunningLease(lease, mountID, checkpoint.checkpointAtMilliseconds));
        }
    }

    // The loops above filled only the rebind, renew and release digests. The mount instance, mount
    // request and acquire request indexes are still empty until this call.
    state.rebuildIndexes();
    return state;
}

}  // namespace orvel::trusted_core
