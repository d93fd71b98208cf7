/*
 * Decides who may change whose access to a shared folder by turning role texts into numbers and
 * comparing them. The rules build on rank, so an unknown role gives an actor no rights and makes a
 * target outranked by every known role.
 */
#include "OrvelSyncModel/Teams/FolderAuthz.hpp"

namespace orvel::sync_model {

namespace {

int rankOf(FolderRole role) noexcept {
    switch (role) {
        case FolderRole::viewer: return 1;
        case FolderRole::editor: return 2;
        case FolderRole::manager: return 3;
        case FolderRole::owner: return 4;
    }
    return 0;
}

}  // namespace

int FolderAuthz::rank(const std::optional<std::string>& role) noexcept {
    if (!role) return 0;
    const auto known = folderRoleFromRawValue(*role);
    return known ? rankOf(*known) : 0;
}

bool FolderAuthz::canManageMembers(const std::optional<std::string>& actor) noexcept {
    return rank(actor) >= rankOf(FolderRole::manager);
}

bool FolderAuthz::canChangeGrant(const std::optional<std::string>& actor,
                                 const std::optional<std::string>& targetCurrent,
                                 const std::optional<std::string>& newRole) noexcept {
    if (!canManageMembers(actor) || !newRole) return false;
    const auto requested = folderRoleFromRawValue(*newRole);
    // Ownership cannot be granted, whoever asks.
    if (!requested || *requested == FolderRole::owner) return false;
    const int actorRank = rank(actor);
    // Strict comparison keeps equals apart: a manager (3) may turn an editor (2) into a viewer
    // (1), but may not touch another manager. A target without a role ranks 0, so a first grant
    // passes.
    return rank(targetCurrent) < actorRank && rankOf(*requested) < actorRank;
}

bool FolderAuthz::canRevoke(const std::optional<std::string>& actor,
                            const std::optional<std::string>& target) noexcept {
    return canManageMembers(actor) && rank(target) < rank(actor);
}

std::vector<FolderRole> FolderAuthz::grantableRoles(const std::optional<std::string>& actor) {
    const int actorRank = rank(actor);
    std::vector<FolderRole> roles;
    for (const FolderRole candidate : {FolderRole::viewer, FolderRole::editor, FolderRole::manager}) {
        // An owner gets all three, a manager viewer and editor, a viewer none.
        if (rankOf(candidate) < actorRank) roles.push_back(candidate);
    }
    return roles;
}

}  // namespace orvel::sync_model
