#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::sync_model {

enum class MilestoneChangeStatus { added, modified, deleted };
enum class RecallFidelity { exact, near };
enum class TimelineMilestoneContentDiffKind { wholeFileReplacement };

std::string_view rawValue(MilestoneChangeStatus s) noexcept;
std::string_view rawValue(RecallFidelity f) noexcept;
std::string_view rawValue(TimelineMilestoneContentDiffKind k) noexcept;
// Exact, case-sensitive; any other text gives no value.
std::optional<MilestoneChangeStatus> milestoneChangeStatusFromRaw(std::string_view raw) noexcept;
std::optional<RecallFidelity> recallFidelityFromRaw(std::string_view raw) noexcept;
std::optional<TimelineMilestoneContentDiffKind> contentDiffKindFromRaw(std::string_view raw) noexcept;

struct MilestonePathChange {
    std::string path;
    MilestoneChangeStatus status = MilestoneChangeStatus::modified;
    bool operator==(const MilestonePathChange&) const = default;
};

// One point of a project's history. Built only through its constructor,
// which keeps the invariants: the changed-path total is absent exactly when
// the path list is, and never below the list's length; the truncation flags
// are false without their lists; the diff kind is present exactly when a
// content diff is.
class TimelineMilestone {
public:
    struct Fields {
        std::string snapshotID;
        std::string label;
        UnixTime timestamp;
        RecallFidelity fidelity = RecallFidelity::near;
        std::optional<std::int64_t> changedFiles;
        std::optional<std::vector<std::string>> changedPaths;
        std::optional<std::int64_t> changedPathsTotal;
        bool changedPathsTruncated = false;
        std::optional<std::string> contentDiff;
        bool contentDiffTruncated = false;
        std::optional<TimelineMilestoneContentDiffKind> contentDiffKind;
        std::optional<std::vector<MilestonePathChange>> changes;
    };

    explicit TimelineMilestone(Fields fields);

    const std::string& snapshotID() const noexcept { return f_.snapshotID; }
    const std::string& label() const noexcept { return f_.label; }
    UnixTime timestamp() const noexcept { return f_.timestamp; }
    RecallFidelity fidelity() const noexcept { return f_.fidelity; }
    const std::optional<std::int64_t>& changedFiles() const noexcept { return f_.changedFiles; }
    const std::optional<std::vector<std::string>>& changedPaths() const noexcept { return f_.changedPaths; }
    const std::optional<std::int64_t>& changedPathsTotal() const noexcept { return f_.changedPathsTotal; }
    bool changedPathsTruncated() const noexcept { return f_.changedPathsTruncated; }
    const std::optional<std::vector<MilestonePathChange>>& changes() const noexcept { return f_.changes; }
    const std::optional<std::string>& contentDiff() const noexcept { return f_.contentDiff; }
    bool contentDiffTruncated() const noexcept { return f_.contentDiffTruncated; }
    const std::optional<TimelineMilestoneContentDiffKind>& contentDiffKind() const noexcept {
        return f_.contentDiffKind;
    }

    friend bool operator==(const TimelineMilestone& a, const TimelineMilestone& b);

private:
    Fields f_;
};

// One page of a project's milestones ("timeline.milestones").
struct MilestonePage {
    std::vector<TimelineMilestone> items;
    std::int64_t total = 0;
    std::optional<std::string> nextPage;
    bool operator==(const MilestonePage&) const = default;
};

// The worker's answer to a restore ("restore.to").
struct RestoreResult {
    std::string restored;
    std::optional<std::string> checkpoint;
    std::optional<std::string> checkpointLabel;
    std::optional<std::string> head;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::vector<std::string>> removed;
    bool operator==(const RestoreResult&) const = default;
};

// A deleted file found in a project's history ("ghost.find").
struct GhostHit {
    std::string path;
    std::string contentHash;
    std::string killedByCommit;
    std::string reason = "delete";
    UnixTime killedAt;
    std::optional<std::string> lastLiveCommit;

    // contentHash + "@" + killedByCommit + "@" + path.
    std::string id() const { return contentHash + "@" + killedByCommit + "@" + path; }
    bool operator==(const GhostHit&) const = default;
};

}  // namespace orvel::sync_model
