// Checkpoint construction and compaction validation of the lifecycle state.
#include <algorithm>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

namespace orvel::trusted_core {

namespace {

void requireCompaction(bool condition) {
    if (!condition) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

// The cursor is at or below the compacted floor; no floor covers nothing.
bool compactionCovers(const TrustedProtectedRecoveredState& compacted, std::string_view requestID) {
    const auto cursor = TrustedProtectedValidation::requestCursor(requestID);
    return compacted.replayFloor.has_value() && cursor <= *compacted.replayFloor;
}

// Used for a request the compacted state no longer holds. Such a request must lie at or below the
// floor; otherwise it would be neither remembered nor covered, and a repeat of it could not be
// told from a new request.
void requireCompactionCovered(const TrustedProtectedRecoveredState& compacted, std::string_view requestID) {
    requireCompaction(compactionCovers(compacted, requestID));
}

// Drops the oldest renew records of a lease above `cap`, raising the floor
// over each.
void checkpointTrimRenewReplays(TrustedProtectedRecoveredState& copy, TrustedProtectedLeaseState& lease,
                                std::size_t cap) {
    // A lease holding exactly `cap` records is left alone, unlike a mount holding `cap`
    // tombstones, which is trimmed below.
    if (lease.renewReplays.size() <= cap) {
        return;
    }
    std::vector<std::string> keys;
    keys.reserve(lease.renewReplays.size());
    for (const auto& [key, record] : lease.renewReplays) {
        keys.push_back(key);
    }
    // The map iterates in key text order, which need not be request order, so the keys are sorted
    // by cursor first. The comparator looks the records up in the map, so nothing may be erased
    // until the sort is done.
    std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
        return TrustedProtectedRecoveredState::requestOrderBefore(lease.renewReplays.at(a).requestID,
                                                                  lease.renewReplays.at(b).requestID);
    });
    // With 10 records and a cap of 8, `drop` is 2 and the two oldest go. The floor is raised
    // before each erase because the identifier is read from the record being erased.
    const std::size_t drop = keys.size() - cap;
    for (std::size_t index = 0; index < drop; ++index) {
        copy.raiseReplayFloor(lease.renewReplays.at(keys[index]).requestID);
        lease.renewReplays.erase(keys[index]);
    }
}

// Drops the oldest tombstones of a mount that reached `cap`, keeping cap − 1.
void checkpointTrimTombstones(TrustedProtectedRecoveredState& copy, TrustedProtectedMountState& mount,
                              std::size_t cap) {
    // With a cap of 8, a mount with 7 tombstones is left alone and one with 8 loses its oldest (8
    // − 8 + 1 = 1). That leaves room for another tombstone before the mount reaches the cap again.
    if (mount.rebindRequestTombstones.size() < cap) {
        return;
    }
    std::vector<TrustedProtectedReplayCursor> cursors;
    cursors.reserve(mount.rebindRequestTombstones.size());
    for (const auto& [requestID, digest] : mount.rebindRequestTombstones) {
        // A cursor carries its request identifier, so the sorted cursors serve both to raise the
        // floor and as the map keys to erase.
        cursors.push_back(TrustedProtectedValidation::requestCursor(requestID));
    }
    std::sort(cursors.begin(), cursors.end());
    const std::size_t drop = cursors.size() - cap + 1;
    for (std::size_t index = 0; index < drop; ++index) {
        copy.raiseReplayFloor(cursors[index]);
        mount.rebindRequestTombstones.erase(cursors[index].requestID);
    }
}

TrustedProtectedMountSnapshot checkpointMountSnapshot(const TrustedProtectedMountState& mount) {
    TrustedProtectedMountSnapshot snapshot;
    snapshot.record = mount.record;
    snapshot.activePeerSessionBindingHash = mount.activePeerSessionBindingHash;
    snapshot.eligibleDetachedPeerSessionBindingHash = mount.eligibleDetachedPeerSessionBindingHash;
    // A std::set iterates in ascending byte order; so does a std::map.
    snapshot.detachedPeerSessionBindingHashes = {mount.detachedPeerSessionBindingHashes.begin(),
                                                 mount.detachedPeerSessionBindingHashes.end()};
    snapshot.detachedAtMilliseconds = mount.detachedAtMilliseconds;
    // Only the record is stored. Recovery takes the replay's digest from the record's own
    // `requestDigest`, so the two must be equal for the state to survive the round trip.
    if (mount.lastRebindReplay) {
        snapshot.lastRebindRecord = mount.lastRebindReplay->record;
    }
    for (const auto& [requestID, digest] : mount.rebindRequestTombstones) {
        snapshot.rebindRequestTombstones.push_back({requestID, digest});
    }
    snapshot.retired = mount.retired;
    return snapshot;
}

TrustedProtectedLeaseSnapshot checkpointLeaseSnapshot(const TrustedProtectedLeaseState& lease) {
    TrustedProtectedLeaseSnapshot snapshot;
    snapshot.acquire = lease.acquire;
    snapshot.expiresAtMilliseconds = lease.expiresAtMilliseconds;
    snapshot.released = lease.released;
    // Renew records in ascending order of their own request identifier.
    for (const auto& [key, record] : lease.renewReplays) {
        snapshot.renewReplays.push_back(record);
    }
    // Recovery refuses renew records that are not ascending by the text of `requestID`. This is
    // plain text order, not the cursor order used for trimming.
    std::sort(snapshot.renewReplays.begin(), snapshot.renewReplays.end(),
              [](const auto& a, const auto& b) { return a.requestID < b.requestID; });
    snapshot.releaseReplay = lease.releaseReplay;
    snapshot.retired = lease.retired;
    return snapshot;
}

}  // namespace

