#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"

namespace orvel::sync_model {

// The milestones of one project loaded so far, page by page, with the number
// the worker reports in all, the cursor of the next page and the selection.
// Positions on the scrubber bar (0 to 1) are spread over the whole timeline.
//
// The loaded milestones are immutable and shared: a copy of a window, and a
// window that only moves the selection (a scrub, a step), shares them with
// the window it came from, so a drag over thousands of milestones copies
// none of them.
class MilestoneWindow {
public:
    // `total` is raised to the number loaded; the selection is clamped into
    // the loaded list, and no selection selects the last loaded milestone.
    MilestoneWindow(std::string repoID, std::string repoName, std::vector<TimelineMilestone> loaded,
                    std::int64_t total, std::optional<std::string> nextPage,
                    std::optional<std::int64_t> selectedIndex = std::nullopt);

    const std::string& repoID() const noexcept { return repoID_; }
    const std::string& repoName() const noexcept { return repoName_; }
    const std::vector<TimelineMilestone>& loaded() const noexcept { return loaded_ ? *loaded_ : noMilestones(); }
    // The same window with another selection (clamped as the constructor
    // clamps it), sharing the loaded milestones.
    MilestoneWindow selecting(std::int64_t selectedIndex) const;
    // Whether the two windows share their loaded milestones (then they are
    // equal too); windows that do not may still hold equal ones.
    bool sharesMilestonesWith(const MilestoneWindow& other) const noexcept { return loaded_ == other.loaded_; }
    std::int64_t total() const noexcept { return total_; }
    const std::optional<std::string>& nextPage() const noexcept { return nextPage_; }
    std::int64_t selectedIndex() const noexcept { return selectedIndex_; }

    // The last loaded milestone stands for the present; 0 when none is loaded.
    std::int64_t hereIndex() const noexcept;
    bool fullyLoaded() const noexcept;
    // Never true while pages remain to be loaded.
    bool isAtPresent() const noexcept;
    const TimelineMilestone* selected() const noexcept;
    // selectedIndex / (total - 1); 0 when total < 2.
    double selectedFraction() const noexcept;
    // The loaded milestone nearest to a bar position. A position below 0, or
    // one that is not a number, selects as 0; one above 1 as 1.
    std::int64_t indexForFraction(double fraction) const noexcept;
    // A next page exists and the selection is within `threshold` positions
    // of the last loaded milestone.
    bool shouldPrefetch(std::int64_t threshold) const noexcept;

    // By value: equal fields and equal milestones, shared or not.
    bool operator==(const MilestoneWindow& other) const;

private:
    std::int64_t count() const noexcept { return static_cast<std::int64_t>(loaded().size()); }
    // What a window moved from holds.
    static const std::vector<TimelineMilestone>& noMilestones() noexcept;

    std::string repoID_;
    std::string repoName_;
    std::shared_ptr<const std::vector<TimelineMilestone>> loaded_;
    std::int64_t total_ = 0;
    std::optional<std::string> nextPage_;
    std::int64_t selectedIndex_ = 0;
};

// Stateless functions that create, extend and move a window.
struct MilestoneWindowReducer {
    MilestoneWindowReducer() = delete;

    static MilestoneWindow initial(const std::string& repoID, const std::string& repoName, const MilestonePage& page);
    // As `initial`, keeping an earlier selection (clamped) when one is given.
    static MilestoneWindow revalidate(const std::string& repoID, const std::string& repoName, const MilestonePage& page,
                                      std::optional<std::int64_t> preserving);
    // Adds the page's milestones not loaded yet; the selection stays on the
    // same milestone.
    static MilestoneWindow appendPage(const MilestoneWindow& window, const MilestonePage& page);
    static MilestoneWindow scrub(const MilestoneWindow& window, double fraction);
    // Moves the selection by `steps`, stopping at either end.
    static MilestoneWindow step(const MilestoneWindow& window, std::int64_t steps);
    // The whole-project restore to the selection; none when a fully loaded
    // window has the present selected. The clock is read only for an intent.
    static std::optional<RestoreIntent> restoreIntent(const MilestoneWindow& window,
                                                      const TimelineReducer::CheckpointClock& checkpointClock,
                                                      const TimelineReducer::CheckpointNameFormatter& nameFormatter);
};

// The scrubber's shown position and its coasting speed.
struct TimelineScrubMotion {
    enum class Phase { idle, dragging, coasting };

    double fraction = 0;  // position on the bar, 0 to 1
    double velocity = 0;  // bar fractions per second, positive towards 1
    Phase phase = Phase::idle;

    // Following the pointer at a position (clamped to 0 ... 1).
    static TimelineScrubMotion dragging(double at) noexcept;

    bool operator==(const TimelineScrubMotion&) const = default;
};

struct TimelineScrubUpdate {
    MilestoneWindow window;
    TimelineScrubMotion motion;
    bool operator==(const TimelineScrubUpdate&) const = default;
};

// Drag and momentum of the scrubber: a released speed decays as v·e^(−4t).
struct TimelineScrubMotionReducer {
    TimelineScrubMotionReducer() = delete;

    static constexpr double velocityLimit = 3.0;
    static constexpr double stopSpeed = 0.015;
    static constexpr double decayRate = 4.0;
    static constexpr double travelFactor = 0.25;

    static TimelineScrubMotion idle(const MilestoneWindow& window) noexcept;
    static TimelineScrubUpdate drag(const MilestoneWindow& window, double fraction);
    // Coasts from the motion's position at the released velocity, or snaps
    // when the release was too slow (or its speed is not a number).
    static TimelineScrubUpdate startMomentum(const MilestoneWindow& window, const TimelineScrubMotion& motion,
                                             double velocity);
    // One step of coasting after `elapsed` seconds; coasting ends at either
    // end of the bar or below the stop speed.
    static TimelineScrubUpdate advance(const TimelineScrubUpdate& update, double elapsed);
    // The selection follows the shown position and the position jumps onto
    // the selected milestone.
    static TimelineScrubUpdate snap(const TimelineScrubUpdate& update);
    static TimelineScrubUpdate cancel(const TimelineScrubUpdate& update) { return snap(update); }
};

// Windows kept per project between openings of the timeline. A plain value:
// owned and used on one thread.
class MilestoneWindowCache {
public:
    struct Lookup {
        enum class Case { cached, fetch };

        static Lookup cached(MilestoneWindow window) { return Lookup{Case::cached, std::move(window)}; }
        static Lookup fetch() { return Lookup{Case::fetch, std::nullopt}; }

        Case lookupCase = Case::fetch;
        std::optional<MilestoneWindow> window;  // present exactly for `cached`
        bool operator==(const Lookup&) const = default;
    };

    void store(MilestoneWindow window);
    void drop(const std::string& repoID);
    std::optional<MilestoneWindow> window(const std::string& repoID) const;
    Lookup lookup(const std::string& repoID) const;

    bool operator==(const MilestoneWindowCache&) const = default;

private:
    std::map<std::string, MilestoneWindow> windowsByRepoID_;
};

// Which projects' cached timelines a new status snapshot makes stale.
struct TimelineCacheInvalidation {
    TimelineCacheInvalidation() = delete;

    // Projects of `previous` that are gone from `incoming` or whose
    // fingerprint changed; projects new in `incoming` are not included.
    static std::set<std::string> repoIDs(const std::vector<RepoStatus>& previous,
                                         const std::vector<RepoStatus>& incoming);
    // name|localPath|state key|event key: what makes a timeline stale, and
    // nothing else (transfer progress and the feature flags are left out).
    static std::string fingerprint(const RepoStatus& status);
};

}  // namespace orvel::sync_model
