/*
 * Converts the milestone enums to and from their text and brings a milestone's fields into
 * agreement when it is built. The constructor alone does that normalising, so the accessors and
 * `operator==` can rely on settled fields. Parsing gives no value for unknown text rather than a
 * default.
 */
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

#include <algorithm>

namespace orvel::sync_model {

std::string_view rawValue(MilestoneChangeStatus s) noexcept {
    switch (s) {
        case MilestoneChangeStatus::added: return "added";
        case MilestoneChangeStatus::modified: return "modified";
        case MilestoneChangeStatus::deleted: return "deleted";
    }
    return "";
}

std::string_view rawValue(RecallFidelity f) noexcept { return f == RecallFidelity::exact ? "exact" : "near"; }

std::string_view rawValue(TimelineMilestoneContentDiffKind) noexcept { return "whole-file-replacement"; }

std::optional<MilestoneChangeStatus> milestoneChangeStatusFromRaw(std::string_view raw) noexcept {
    // Matching goes through `rawValue`, so the spellings stand in one place. A new status must
    // also join this list, or its own text would give no value.
    for (auto s : {MilestoneChangeStatus::added, MilestoneChangeStatus::modified, MilestoneChangeStatus::deleted}) {
        if (rawValue(s) == raw) return s;
    }
    return std::nullopt;
}

std::optional<RecallFidelity> recallFidelityFromRaw(std::string_view raw) noexcept {
    if (raw == "exact") return RecallFidelity::exact;
    if (raw == "near") return RecallFidelity::near;
    return std::nullopt;
}

std::optional<TimelineMilestoneContentDiffKind> contentDiffKindFromRaw(std::string_view raw) noexcept {
    if (raw == "whole-file-replacement") return TimelineMilestoneContentDiffKind::wholeFileReplacement;
    return std::nullopt;
}

TimelineMilestone::TimelineMilestone(Fields fields) : f_(std::move(fields)) {
    if (f_.changedPaths) {
        const auto listed = static_cast<std::int64_t>(f_.changedPaths->size());
        // The list's length is a floor and the default. With 3 paths listed, a given total of 2
        // becomes 3, 10 stays 10, and an absent one becomes 3.
        f_.changedPathsTotal = std::max(f_.changedPathsTotal.value_or(listed), listed);
    } else {
        f_.changedPathsTotal.reset();
        f_.changedPathsTruncated = false;
    }
    if (f_.contentDiff) {
        // Overwrites whatever kind the caller passed. An empty diff text still counts as a present
        // diff.
        f_.contentDiffKind = TimelineMilestoneContentDiffKind::wholeFileReplacement;
    } else {
        f_.contentDiffTruncated = false;
        f_.contentDiffKind.reset();
    }
}

bool operator==(const TimelineMilestone& a, const TimelineMilestone& b) {
    const auto& x = a.f_;
    const auto& y = b.f_;
    // Compares each member of `Fields`; a new one must be added by hand.
    return x.snapshotID == y.snapshotID && x.label == y.label && x.timestamp == y.timestamp &&
           x.fidelity == y.fidelity && x.changedFiles == y.changedFiles && x.changedPaths == y.changedPaths &&
           x.changedPathsTotal == y.changedPathsTotal && x.changedPathsTruncated == y.changedPathsTruncated &&
           x.changes == y.changes && x.contentDiff == y.contentDiff &&
           x.contentDiffTruncated == y.contentDiffTruncated && x.contentDiffKind == y.contentDiffKind;
}

}  // namespace orvel::sync_model
