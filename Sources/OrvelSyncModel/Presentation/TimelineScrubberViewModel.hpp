#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Presentation/LineDiffRenderer.hpp"
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "OrvelSyncModel/Presentation/LineDiffLoadSession.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::sync_model {

// One milestone of the scrubber strip.
struct TimelineMilestoneRow {
    std::string snapshotID;
    std::string label;
    std::string relativeTime;
    std::optional<std::string> fileCountText;
    RecallFidelity fidelity = RecallFidelity::near;
    bool isPresent = false;
    bool isSelected = false;
    bool operator==(const TimelineMilestoneRow&) const = default;
};

// One deleted file found in history.
struct GhostRecoveryRow {
    std::string ghostID;  // content hash "@" deleting commit "@" path
    std::string path;
    std::string deletedRelative;
    std::string reason;
    std::string accessibilityLabel;
    bool canRestore = false;
    bool operator==(const GhostRecoveryRow&) const = default;
};

// The changed paths of the selected milestone, or `unsupported`.
class TimelineMilestonePreview {
public:
    enum class Case { changedPaths, unsupported };

    static TimelineMilestonePreview changedPaths(std::vector<std::string> paths, std::int64_t total, bool truncated) {
        return TimelineMilestonePreview(Case::changedPaths, std::move(paths), total, truncated);
    }
    static TimelineMilestonePreview unsupported() { return TimelineMilestonePreview(Case::unsupported, {}, 0, false); }

    Case kind() const noexcept { return case_; }
    // Meaningful for `changedPaths` only.
    const std::vector<std::string>& paths() const noexcept { return paths_; }
    std::int64_t total() const noexcept { return total_; }
    bool truncated() const noexcept { return truncated_; }

    bool operator==(const TimelineMilestonePreview&) const = default;

private:
    TimelineMilestonePreview(Case c, std::vector<std::string> paths, std::int64_t total, bool truncated)
        : case_(c), paths_(std::move(paths)), total_(total), truncated_(truncated) {}

    Case case_;
    std::vector<std::string> paths_;
    std::int64_t total_;
    bool truncated_;
};

// The whole-file content diff of the selected milestone, or `unsupported`.
class TimelineMilestoneContentDiff {
public:
    enum class Case { content, unsupported };

    static TimelineMilestoneContentDiff content(std::string text, bool truncated) {
        return TimelineMilestoneContentDiff(Case::content, std::move(text), truncated);
    }
    static TimelineMilestoneContentDiff unsupported() {
        return TimelineMilestoneContentDiff(Case::unsupported, {}, false);
    }

    Case kind() const noexcept { return case_; }
    // Meaningful for `content` only.
    const std::string& text() const noexcept { return text_; }
    bool truncated() const noexcept { return truncated_; }

    bool operator==(const TimelineMilestoneContentDiff&) const = default;

private:
    TimelineMilestoneContentDiff(Case c, std::string text, bool truncated)
        : case_(c), text_(std::move(text)), truncated_(truncated) {}

    Case case_;
    std::string text_;
    bool truncated_;
};

// Everything the timeline scrubber draws, derived on demand from the
// milestone window and the line-diff presentation. A plain value.
class TimelineScrubberViewModel {
public:
    // Turns a milestone's timestamp into the date-and-time text the restore
    // texts embed; its format is the caller's.
    using Clock = std::function<std::string(UnixTime)>;

    TimelineScrubberViewModel(MilestoneWindow window, TimelineLineDiffPresentation lineDiff)
        : window_(std::move(window)), lineDiff_(std::move(lineDiff)) {}

    const MilestoneWindow& window() const noexcept { return window_; }
    const TimelineLineDiffPresentation& lineDiff() const noexcept { return lineDiff_; }

    bool isEmpty() const noexcept { return window_.loaded().empty(); }
    std::int64_t loadedCount() const noexcept { return static_cast<std::int64_t>(window_.loaded().size()); }
    // A next page exists and the selection is within 10 of the last loaded.
    bool shouldPrefetch() const noexcept { return window_.shouldPrefetch(10); }
    TimelineMilestonePreview selectedPreview() const;
    TimelineMilestoneContentDiff selectedContentDiff() const;

