#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Teams/FolderRole.hpp"

namespace orvel::sync_model {

// The role arithmetic behind the member actions on a shared folder. Every
// role argument is the role text exactly as the coordinator sent it (or
// none), so unknown and missing roles are handled here in one place: they
// rank 0, below every role.
struct FolderAuthz {
    FolderAuthz() = delete;

    // "owner" 4, "manager" 3, "editor" 2, "viewer" 1; any other text
    // (compared exactly, so "Owner" too) and no text 0.
    static int rank(const std::optional<std::string>& role) noexcept;
    // The actor ranks at least as high as a manager.
    static bool canManageMembers(const std::optional<std::string>& actor) noexcept;
    // The actor may manage members, the new role names a role other than
    // owner, and both the target's current rank and the new role's rank lie
    // strictly below the actor's.
    static bool canChangeGrant(const std::optional<std::string>& actor, const std::optional<std::string>& targetCurrent,
                               const std::optional<std::string>& newRole) noexcept;
    // The actor may manage members and the target ranks strictly below the
    // actor.
    static bool canRevoke(const std::optional<std::string>& actor, const std::optional<std::string>& target) noexcept;
    // viewer, editor, manager (never owner), each kept when it ranks strictly
    // below the actor. Callers also check canManageMembers: an editor gets
    // viewer here but may not manage members.
    static std::vector<FolderRole> grantableRoles(const std::optional<std::string>& actor);
};

}  // namespace orvel::sync_model
