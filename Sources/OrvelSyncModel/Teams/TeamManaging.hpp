#pragma once

#include <string>
#include <vector>

#include "OrvelSyncModel/Teams/FolderMember.hpp"
#include "OrvelSyncModel/Teams/FolderRole.hpp"
#include "OrvelSyncModel/Teams/TeamsOverview.hpp"

namespace orvel::sync_model {

// The coordinator's team and shared-folder operations. Each call blocks
// until the coordinator has answered, so callers keep it off the main
// thread; it returns the result or throws (TeamManagementError from the
// coordinator's client). Implementations serve concurrent calls.
class TeamManaging {
public:
    virtual ~TeamManaging() = default;

    virtual TeamsOverview listTeams() = 0;
    // The identifier of the new team.
    virtual std::string createTeam(const std::string& name) = 0;
    // The identifier of the new folder.
    virtual std::string createFolder(const std::string& teamId, const std::string& name) = 0;
    virtual std::vector<FolderMember> members(const std::string& folderId) = 0;
    // The invitation token.
    virtual std::string invite(const std::string& folderId, const std::string& email, FolderRole role) = 0;
    virtual void changeRole(const std::string& folderId, const std::string& accountId, FolderRole role) = 0;
    virtual void revokeGrant(const std::string& folderId, const std::string& accountId) = 0;
};

}  // namespace orvel::sync_model
