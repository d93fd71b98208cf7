/*
 * Decodes the team list's reply in two passes, first fetching both arrays and then converting
 * their elements in order, so a missing "folders" is reported even when a team element is bad too.
 */
#include "OrvelSyncModel/Teams/TeamsOverview.hpp"

namespace orvel::sync_model {

TeamsOverview TeamsOverview::decode(const platform::json::JsonView& object) {
    // Both arrays are checked before any element is decoded.
    const auto teams = object.at("teams").elements();
    const auto folders = object.at("folders").elements();
    TeamsOverview overview;
    overview.teams.reserve(teams.size());
    for (const auto& element : teams) overview.teams.push_back(TeamSummary::decode(element));
    overview.folders.reserve(folders.size());
    for (const auto& element : folders) overview.folders.push_back(SharedFolderSummary::decode(element));
    return overview;
}

}  // namespace orvel::sync_model