// Compacts a copy in a fixed order: raise the floor to the cutoff, retire leases, retire mounts,
// trim the retired entries, then take the snapshots. Any failed step throws and the copy is
// discarded. The state must already be initialized and the time must not be negative.
TrustedProtectedCheckpoint TrustedProtectedRecoveredState::checkpoint(
    std::int64_t atMilliseconds, const TrustedProtectedStoreConfiguration& configuration) const {
    requireCompaction(atMilliseconds >= 0);
    configuration.validateRetentionAndCaps();
    requireCompaction(initialization.has_value());

    TrustedProtectedRecoveredState copy = *this;
    // For a time of 10000 and a retention of 4000 the cutoff is 6000, and the floor then covers
    // each request up to the end of millisecond 6000. If the retention exceeds the time, the
    // cutoff is 0. A floor that is already higher stays.
    const std::int64_t cutoff = replayCutoff(atMilliseconds, configuration.replayRetentionMilliseconds);
    copy.raiseReplayFloor(endOfMillisecondCursor(cutoff));

    const auto renewCap = static_cast<std::size_t>(configuration.maximumRenewReplaysPerLease);
    // Leases are handled before mounts because the mount loop reads the `retired` marks set here
    // to decide whether a mount is still held by a lease.
    for (auto& [leaseID, lease] : copy.leases) {
        checkpointTrimRenewReplays(copy, lease, renewCap);
        // The bound is inclusive: a lease expiring exactly at the checkpoint time is retired.
        // Recovery and `validateCompaction` use the same bound, so changing it here alone could
        // make them refuse the result.
        if (lease.released || lease.expiresAtMilliseconds <= atMilliseconds) {
            lease.retired = true;
        }
    }

    const auto tombstoneCap = static_cast<std::size_t>(configuration.maximumRebindRequestTombstonesPerMount);
    for (auto& [mountID, mount] : copy.mounts) {
        if (mount.retired) {
            continue;
        }
        checkpointTrimTombstones(copy, mount, tombstoneCap);
        // Only the eligible session stays detached. A detach always puts it
        // in the set, but a stored checkpoint can carry an eligible hash that
        // is not: adding it here would grow the set, which the compaction
        // check refuses, and every later checkpoint of the store would fail.
        const auto& eligible = mount.eligibleDetachedPeerSessionBindingHash;
        // Must be worked out before the set is cleared, since it asks whether the set contains the
        // eligible session.
        const bool keepEligible = eligible && mount.detachedPeerSessionBindingHashes.contains(*eligible);
        mount.detachedPeerSessionBindingHashes.clear();
        if (keepEligible) {
            mount.detachedPeerSessionBindingHashes.insert(*eligible);
        }
        const std::string& heldMountID = mountID;
        const bool holdsUnretiredLease = std::any_of(copy.leases.begin(), copy.leases.end(), [&](const auto& entry) {
            return entry.second.acquire.mountID == heldMountID && !entry.second.retired;
        });
        // A mount is retired only when it is detached, has no unretired lease, and was detached at
        // or before the cutoff. With a cutoff of 6000, a detach at 6000 qualifies and one at 6001
        // does not.
        if (!mount.activePeerSessionBindingHash && !holdsUnretiredLease && mount.detachedAtMilliseconds &&
            *mount.detachedAtMilliseconds <= cutoff) {
            // The rebind requests are about to be forgotten, so the floor is first raised over
            // each of them. `validateCompaction` refuses a checkpoint that lost a rebind request
            // lying above its floor.
            if (mount.lastRebindReplay) {
                copy.raiseReplayFloor(mount.lastRebindReplay->record.requestID);
            }
            for (const auto& [requestID, digest] : mount.rebindRequestTombstones) {
                copy.raiseReplayFloor(requestID);
            }
            // Recovery refuses a retired mount that still has an eligible session, a last rebind
            // or tombstones, so all three are emptied together. The detach time is kept, because
            // `validateCompaction` requires it unchanged.
            mount.eligibleDetachedPeerSessionBindingHash.reset();
            mount.lastRebindReplay.reset();
            mount.rebindRequestTombstones.clear();
            mount.retired = true;
        }
    }

    // Runs after both loops so that entries retired just now count towards the caps too. It can
    // raise the floor again, so the floor is copied into the result only afterwards.
    copy.trimRetiredAuthority(configuration.maximumRetiredMounts, configuration.maximumRetiredLeases);

    TrustedProtectedCheckpoint result;
    result.checkpointAtMilliseconds = atMilliseconds;
    result.replayRetentionMilliseconds = configuration.replayRetentionMilliseconds;
    result.replayFloor = copy.replayFloor;
    result.initialization = *copy.initialization;
    result.enrollment = copy.enrollment;
    // Maps iterate in ascending byte order of their keys, the mount and
    // lease identifiers.
    for (const auto& [mountID, mount] : copy.mounts) {
        result.mounts.push_back(checkpointMountSnapshot(mount));
    }
    for (const auto& [leaseID, lease] : copy.leases) {
        result.leases.push_back(checkpointLeaseSnapshot(lease));
    }

    // Requests forgotten here may carry times after `atMilliseconds` (the
    // clock stepped back since they were journaled). A floor raised past the
    // checkpoint's own time is one recovery refuses: committing it would
    // leave a journal that can no longer be opened, so refuse to build it.
    requireCompaction(result.replayFloor && result.replayFloor->milliseconds <= atMilliseconds);
    // Nothing else may slip through: the checkpoint must rebuild.
    (void)recovered(result);
    return result;
}

