#pragma once

#include <string>
#include <vector>

#include "OrvelSyncModel/RepoStatus.hpp"

namespace orvel::orvel_menu_bar {

// The listed project with this identifier; null when it is not listed (a
// project list holds each identifier once).
inline const sync_model::RepoStatus* findListedRepo(const std::vector<sync_model::RepoStatus>& repos,
                                                    const std::string& repoID) {
    for (const auto& repo : repos) {
        if (repo.repoID == repoID) return &repo;
    }
    return nullptr;
}

}  // namespace orvel::orvel_menu_bar