    std::vector<TimelineMilestoneRow> rows(UnixTime now) const;
    std::optional<TimelineMilestoneRow> selectedRow(UnixTime now) const;

    // The restore texts are absent at the present or without a selection;
    // the clock is not called then.
    std::optional<std::string> restoreButtonTitle() const;
    std::optional<std::string> restoreButtonAccessibilityLabel(const Clock& clock) const;
    std::optional<std::string> restoreDialogTitle(const Clock& clock) const;
    std::optional<std::string> restoreDialogMessage(const Clock& clock) const;
    std::optional<std::string> restoreConfirmation(const Clock& clock) const;

    // Moving the selection drops the line-diff presentation back to `legacy`
    // until the load session presents again.
    TimelineScrubberViewModel scrubbed(double fraction) const;
    TimelineScrubberViewModel stepped(std::int64_t step) const;
    // Bar position of a loaded milestone: index / (total - 1), the index
    // clamped into the loaded list; 0 when total is below 2.
    double fraction(std::int64_t loadedIndex) const noexcept;
    // The last loaded milestone strictly earlier than the deletion.
    std::optional<std::int64_t> loadedIndexBeforeDeletion(const GhostHit& hit) const;

    TimelineDiffRender diffRender(const std::set<std::string>& collapsed) const;

    // "Moved or renamed" for "rename-away"; any other reason unchanged.
    static std::string ghostReasonLabel(const std::string& reason);
    static std::vector<GhostRecoveryRow> ghostRows(const std::vector<GhostHit>& hits, UnixTime now);
    static std::optional<GhostHit> matchingGhost(const std::string& id, const std::string& path,
                                                 const std::vector<GhostHit>& hits);
    // `changes` absent: the milestone's changes are not known.
    static bool offersFileRestore(const std::string& path, const std::optional<std::vector<MilestonePathChange>>& changes);
    static bool offersFolderRestore(const std::string& path,
                                    const std::optional<std::vector<MilestonePathChange>>& changes);
    static bool fileAbsent(const std::string& path, const std::optional<std::vector<MilestonePathChange>>& changes);
    // The file's name, or its whole path when another entry shares the name.
    static std::string deletedFileConfirmationName(const std::string& path, const std::vector<std::string>& among);
    // The distinct parent folders of the paths, in order of first appearance.
    static std::vector<std::string> folderRestorePaths(const std::vector<std::string>& paths);

    bool operator==(const TimelineScrubberViewModel&) const = default;

private:
    const TimelineMilestone* restorable() const noexcept;

    MilestoneWindow window_;
    TimelineLineDiffPresentation lineDiff_;
};

// Keeps the diff pane's last render, keyed by what can change it, so that a
// redraw of an unchanged diff costs no rendering. Owned by one view and used
// only on its thread; not locked.
class LineDiffRenderMemo {
public:
    struct Key {
        TimelineLineDiffPresentation::Case kind = TimelineLineDiffPresentation::Case::legacy;
        std::optional<std::string> presentedSnapshotID;  // `ready` only
        std::optional<std::string> selectedSnapshotID;
        std::set<std::string> collapsed;
        bool operator==(const Key&) const = default;
    };

    LineDiffRenderMemo() = default;
    LineDiffRenderMemo(const LineDiffRenderMemo&) = delete;
    LineDiffRenderMemo& operator=(const LineDiffRenderMemo&) = delete;

    static Key key(const TimelineScrubberViewModel& model, const std::set<std::string>& collapsed);

    // The stored render when the key is unchanged; otherwise renders anew.
    // The reference stays valid until the next call.
    const TimelineDiffRender& render(const TimelineScrubberViewModel& model, const std::set<std::string>& collapsed);
    // How many renders were actually computed.
    std::int64_t misses() const noexcept { return misses_; }

private:
    std::optional<Key> key_;
    std::optional<TimelineDiffRender> cached_;
    std::int64_t misses_ = 0;
};

}  // namespace orvel::sync_model