// Compares the two states in four passes: mounts kept, mounts dropped, leases kept, leases
// dropped. A compaction may retire or forget entries but not add any, and a forgotten request must
// be covered by the new floor. The checks that `recovered` made while building the receiver are
// not all repeated here.
void TrustedProtectedRecoveredState::validateCompaction(const TrustedProtectedRecoveredState& previous,
                                                        const TrustedProtectedCheckpoint& checkpoint) const {
    const TrustedProtectedRecoveredState& compacted = *this;
    requireCompaction(compacted.initialization == previous.initialization);
    requireCompaction(compacted.enrollment == previous.enrollment);
    // Once a state has been rebuilt from a checkpoint, the next checkpoint must use the same
    // retention. A state never rebuilt from one sets no such condition.
    if (previous.checkpointReplayRetentionMilliseconds) {
        requireCompaction(*previous.checkpointReplayRetentionMilliseconds == checkpoint.replayRetentionMilliseconds);
    }
    // The floor may stay or rise. Lowering or losing it would uncover requests that earlier
    // checkpoints have already forgotten.
    if (previous.replayFloor) {
        requireCompaction(compacted.replayFloor && !(*compacted.replayFloor < *previous.replayFloor));
    }

    for (const auto& [mountID, kept] : compacted.mounts) {
        const auto found = previous.mounts.find(mountID);
        requireCompaction(found != previous.mounts.end() && found->second.record == kept.record);
        const TrustedProtectedMountState& before = found->second;
        // `std::includes` needs both ranges sorted, which sets guarantee. The kept sessions must
        // be a subset of the earlier ones: compaction may forget a detached session but not
        // introduce one.
        requireCompaction(std::includes(before.detachedPeerSessionBindingHashes.begin(),
                                        before.detachedPeerSessionBindingHashes.end(),
                                        kept.detachedPeerSessionBindingHashes.begin(),
                                        kept.detachedPeerSessionBindingHashes.end()));
        // The mount was retired by this compaction. It must have been detached before, with the
        // same detach time, and must have given up its rebind data. Its tombstones are checked for
        // coverage by the shared loop further down, so only the last rebind is checked here.
        if (kept.retired && !before.retired) {
            requireCompaction(!before.activePeerSessionBindingHash && !kept.activePeerSessionBindingHash);
            requireCompaction(!kept.eligibleDetachedPeerSessionBindingHash);
            requireCompaction(before.detachedAtMilliseconds == kept.detachedAtMilliseconds);
            requireCompaction(!kept.lastRebindReplay && kept.rebindRequestTombstones.empty());
            if (before.lastRebindReplay) {
                requireCompactionCovered(compacted, before.lastRebindReplay->record.requestID);
            }
        } else if (before.retired && !kept.retired) {
            // Retirement is final: a retired mount may be kept or dropped but not brought back.
            requireCompaction(false);
        } else {
            // The mount is live in both states or retired in both, so its session binding, detach
            // time and last rebind must be unchanged.
            requireCompaction(before.activePeerSessionBindingHash == kept.activePeerSessionBindingHash &&
                              before.eligibleDetachedPeerSessionBindingHash ==
                                  kept.eligibleDetachedPeerSessionBindingHash &&
                              before.detachedAtMilliseconds == kept.detachedAtMilliseconds);
            requireCompaction(before.lastRebindReplay == kept.lastRebindReplay);
        }
        for (const auto& [requestID, digest] : kept.rebindRequestTombstones) {
            const auto earlier = before.rebindRequestTombstones.find(requestID);
            requireCompaction(earlier != before.rebindRequestTombstones.end() && earlier->second == digest);
        }
        // Tombstones are the one part of a mount's rebind data that may shrink without the mount
        // being retired, provided the floor covers each one lost.
        for (const auto& [requestID, digest] : before.rebindRequestTombstones) {
            if (!kept.rebindRequestTombstones.contains(requestID)) {
                requireCompactionCovered(compacted, requestID);
            }
        }
    }

    // Derived from the checkpoint's own time and retention, by the same function that `checkpoint`
    // uses, so both sides agree on which detaches are old enough.
    const std::int64_t cutoff = replayCutoff(checkpoint.checkpointAtMilliseconds, checkpoint.replayRetentionMilliseconds);
    for (const auto& [mountID, dropped] : previous.mounts) {
        if (compacted.mounts.contains(mountID)) {
            continue;
        }
        if (dropped.lastRebindReplay) {
            requireCompactionCovered(compacted, dropped.lastRebindReplay->record.requestID);
        }
        for (const auto& [requestID, digest] : dropped.rebindRequestTombstones) {
            requireCompactionCovered(compacted, requestID);
        }
        // One checkpoint can both retire a mount and trim it away, so it may still be live in
        // `previous`. The conditions for retiring it are therefore checked here against the
        // earlier state.
        if (!dropped.retired) {
            requireCompaction(!dropped.activePeerSessionBindingHash);
            requireCompaction(dropped.detachedAtMilliseconds && *dropped.detachedAtMilliseconds <= cutoff);
            for (const auto& [leaseID, lease] : previous.leases) {
                requireCompaction(
                    !TrustedProtectedValidation::isRunningLease(lease, mountID, checkpoint.checkpointAtMilliseconds));
            }
        }
        requireCompactionCovered(compacted, dropped.record.requestID);
    }

    for (const auto& [leaseID, kept] : compacted.leases) {
        const auto found = previous.leases.find(leaseID);
        requireCompaction(found != previous.leases.end());
        const TrustedProtectedLeaseState& before = found->second;
        // The acquire record, expiry and release of a kept lease must carry over exactly. The
        // `retired` mark and the renew replays may differ, within the limits checked next.
        requireCompaction(before.acquire == kept.acquire && before.expiresAtMilliseconds == kept.expiresAtMilliseconds &&
                          before.released == kept.released && before.releaseReplay == kept.releaseReplay);
        // A lease may be retired only for a reason. With a checkpoint at 10000, an unreleased
        // lease expiring at 10000 may be retired, while one expiring at 10001 must have been
        // retired before.
        if (kept.retired) {
            requireCompaction(before.released || before.retired ||
                              before.expiresAtMilliseconds <= checkpoint.checkpointAtMilliseconds);
        }
        for (const auto& [requestID, record] : kept.renewReplays) {
            const auto earlier = before.renewReplays.find(requestID);
            requireCompaction(earlier != before.renewReplays.end() && earlier->second == record);
        }
        for (const auto& [requestID, record] : before.renewReplays) {
            if (!kept.renewReplays.contains(requestID)) {
                requireCompactionCovered(compacted, requestID);
            }
        }
    }

    for (const auto& [leaseID, dropped] : previous.leases) {
        if (compacted.leases.contains(leaseID)) {
            continue;
        }
        requireCompaction(dropped.released || dropped.retired ||
                          dropped.expiresAtMilliseconds <= checkpoint.checkpointAtMilliseconds);
        // Dropping a lease forgets its acquire, its renews and its release together, so the floor
        // must cover each of them.
        requireCompactionCovered(compacted, dropped.acquire.requestID);
        for (const auto& [requestID, record] : dropped.renewReplays) {
            requireCompactionCovered(compacted, record.requestID);
        }
        if (dropped.releaseReplay) {
            requireCompactionCovered(compacted, dropped.releaseReplay->requestID);
        }
    }
}

}  // namespace orvel::trusted_core
