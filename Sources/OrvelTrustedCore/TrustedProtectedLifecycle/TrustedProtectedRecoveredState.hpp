#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedLeaseState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReplayCursor.hpp"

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

    friend bool operator==(const TrustedProtectedRecoveredState&, const TrustedProtectedRecoveredState&) = default;
};

}  // namespace orvel::trusted_core
