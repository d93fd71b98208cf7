#pragma once

#include <functional>
#include <optional>
#include <string>

#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::sync_model {

// Stateless functions over a project's timeline.
struct TimelineReducer {
    TimelineReducer() = delete;

    using CheckpointClock = std::function<UnixTime()>;
    using CheckpointNameFormatter = std::function<std::string(UnixTime)>;

    // "before-restore @ " + the time in UTC as an internet date-time with
    // whole seconds, e.g. "before-restore @ 2025-03-14T09:26:53Z". A fraction
    // of a second is dropped (the time stays within its second). Times
    // outside years 0000 to 9999 are written as the nearest representable
    // second, and a time that is not a number as 1970-01-01T00:00:00Z, so the
    // name always has the same shape.
    static std::string defaultCheckpointName(UnixTime time);

    // The whole-project restore to the selected milestone, or none when the
    // present (or nothing) is selected. The clock is read, and the name
    // formatted, only when an intent is returned.
    // The whole-project restore of `target` in `repoID`, its checkpoint named
    // from one reading of the clock; shared by every selection model.
    static RestoreIntent projectRestoreIntent(const std::string& repoID, const TimelineMilestone& target,
                                              const CheckpointClock& checkpointClock,
                                              const CheckpointNameFormatter& nameFormatter);
    static std::optional<RestoreIntent> restoreIntent(const TimelineScrubberState& state,
                                                      const CheckpointClock& checkpointClock,
                                                      const CheckpointNameFormatter& nameFormatter);
};

}  // namespace orvel::sync_model
