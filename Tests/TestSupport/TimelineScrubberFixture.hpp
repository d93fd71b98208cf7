#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "OrvelMenuBar/TimelineScrubberView/MilestoneTimeFormat.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/WidthHost.hpp"

namespace orvel::test_support {

// The store's clock at start: 2023-11-14 22:13:20 UTC.
inline constexpr std::int64_t scrubberClockMillis = 1'700'000'000'000;

// A milestone `minutesAgo` minutes before the fixture's clock, labelled
// "Milestone <id>", with an exact recall and `changedFiles` files changed
// (none: not counted).
sync_model::TimelineMilestone scrubberMilestone(const std::string& id, double minutesAgo,
                                                std::optional<std::int64_t> changedFiles = 1,
                                                sync_model::RecallFidelity fidelity = sync_model::RecallFidelity::exact);
// The same with measured changed paths (and, when given, their changes).
sync_model::TimelineMilestone scrubberMilestone(const std::string& id, double minutesAgo,
                                                std::vector<std::string> paths,
                                                std::optional<std::vector<sync_model::MilestonePathChange>> changes,
                                                std::optional<std::int64_t> pathsTotal = std::nullopt,
                                                bool truncated = false);
// `count` milestones "m0" ... one minute apart, the last one a minute old.
std::vector<sync_model::TimelineMilestone> scrubberMilestones(std::int64_t count);

// A project as the store lists it: named "Atlas" for "atlas", restoring
// single paths unless told, without line diffs unless told.
sync_model::RepoStatus scrubberProject(const std::string& repoID, const std::string& name, bool pathRestore = true,
                                       bool lineDiff = false);

// The visible parts of a view, depth first, one line each: labels with
// their text, text style and colour token; buttons ("borderless" when flat,
// "disabled" when so); fields by placeholder; symbols by name and colour;
// the track with its value; the milestone and diff lists with one indented
// line per row; the whole-file text box. Containers show as nothing of their
// own.
std::vector<std::string> visibleParts(QWidget& root);

// A sync store over hand-stepped parts (manual executors, timer and clock)
// and the timeline scrubber of one project, hosted alone at the dropdown's
// width and shown, writing times in US English in UTC.
class TimelineScrubberFixture {
public:
    static orvel_menu_bar::MilestoneTimeFormat usEnglishUTC() { return {"en_US", "UTC"}; }

    TimelineScrubberFixture();
    ~TimelineScrubberFixture();
    TimelineScrubberFixture(const TimelineScrubberFixture&) = delete;
    TimelineScrubberFixture& operator=(const TimelineScrubberFixture&) = delete;

    // Publishes a window of `repoID` (selected index as given, else the
    // last) through the store, as a load does, and runs what it posted.
    void showWindow(const std::string& repoID, std::vector<sync_model::TimelineMilestone> milestones,
                    std::optional<std::int64_t> total = std::nullopt, std::optional<std::string> nextPage = std::nullopt,
                    std::optional<std::int64_t> selected = std::nullopt);
    // Makes the scrubber of `repoID`, hosted and shown, and runs what it
    // posted (unless `settling` is false: its first load then waits).
    orvel_menu_bar::TimelineScrubberView& open(const std::string& repoID, bool settling = true);
    // Runs the store's tasks and lays the host out again.
    void settle();
    // Destroys the scrubber (and its host).
    void close();

    StoreFixture f;
    std::unique_ptr<WidthHost> host;
    orvel_menu_bar::TimelineScrubberView* view = nullptr;
};

}  // namespace orvel::test_support
