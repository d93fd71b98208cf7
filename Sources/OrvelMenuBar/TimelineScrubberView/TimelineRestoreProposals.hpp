#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::orvel_menu_bar {

// What the timeline offers to restore, and the restore each offer proposes,
// worked out from the store's values. Pure.
//
// The timeline of one project reads store fields that other panels share:
// the milestone window belongs to whichever project was loaded last, and the
// deletion records to whichever project was searched last. Offering another
// project's milestones or records under this project's title would propose
// a restore of this project to another's commit and path, so a window or
// records of another project count as none here.
struct TimelineRestoreProposals {
    TimelineRestoreProposals() = delete;

    // The window when it is `repoID`'s; none otherwise.
    static const sync_model::MilestoneWindow* windowFor(const std::optional<sync_model::MilestoneWindow>& window,
                                                        std::string_view repoID);
    // The records of the last deleted-file search and its query when that
    // search was made for `repoID`; no records and an empty query otherwise
    // (as before any search).
    static const std::vector<sync_model::GhostHit>& hitsFor(const std::vector<sync_model::GhostHit>& hits,
                                                            std::string_view searchedRepoID, std::string_view repoID);
    static std::string_view queryFor(std::string_view query, std::string_view searchedRepoID,
                                     std::string_view repoID);

    // The whole-project restore to the selected milestone, its checkpoint
    // named after `now`; none at the present of a fully loaded window or
    // without a selection.
    static std::optional<sync_model::RestoreIntent> milestoneIntent(const sync_model::MilestoneWindow& window,
                                                                    sync_model::UnixTime now);
    // Single files and folders are offered only with a milestone intent and
    // for a listed project whose worker restores single paths.
    static bool pathRestoreEnabled(const std::optional<sync_model::RestoreIntent>& milestoneIntent,
                                   const std::optional<sync_model::RepoStatus>& repo);
    // A path card's "Restore this file": only while path restore is enabled
    // and the milestone's measured changes name exactly this path (never a
    // reserved one).
    static bool offersFile(bool pathRestoreEnabled, const std::string& path,
                           const std::optional<std::vector<sync_model::MilestonePathChange>>& changes);
    // The folder rows: the parent folders of the listed paths, in order of
    // first appearance, while path restore is enabled and the milestone has
    // measured changes, less reserved ones.
    static std::vector<std::string> folderRows(bool pathRestoreEnabled, const std::vector<std::string>& paths,
                                               const std::optional<std::vector<sync_model::MilestonePathChange>>& changes);
    // The restore of one file to the milestone: removing it when the
    // milestone deleted it.
    static sync_model::RestoreIntent fileIntent(sync_model::RestoreIntent milestoneIntent, const std::string& path,
                                                const std::optional<std::vector<sync_model::MilestonePathChange>>& changes);
    static sync_model::RestoreIntent folderIntent(sync_model::RestoreIntent milestoneIntent, const std::string& folder);

    // The time text a deleted file's restore is confirmed with.
    static constexpr std::string_view deletedFileTime = "before it was deleted";
    // Whether a deletion record's row offers "Restore": it can be restored on
    // its own and the project is listed with single-path restores.
    static bool offersDeletedFile(bool rowCanRestore, const std::optional<sync_model::RepoStatus>& repo);
    // The restore of a deleted file as it was before the deletion: the
    // record with this row identity and path among `hits`, when it can be
    // restored, for a listed project that restores single paths, and it
    // names its last live commit. None otherwise.
    static std::optional<sync_model::RestoreIntent> deletedFileIntent(const std::string& repoID,
                                                                      const std::string& ghostID,
                                                                      const std::string& path,
                                                                      const std::vector<sync_model::GhostHit>& hits,
                                                                      const std::optional<sync_model::RepoStatus>& repo,
                                                                      sync_model::UnixTime now);
    // The name a record goes by among `hits`: its file name, or its whole
    // path when another record's path ends in the same name.
    static std::string deletedFileName(const std::string& path, const std::vector<sync_model::GhostHit>& hits);
    // Where "Inspect point…" scrubs for the record with this identity and
    // path: the position of the last loaded milestone before the deletion
    // (of loaded index 0 when none is older); none when no such record is
    // listed.
    static std::optional<double> inspectFraction(const sync_model::MilestoneWindow& window,
                                                 const std::string& ghostID, const std::string& path,
                                                 const std::vector<sync_model::GhostHit>& hits);
};

}  // namespace orvel::orvel_menu_bar
