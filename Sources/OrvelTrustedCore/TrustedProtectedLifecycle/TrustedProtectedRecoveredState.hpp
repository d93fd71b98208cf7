#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCheckpoint.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEvent.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedLeaseState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReplayCursor.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"

namespace orvel::trusted_core {

// The in-memory lifecycle state of the first-generation store, never stored
// as such: the result of replaying journal events from the empty state (a
// default-made value). Maps are keyed and compared by text, so two states
// that hold the same entries are equal whatever order they were filled in.
struct TrustedProtectedRecoveredState {
    // Capacities the replay enforces; fixed, not taken from the store's
    // configuration. A "mount" is refused with this many live mounts, an
    // "acquire" with this many live leases.
    static constexpr std::size_t liveMountLimit = 16;
    static constexpr std::size_t liveLeaseLimit = 64;
    // Mount identifiers one "detach" names: 1 to this many.
    static constexpr std::size_t detachMountIDLimit = 64;
    // A "rebind" is refused once its mount holds this many tombstones.
    static constexpr std::size_t rebindTombstoneLimit = 8;
    // A "renew" is refused once its lease holds this many renew replays.
    static constexpr std::size_t renewReplayLimit = 4096;

    // The store's identity, set once by "initialize".
    std::optional<TrustedProtectedInitialization> initialization;
    // The enrolment served, set once by "enroll".
    std::optional<TrustedProtectedEnrollment> enrollment;
    // Every mount known, live or retired, by its `record.mountID`.
    std::map<std::string, TrustedProtectedMountState> mounts;

    // The request indexes: they follow from `mounts` and `leases`, and the
    // replay keeps them up to date event by event.
    // Live mount instance identifier to mount identifier.
    std::map<std::string, std::string> mountByInstanceID;
    // Mount request identifier to mount identifier.
    std::map<std::string, std::string> mountRequestIDs;
    // Rebind request identifier to request digest, for every rebind remembered.
    std::map<std::string, std::string> rebindRequestDigests;

    // Every lease known, live, released or retired, by its `acquire.leaseID`.
    std::map<std::string, TrustedProtectedLeaseState> leases;

    // Acquire request identifier to lease identifier.
    std::map<std::string, std::string> acquireRequestIDs;
    // Renew request identifier to request digest.
    std::map<std::string, std::string> renewRequestDigests;
    // Release request identifier to request digest.
    std::map<std::string, std::string> releaseRequestDigests;

    // The request cursor at or below which requests are no longer
    // remembered; only ever raised. Absent until first set.
    std::optional<TrustedProtectedReplayCursor> replayFloor;
    // The replay retention of the checkpoint this state was rebuilt from;
    // absent in a state never rebuilt from one.
    std::optional<std::int64_t> checkpointReplayRetentionMilliseconds;

    // Mounts that are not retired.
    std::size_t liveMountCount() const noexcept;
    // Leases neither released nor retired.
    std::size_t liveLeaseCount() const noexcept;

    // Retention and indexes.
    //
    // The text U+10FFFF (UTF-8 F4 8F BF BF): it sorts after every request
    // identifier, so the cursor (T, it) covers every request of millisecond T.
    static constexpr std::string_view endOfMillisecondRequestID = "\xF4\x8F\xBF\xBF";
    static TrustedProtectedReplayCursor endOfMillisecondCursor(std::int64_t milliseconds);
    // The cursor of a request identifier, or (0, U+10FFFF) when it has none.
    static TrustedProtectedReplayCursor requestSortKey(std::string_view requestID);
    // Request order: by sort key, then by text.
    static bool requestOrderBefore(std::string_view a, std::string_view b);
    // T − R when positive, else 0.
    static std::int64_t replayCutoff(std::int64_t atMilliseconds, std::int64_t retentionMilliseconds) noexcept;

    // Raises the floor to `cursor` unless it is already at or above it.
    void raiseReplayFloor(const TrustedProtectedReplayCursor& cursor);
    // Raises the floor to the cursor of `requestID`; corruptState when it
    // has none (raises done before stay).
    void raiseReplayFloor(std::string_view requestID);
    // Raises the floor over every request `lease` remembers: its acquire, its
    // renews and its release. corruptState for an identifier without cursor.
    void advanceLeaseReplayFloor(const TrustedProtectedLeaseState& lease);
    // Drops the oldest retired mounts (with all their leases) and then the
    // oldest retired leases beyond the two caps, raising the floor over
    // every request forgotten. Works in place; on failure what was already
    // removed or raised stays, so callers work on a copy. Indexes are left
    // as they were.
    void trimRetiredAuthority(std::int64_t maximumMounts, std::int64_t maximumLeases);
    // Recomputes the six request indexes from `mounts` and `leases`.
    void rebuildIndexes();

    // Recovery from a checkpoint.
    //
    // Capacities a checkpoint may hold, inclusive.
    static constexpr std::size_t checkpointMountLimit = 48;
    static constexpr std::size_t checkpointLeaseLimit = 128;
    static constexpr std::size_t checkpointTombstoneLimit = 8;
    static constexpr std::size_t checkpointRenewReplayLimit = 8;
    // A new state from a checkpoint read from disk, every value checked;
    // corruptState on the first failed check.
    static TrustedProtectedRecoveredState recovered(const TrustedProtectedCheckpoint& checkpoint);

    // Checkpoints.
    //
    // A compacted image of this state at `atMilliseconds`; the receiver is
    // not changed. Never returns a checkpoint that `recovered` refuses.
    TrustedProtectedCheckpoint checkpoint(std::int64_t atMilliseconds,
                                          const TrustedProtectedStoreConfiguration& configuration) const;
    // The receiver, rebuilt from `checkpoint`, is an acceptable compaction
    // of `previous`, the state before the checkpoint event; corruptState
    // otherwise.
    void validateCompaction(const TrustedProtectedRecoveredState& previous,
                            const TrustedProtectedCheckpoint& checkpoint) const;

    // Replay of one journal event; changes the receiver as it goes (callers
    // that need all-or-nothing apply to a copy, or check first).
    void apply(const TrustedProtectedJournalEvent& event);
    // Whether `apply` makes every check of the event before it changes
    // anything ("acquire", "renew", "release"): its refusal then leaves the
    // state as it was, and `checkApplication` tells it without applying.
    static bool checksBeforeChanging(const TrustedProtectedJournalEvent& event);
    // The checks `apply` makes of such an event, in its order, with its
    // errors; changes nothing.
    void checkApplication(const TrustedProtectedJournalEvent& event) const;

    friend bool operator==(const TrustedProtectedRecoveredState&, const TrustedProtectedRecoveredState&) = default;

private:
    // The checks of one lease event; its record.
    const TrustedProtectedAcquireRecord& checkedAcquire(const TrustedProtectedJournalEvent& event) const;
    const TrustedProtectedRenewRecord& checkedRenew(const TrustedProtectedJournalEvent& event) const;
    const TrustedProtectedReleaseRecord& checkedRelease(const TrustedProtectedJournalEvent& event) const;
};

}  // namespace orvel::trusted_core
