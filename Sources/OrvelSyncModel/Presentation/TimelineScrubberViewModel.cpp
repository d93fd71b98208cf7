/*
 * Derives what the timeline scrubber shows from the milestone window and the line-diff
 * presentation: rows, previews, restore texts, deleted-file rows and the diff pane. The model is
 * not changed in place; `scrubbed` and `stepped` return a new one with the moved window. The
 * restore texts share one gate, `restorable`, so they appear and disappear together.
 * `LineDiffRenderMemo` sits in front of `diffRender` and calls it again only when its key differs
 * from the stored one.
 */
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

#include <algorithm>
#include <string_view>

#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/SyncActivity.hpp"

namespace orvel::sync_model {

namespace {

std::string fileCount(std::int64_t n) { return n == 1 ? std::string("1 file") : std::to_string(n) + " files"; }

// `index` must be below the loaded count; it is not checked here.
TimelineMilestoneRow rowFor(const MilestoneWindow& window, std::size_t index, UnixTime now) {
    const TimelineMilestone& m = window.loaded()[index];
    TimelineMilestoneRow row;
    row.snapshotID = m.snapshotID();
    row.label = m.label();
    row.relativeTime = SyncActivity::ago(m.timestamp(), now);
    if (m.changedFiles()) row.fileCountText = fileCount(*m.changedFiles());
    row.fidelity = m.fidelity();
    // The last loaded row is the present only once the window is fully loaded; before that it is
    // just the end of the pages loaded so far.
    row.isPresent = index + 1 == window.loaded().size() && window.fullyLoaded();
    row.isSelected = static_cast<std::int64_t>(index) == window.selectedIndex();
    return row;
}

// Returns the first entry for the path, whatever its status. Null means either that the changes
// are unknown or that the path is not among them; callers that need the difference test `changes`
// themselves.
const MilestonePathChange* changeAt(const std::string& path,
                                    const std::optional<std::vector<MilestonePathChange>>& changes) {
    if (!changes) return nullptr;
    for (const auto& change : *changes)
        if (change.path == path) return &change;
    return nullptr;
}

std::string deletedFileName(const std::string& path) { return RestoreSelection::deletedFile(path).name(); }

}  // namespace

TimelineMilestonePreview TimelineScrubberViewModel::selectedPreview() const {
    const TimelineMilestone* m = window_.selected();
    // Only an absent path list is unsupported. A present but empty list gives a `changedPaths`
    // preview with no paths.
    if (!m || !m->changedPaths()) return TimelineMilestonePreview::unsupported();
    const auto& paths = *m->changedPaths();
    const std::int64_t total = m->changedPathsTotal().value_or(static_cast<std::int64_t>(paths.size()));
    return TimelineMilestonePreview::changedPaths(paths, total, m->changedPathsTruncated());
}

TimelineMilestoneContentDiff TimelineScrubberViewModel::selectedContentDiff() const {
    const TimelineMilestone* m = window_.selected();
    // An empty diff text is still `content` here, while `diffRender` does not draw it as a whole
    // file.
    if (!m || !m->contentDiff()) return TimelineMilestoneContentDiff::unsupported();
    return TimelineMilestoneContentDiff::content(*m->contentDiff(), m->contentDiffTruncated());
}

std::vector<TimelineMilestoneRow> TimelineScrubberViewModel::rows(UnixTime now) const {
    std::vector<TimelineMilestoneRow> out;
    out.reserve(window_.loaded().size());
    for (std::size_t i = 0; i < window_.loaded().size(); ++i) out.push_back(rowFor(window_, i, now));
    return out;
}

std::optional<TimelineMilestoneRow> TimelineScrubberViewModel::selectedRow(UnixTime now) const {
    // The check comes before the cast because a negative index turned into `std::size_t` would
    // become a huge one.
    if (!window_.selected()) return std::nullopt;
    return rowFor(window_, static_cast<std::size_t>(window_.selectedIndex()), now);
}

const TimelineMilestone* TimelineScrubberViewModel::restorable() const noexcept {
    if (window_.isAtPresent()) return nullptr;
    return window_.selected();
}

std::optional<std::string> TimelineScrubberViewModel::restoreButtonTitle() const {
    if (!restorable()) return std::nullopt;
    return std::string(RestoreCopy::buttonTitle);
}

std::optional<std::string> TimelineScrubberViewModel::restoreButtonAccessibilityLabel(const Clock& clock) const {
    const TimelineMilestone* m = restorable();
    if (!m) return std::nullopt;
    // Read once, so the label and the body it embeds show the same time text.
    const std::string time = clock(m->timestamp());
    return std::string(RestoreCopy::buttonTitle) + ": " + m->label() + ", " + time + ". " +
           RestoreCopy::confirmationBody(time);
}

std::optional<std::string> TimelineScrubberViewModel::restoreDialogTitle(const Clock& clock) const {
    const TimelineMilestone* m = restorable();
    if (!m) return std::nullopt;
    return RestoreCopy::confirmationTitle(clock(m->timestamp()));
}

std::optional<std::string> TimelineScrubberViewModel::restoreDialogMessage(const Clock& clock) const {
    const TimelineMilestone* m = restorable();
    if (!m) return std::nullopt;
    return RestoreCopy::confirmationBody(clock(m->timestamp()));
}

std::optional<std::string> TimelineScrubberViewModel::restoreConfirmation(const Clock& clock) const {
    const TimelineMilestone* m = restorable();
    if (!m) return std::nullopt;
    const std::string time = clock(m->timestamp());
    // The count is the milestone's own `changedFiles`, not the length of its path list. A count of
    // 1 reads "1 file", 0 reads "0 files", and an absent count reads "your files".
    const std::string what = m->changedFiles() ? fileCount(*m->changedFiles()) : std::string("your files");
    return "Restores " + what + " as they were at " + time + ". Your current state is auto-saved first.";
}

TimelineScrubberViewModel TimelineScrubberViewModel::scrubbed(double fraction) const {
    // `legacy` is set even when the reducer leaves the selection where it was, so a presented line
    // diff is dropped by each call.
    return TimelineScrubberViewModel(MilestoneWindowReducer::scrub(window_, fraction),
                                     TimelineLineDiffPresentation::legacy());
}

TimelineScrubberViewModel TimelineScrubberViewModel::stepped(std::int64_t step) const {
    return TimelineScrubberViewModel(MilestoneWindowReducer::step(window_, step),
                                     TimelineLineDiffPresentation::legacy());
}

double TimelineScrubberViewModel::fraction(std::int64_t loadedIndex) const noexcept {
    if (window_.total() < 2) return 0;
    const std::int64_t count = loadedCount();
    // `std::clamp` needs its upper bound not below the lower one, and an empty list would give -1,
    // hence the test on `count`. With 20 loaded of 101, index 25 is clamped to 19 and sits at 19 /
    // 100 = 0.19.
    const std::int64_t j = count < 2 ? 0 : std::clamp<std::int64_t>(loadedIndex, 0, count - 1);
    return static_cast<double>(j) / static_cast<double>(window_.total() - 1);
}

std::optional<std::int64_t> TimelineScrubberViewModel::loadedIndexBeforeDeletion(const GhostHit& hit) const {
    const auto& loaded = window_.loaded();
    // The test runs before the decrement, so the unsigned index visits 0 and then stops. For times
    // 10, 20, 30 and a deletion at 30 the answer is index 1, as an equal time does not count as
    // earlier.
    for (std::size_t i = loaded.size(); i-- > 0;)
        if (loaded[i].timestamp().secondsSince1970 < hit.killedAt.secondsSince1970) return static_cast<std::int64_t>(i);
    return std::nullopt;
}

// Picks what the diff pane draws from the presentation's case and the selected milestone.
// `collapsed` matters only for a ready line diff. Any further input read here must also go into
// `LineDiffRenderMemo::key`, or the memo would return an outdated render.
TimelineDiffRender TimelineScrubberViewModel::diffRender(const std::set<std::string>& collapsed) const {
    const TimelineMilestone* m = window_.selected();
    switch (lineDiff_.presentationCase) {
        case TimelineLineDiffPresentation::Case::legacy:
            if (!m || !m->contentDiff()) return TimelineDiffRender::unavailable();
            if (m->contentDiff()->empty()) return TimelineDiffRender::empty();
            return TimelineDiffRender::wholeFile(*m->contentDiff(), m->contentDiffTruncated());
        case TimelineLineDiffPresentation::Case::waiting:
            return TimelineDiffRender::waiting();
        case TimelineLineDiffPresentation::Case::loading:
            return TimelineDiffRender::loading();
        case TimelineLineDiffPresentation::Case::failed:
            // A failed load falls back to the whole-file text. Unlike in `legacy`, an empty text
            // is reported as unavailable, not as an empty diff.
            if (!m || !m->contentDiff() || m->contentDiff()->empty()) return TimelineDiffRender::unavailable();
            return TimelineDiffRender::wholeFile(*m->contentDiff(), m->contentDiffTruncated());
        case TimelineLineDiffPresentation::Case::ready: {
            // A `ready` built without its diff has nothing of the selection to show.
            if (!lineDiff_.diff) return TimelineDiffRender::loading();
            const MilestoneLineDiff& d = *lineDiff_.diff;
            // A diff belonging to another snapshot must not be drawn under this milestone, so the
            // pane shows loading until the two ids agree.
            if (!m || d.snapshotID != m->snapshotID()) return TimelineDiffRender::loading();
            // With omitted files the diff is rendered even if it lists none, so that it does not
            // pass for a milestone without changes.
            if (d.files.empty() && d.omittedFiles == 0) return TimelineDiffRender::empty();
            return TimelineDiffRender::line(LineDiffRenderer::render(d, collapsed));
        }
    }
    // Each case above returns, so only a value outside them gets here.
    return TimelineDiffRender::unavailable();
}

std::string TimelineScrubberViewModel::ghostReasonLabel(const std::string& reason) {
    return reason == "rename-away" ? std::string("Moved or renamed") : reason;
}

std::vector<GhostRecoveryRow> TimelineScrubberViewModel::ghostRows(const std::vector<GhostHit>& hits, UnixTime now) {
    std::vector<GhostRecoveryRow> out;
    out.reserve(hits.size());
    for (const auto& hit : hits) {
        GhostRecoveryRow row;
        row.ghostID = hit.id();
        row.path = hit.path;
        const std::string ago = SyncActivity::ago(hit.killedAt, now);
        row.deletedRelative = "deleted " + ago;
        row.reason = ghostReasonLabel(hit.reason);
        // Takes the raw reason, not the label just stored in `row.reason`, which differs for
        // "rename-away". It must be set before the accessibility label, which reads it.
        row.canRestore = RestoreAvailability::canRestoreDeletedFile(hit.reason, hit.lastLiveCommit, hit.path);
        row.accessibilityLabel = hit.path + ", " + row.reason + " " + ago + ". " +
                                 std::string(row.canRestore ? std::string_view("Restore is available.")
                                                            : RestoreCopy::singleFileUnavailable);
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<GhostHit> TimelineScrubberViewModel::matchingGhost(const std::string& id, const std::string& path,
                                                                 const std::vector<GhostHit>& hits) {
    // The path is compared as well because "@" may occur inside the joined parts: commit "c" with
    // path "a@b" and commit "c@a" with path "b" give the same id for one content hash.
    for (const auto& hit : hits)
        if (hit.id() == id && hit.path == path) return hit;
    return std::nullopt;
}

bool TimelineScrubberViewModel::offersFileRestore(const std::string& path,
                                                  const std::optional<std::vector<MilestonePathChange>>& changes) {
    // A file must be listed among the changes, with any status, deleted included. A folder needs
    // only known changes and a path that is not reserved.
    return changes && !RestorePathPolicy::isReserved(path) && changeAt(path, changes) != nullptr;
}

bool TimelineScrubberViewModel::offersFolderRestore(const std::string& path,
                                                    const std::optional<std::vector<MilestonePathChange>>& changes) {
    return changes && !RestorePathPolicy::isReserved(path);
}

bool TimelineScrubberViewModel::fileAbsent(const std::string& path,
                                           const std::optional<std::vector<MilestonePathChange>>& changes) {
    if (!changes) return false;
    // Looks at all entries for the path, so one listed as modified and then as deleted counts as
    // absent, whereas `changeAt` would stop at the first.
    return std::any_of(changes->begin(), changes->end(), [&](const MilestonePathChange& c) {
        return c.path == path && c.status == MilestoneChangeStatus::deleted;
    });
}

std::string TimelineScrubberViewModel::deletedFileConfirmationName(const std::string& path,
                                                                   const std::vector<std::string>& among) {
    const std::string name = deletedFileName(path);
    const auto sharing =
        std::count_if(among.begin(), among.end(), [&](const std::string& p) { return deletedFileName(p) == name; });
    // `among` is expected to contain `path` itself, which accounts for one match; a second means
    // the name is ambiguous. For "a/x.txt" beside "b/x.txt" the result is "a/x.txt".
    if (sharing < 2) return name;
    return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

std::vector<std::string> TimelineScrubberViewModel::folderRestorePaths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        const auto slash = path.rfind('/');
        // Skips top-level paths such as "x.txt", and "/x.txt", whose parent would be an empty
        // string.
        if (slash == std::string::npos || slash == 0) continue;
        std::string folder = path.substr(0, slash);
        // The set only filters repeats, while `out` keeps the order. "a/b/c", "a/d", "a/b/e" give
        // "a/b", "a"; only the direct parent is taken, so "a/b/c" alone does not add "a".
        if (seen.insert(folder).second) out.push_back(std::move(folder));
    }
    return out;
}

// Holds ids rather than texts, which keeps the comparison cheap but relies on the content behind a
// snapshot id staying the same. A `ready` presentation without a diff leaves `presentedSnapshotID`
// empty, so the diff's arrival changes the key.
LineDiffRenderMemo::Key LineDiffRenderMemo::key(const TimelineScrubberViewModel& model,
                                                const std::set<std::string>& collapsed) {
    Key k;
    k.kind = model.lineDiff().presentationCase;
    if (k.kind == TimelineLineDiffPresentation::Case::ready && model.lineDiff().diff)
        k.presentedSnapshotID = model.lineDiff().diff->snapshotID;
    if (const TimelineMilestone* m = model.window().selected()) k.selectedSnapshotID = m->snapshotID();
    k.collapsed = collapsed;
    return k;
}

const TimelineDiffRender& LineDiffRenderMemo::render(const TimelineScrubberViewModel& model,
                                                     const std::set<std::string>& collapsed) {
    Key k = key(model, collapsed);
    if (key_ && cached_ && *key_ == k) return *cached_;
    ++misses_;
    // The render is stored before its key. If `diffRender` throws, the old key and old render
    // still belong together, and the next call with the new key tries again; the miss is counted
    // either way.
    cached_ = model.diffRender(collapsed);
    key_ = std::move(k);
    return *cached_;
}

}  // namespace orvel::sync_model
