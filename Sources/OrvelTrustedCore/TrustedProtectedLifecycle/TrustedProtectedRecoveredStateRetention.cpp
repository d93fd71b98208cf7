// Retention caps, replay-floor raises, index rebuilding and the request
// order of the lifecycle state.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

namespace orvel::trusted_core {

namespace {

// The cursor of a request identifier, or nothing when it has none.
std::optional<TrustedProtectedReplayCursor> retentionCursorOf(std::string_view requestID) {
    // Only the store error means that there is no cursor. Any other exception, such as a failed
    // allocation, passes through.
    try {
        return TrustedProtectedValidation::requestCursor(requestID);
    } catch (const TrustedProtectedStoreError&) {
        return std::nullopt;
    }
}

}  // namespace

TrustedProtectedReplayCursor TrustedProtectedRecoveredState::endOfMillisecondCursor(std::int64_t milliseconds) {
    return {milliseconds, std::string(endOfMillisecondRequestID)};
}

// An identifier without a cursor still gets a place in the order, at millisecond 0. It therefore
// sorts ahead of a request at millisecond 500, and trimming drops it earlier.
TrustedProtectedReplayCursor TrustedProtectedRecoveredState::requestSortKey(std::string_view requestID) {
    if (auto cursor = retentionCursorOf(requestID)) {
        return *std::move(cursor);
    }
    return endOfMillisecondCursor(0);
}

bool TrustedProtectedRecoveredState::requestOrderBefore(std::string_view a, std::string_view b) {
    const auto keyA = requestSortKey(a);
    const auto keyB = requestSortKey(b);
    if (keyA != keyB) {
        return keyA < keyB;
    }
    // Identifiers without a cursor all share one fallback key, so the text itself decides between
    // them and the order stays definite.
    return a < b;
}

// The cutoff is the time less the retention, never below 0: 1000 and 300 give 700, while 200 and
// 300 give 0.
std::int64_t TrustedProtectedRecoveredState::replayCutoff(std::int64_t atMilliseconds,
                                                          std::int64_t retentionMilliseconds) noexcept {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(atMilliseconds, retentionMilliseconds, &difference)) {
        // The subtraction can overflow upwards only with a negative retention, which gives the
        // largest value. With a positive one it overflows downwards and gives 0.
        return retentionMilliseconds < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return difference > 0 ? difference : 0;
}

// The floor only ever rises: an equal or lower cursor leaves it alone, so callers may pass cursors
// in any order.
void TrustedProtectedRecoveredState::raiseReplayFloor(const TrustedProtectedReplayCursor& cursor) {
    if (!replayFloor || *replayFloor < cursor) {
        replayFloor = cursor;
    }
}

// An identifier without a cursor throws here, unlike in requestSortKey, which falls back to a
// default.
void TrustedProtectedRecoveredState::raiseReplayFloor(std::string_view requestID) {
    raiseReplayFloor(TrustedProtectedValidation::requestCursor(requestID));
}

// Covers every request the lease records: its acquire, its renewals and its release. Call it
// before erasing the lease, as those records go with it.
void TrustedProtectedRecoveredState::advanceLeaseReplayFloor(const TrustedProtectedLeaseState& lease) {
    raiseReplayFloor(lease.acquire.requestID);
    for (const auto& [key, record] : lease.renewReplays) {
        raiseReplayFloor(record.requestID);
    }
    if (lease.releaseReplay) {
        raiseReplayFloor(lease.releaseReplay->requestID);
    }
}

// Drops the retired entries with the oldest requests beyond each cap, mounts first. Each dropped
// mount takes its leases along, and the floor is raised past the requests that go.
void TrustedProtectedRecoveredState::trimRetiredAuthority(std::int64_t maximumMounts, std::int64_t maximumLeases) {
    struct Ordered {
        TrustedProtectedReplayCursor key;
        std::string requestID;
        std::string id;
    };
    // Gives the same order as requestOrderBefore, but on keys worked out once per entry instead of
    // at every comparison.
    const auto byRequestOrder = [](const Ordered& a, const Ordered& b) {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        return a.requestID < b.requestID;
    };
    const auto surplus = [](std::size_t count, std::int64_t cap) -> std::size_t {
        // A negative cap counts as 0, since the cast would turn it into a huge number. With 5
        // retired entries, a cap of 3 drops 2 and a cap of -1 drops all 5.
        const std::size_t keep = cap < 0 ? 0 : static_cast<std::size_t>(cap);
        return count > keep ? count - keep : 0;
    };

    std::vector<Ordered> retiredMounts;
    for (const auto& [mountID, mount] : mounts) {
        if (mount.retired) {
            retiredMounts.push_back({requestSortKey(mount.record.requestID), mount.record.requestID, mountID});
        }
    }
    std::sort(retiredMounts.begin(), retiredMounts.end(), byRequestOrder);
    const std::size_t mountsToDrop = surplus(retiredMounts.size(), maximumMounts);
    for (std::size_t index = 0; index < mountsToDrop; ++index) {
        // Refers to the copy in the vector and not to the map's key, so it stays valid when the
        // mount is erased.
        const std::string& mountID = retiredMounts[index].id;
        // The lease identifiers are collected first, because erasing inside the loop over leases
        // would invalidate its iterator. A lease not yet retired on a retired mount contradicts
        // the state and stops the trim.
        std::vector<std::string> held;
        for (const auto& [leaseID, lease] : leases) {
            if (lease.acquire.mountID == mountID) {
                if (!lease.retired) {
                    throw TrustedProtectedStoreError::corruptState();
                }
                held.push_back(leaseID);
            }
        }
        for (const auto& leaseID : held) {
            advanceLeaseReplayFloor(leases.at(leaseID));
            leases.erase(leaseID);
        }
        raiseReplayFloor(retiredMounts[index].requestID);
        mounts.erase(mountID);
    }

    // Gathered after the mount pass, so leases that went with their mounts do not count towards
    // this cap.
    std::vector<Ordered> retiredLeases;
    for (const auto& [leaseID, lease] : leases) {
        if (lease.retired) {
            retiredLeases.push_back({requestSortKey(lease.acquire.requestID), lease.acquire.requestID, leaseID});
        }
    }
    std::sort(retiredLeases.begin(), retiredLeases.end(), byRequestOrder);
    const std::size_t leasesToDrop = surplus(retiredLeases.size(), maximumLeases);
    for (std::size_t index = 0; index < leasesToDrop; ++index) {
        const auto found = leases.find(retiredLeases[index].id);
        if (found == leases.end()) {
            continue;
        }
        advanceLeaseReplayFloor(found->second);
        leases.erase(found);
    }
}

// The six indexes hold nothing of their own and are derived again from mounts and leases, so
// entries for erased ones disappear.
void TrustedProtectedRecoveredState::rebuildIndexes() {
    mountByInstanceID.clear();
    mountRequestIDs.clear();
    rebindRequestDigests.clear();
    acquireRequestIDs.clear();
    renewRequestDigests.clear();
    releaseRequestDigests.clear();
    for (const auto& [mountID, mount] : mounts) {
        // A retired mount gives up its instance identifier, which a new mount may then use. Its
        // request identifier stays indexed below, so replaying that request is still refused.
        if (!mount.retired) {
            mountByInstanceID[mount.record.mountInstanceID] = mount.record.mountID;
        }
        mountRequestIDs[mount.record.requestID] = mount.record.mountID;
        if (mount.lastRebindReplay) {
            rebindRequestDigests[mount.lastRebindReplay->record.requestID] = mount.lastRebindReplay->requestDigest;
        }
        for (const auto& [requestID, digest] : mount.rebindRequestTombstones) {
            rebindRequestDigests[requestID] = digest;
        }
    }
    for (const auto& [leaseID, lease] : leases) {
        acquireRequestIDs[lease.acquire.requestID] = lease.acquire.leaseID;
        for (const auto& [key, record] : lease.renewReplays) {
            renewRequestDigests[record.requestID] = record.requestDigest;
        }
        if (lease.releaseReplay) {
            releaseRequestDigests[lease.releaseReplay->requestID] = lease.releaseReplay->requestDigest;
        }
    }
}

}  // namespace orvel::trusted_core
