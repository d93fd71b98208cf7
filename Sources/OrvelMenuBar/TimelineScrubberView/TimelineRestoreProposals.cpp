/*
 * Decides which restores the timeline may offer for one project and builds the intent for each.
 * Shared store values are first filtered by project, then the selected milestone yields a
 * whole-project intent, which is narrowed to one file or folder once path restore is found to be
 * enabled. A deleted file takes a separate route: its record is looked up among the search hits
 * and a new intent is filled in from it. Nothing is carried from one call to the next, so callers
 * can ask again at click time with fresh values.
 */
#include "OrvelMenuBar/TimelineScrubberView/TimelineRestoreProposals.hpp"

#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;

const sm::MilestoneWindow* TimelineRestoreProposals::windowFor(const std::optional<sm::MilestoneWindow>& window,
                                                               std::string_view repoID) {
    if (!window || window->repoID() != repoID) return nullptr;
    // Points into the caller's optional, so the result must not be kept once that optional is
    // assigned or reset.
    return &*window;
}

const std::vector<sm::GhostHit>& TimelineRestoreProposals::hitsFor(const std::vector<sm::GhostHit>& hits,
                                                                   std::string_view searchedRepoID,
                                                                   std::string_view repoID) {
    // The function returns a reference, so the empty list has to outlive the call; a plain local
    // would dangle.
    static const std::vector<sm::GhostHit> none;
    return searchedRepoID == repoID ? hits : none;
}

std::string_view TimelineRestoreProposals::queryFor(std::string_view query, std::string_view searchedRepoID,
                                                    std::string_view repoID) {
    return searchedRepoID == repoID ? query : std::string_view();
}

std::optional<sm::RestoreIntent> TimelineRestoreProposals::milestoneIntent(const sm::MilestoneWindow& window,
                                                                           sm::UnixTime now) {
    // The reducer asks for a clock, and this one answers with the same `now` each time, so the
    // result depends on the arguments alone.
    return sm::MilestoneWindowReducer::restoreIntent(
        window, [now] { return now; }, [](sm::UnixTime time) { return sm::TimelineReducer::defaultCheckpointName(time); });
}

bool TimelineRestoreProposals::pathRestoreEnabled(const std::optional<sm::RestoreIntent>& milestoneIntent,
                                                  const std::optional<sm::RepoStatus>& repo) {
    return milestoneIntent.has_value() && repo.has_value() && repo->pathRestore;
}

bool TimelineRestoreProposals::offersFile(bool pathRestoreEnabled, const std::string& path,
                                          const std::optional<std::vector<sm::MilestonePathChange>>& changes) {
    return pathRestoreEnabled && sm::TimelineScrubberViewModel::offersFileRestore(path, changes);
}

std::vector<std::string> TimelineRestoreProposals::folderRows(
    bool pathRestoreEnabled, const std::vector<std::string>& paths,
    const std::optional<std::vector<sm::MilestonePathChange>>& changes) {
    std::vector<std::string> rows;
    if (!pathRestoreEnabled) return rows;
    for (std::string& folder : sm::TimelineScrubberViewModel::folderRestorePaths(paths)) {
        // The check reads the folder's name before the move takes it out of the list.
        if (sm::TimelineScrubberViewModel::offersFolderRestore(folder, changes)) rows.push_back(std::move(folder));
    }
    return rows;
}

sm::RestoreIntent TimelineRestoreProposals::fileIntent(sm::RestoreIntent milestoneIntent, const std::string& path,
                                                       const std::optional<std::vector<sm::MilestonePathChange>>& changes) {
    // The intent arrives by value, so the caller's copy keeps its whole-project selection, while
    // project, target and checkpoint name carry over unchanged.
    milestoneIntent.selection = sm::RestoreSelection::file(path);
    // A file that the milestone does not have can only be matched by removing it, and the intent
    // has to say so.
    milestoneIntent.willRemove = sm::TimelineScrubberViewModel::fileAbsent(path, changes);
    // Drops any confirmation name taken over from the whole-project intent; among these builders
    // only deletedFileIntent sets one.
    milestoneIntent.confirmationName.reset();
    return milestoneIntent;
}

sm::RestoreIntent TimelineRestoreProposals::folderIntent(sm::RestoreIntent milestoneIntent, const std::string& folder) {
    milestoneIntent.selection = sm::RestoreSelection::folder(folder);
    milestoneIntent.willRemove = false;
    milestoneIntent.confirmationName.reset();
    return milestoneIntent;
}

bool TimelineRestoreProposals::offersDeletedFile(bool rowCanRestore, const std::optional<sm::RepoStatus>& repo) {
    return rowCanRestore && repo.has_value() && repo->pathRestore;
}

std::string TimelineRestoreProposals::deletedFileName(const std::string& path, const std::vector<sm::GhostHit>& hits) {
    std::vector<std::string> paths;
    paths.reserve(hits.size());
    // Collects every hit's path, including that of the record being named, since the helper judges
    // the name against the whole list.
    for (const sm::GhostHit& hit : hits) paths.push_back(hit.path);
    return sm::TimelineScrubberViewModel::deletedFileConfirmationName(path, paths);
}

std::optional<sm::RestoreIntent> TimelineRestoreProposals::deletedFileIntent(
    const std::string& repoID, const std::string& ghostID, const std::string& path,
    const std::vector<sm::GhostHit>& hits, const std::optional<sm::RepoStatus>& repo, sm::UnixTime now) {
    // Identity and path must both match a record that is still listed, so a click on a row from an
    // earlier search yields no intent.
    const auto hit = sm::TimelineScrubberViewModel::matchingGhost(ghostID, path, hits);
    if (!hit) return std::nullopt;
    const bool canRestore = sm::RestoreAvailability::canRestoreDeletedFile(hit->reason, hit->lastLiveCommit, hit->path);
    if (!offersDeletedFile(canRestore, repo)) return std::nullopt;
    // The commit is dereferenced below, so it is checked here in its own right; an empty id is
    // refused just like a missing one.
    if (!hit->lastLiveCommit || hit->lastLiveCommit->empty()) return std::nullopt;
    const std::string name = deletedFileName(hit->path, hits);
    sm::RestoreIntent intent;
    intent.repoID = repoID;
    // The target is the record's own last live commit, not the milestone selected on the track.
    intent.targetSnapshotID = *hit->lastLiveCommit;
    intent.targetLabel = name;
    intent.presentCheckpointName = sm::TimelineReducer::defaultCheckpointName(now);
    intent.selection = sm::RestoreSelection::deletedFile(hit->path);
    intent.willRemove = false;
    intent.confirmationName = name;
    return intent;
}

std::optional<double> TimelineRestoreProposals::inspectFraction(const sm::MilestoneWindow& window,
                                                                const std::string& ghostID, const std::string& path,
                                                                const std::vector<sm::GhostHit>& hits) {
    const auto hit = sm::TimelineScrubberViewModel::matchingGhost(ghostID, path, hits);
    if (!hit) return std::nullopt;
    // A view model over the window alone: only its positions are read.
    const sm::TimelineScrubberViewModel model(window, sm::TimelineLineDiffPresentation::legacy());
    return model.fraction(model.loadedIndexBeforeDeletion(*hit).value_or(0));
}

}  // namespace orvel::orvel_menu_bar
