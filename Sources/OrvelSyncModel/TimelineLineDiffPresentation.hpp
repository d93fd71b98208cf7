#pragma once

#include <optional>
#include <utility>

#include "OrvelSyncModel/MilestoneLineDiff.hpp"

namespace orvel::sync_model {

// What the timeline's line-diff pane shows: a loaded diff, the milestone's
// whole-file content diff (`legacy`), a scrub that has not settled yet, a
// fetch under way, or a fetch that failed.
class TimelineLineDiffPresentation {
public:
    enum class Case { ready, legacy, waiting, loading, failed };

    static TimelineLineDiffPresentation ready(MilestoneLineDiff diff) {
        return TimelineLineDiffPresentation(Case::ready, std::move(diff));
    }
    static TimelineLineDiffPresentation legacy() { return TimelineLineDiffPresentation(Case::legacy, std::nullopt); }
    static TimelineLineDiffPresentation waiting() { return TimelineLineDiffPresentation(Case::waiting, std::nullopt); }
    static TimelineLineDiffPresentation loading() { return TimelineLineDiffPresentation(Case::loading, std::nullopt); }
    static TimelineLineDiffPresentation failed() { return TimelineLineDiffPresentation(Case::failed, std::nullopt); }

    Case kind() const noexcept { return case_; }
    // The diff of a `ready` presentation; none for every other case.
    const MilestoneLineDiff* diff() const noexcept { return diff_ ? &*diff_ : nullptr; }

    // By case and, for `ready`, by the whole diff.
    bool operator==(const TimelineLineDiffPresentation&) const = default;

private:
    TimelineLineDiffPresentation(Case c, std::optional<MilestoneLineDiff> diff) : case_(c), diff_(std::move(diff)) {}

    Case case_;
    std::optional<MilestoneLineDiff> diff_;
};

}  // namespace orvel::sync_model
