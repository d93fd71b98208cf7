#pragma once

#include <vector>

#include "OrvelSyncModel/Teams/SharedFolderSummary.hpp"
#include "OrvelSyncModel/Teams/TeamSummary.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The team list's reply: the account's teams and its shared folders.
struct TeamsOverview {
    std::vector<TeamSummary> teams;
    std::vector<SharedFolderSummary> folders;

    // From one JSON object with the required arrays "teams" and "folders";
    // one bad element fails the whole overview. Throws
    // platform::json::JsonError.
    static TeamsOverview decode(const platform::json::JsonView& object);

    bool operator==(const TeamsOverview&) const = default;
};

}  // namespace orvel::sync_model
