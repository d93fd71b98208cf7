/*
 * Maps folder roles to text and back; the reverse lookup compares with rawValue, so each spelling
 * has one source and the two directions cannot disagree.
 */
#include "OrvelSyncModel/Teams/FolderRole.hpp"

namespace orvel::sync_model {

std::string_view rawValue(FolderRole role) noexcept {
    switch (role) {
        case FolderRole::viewer: return "viewer";
        case FolderRole::editor: return "editor";
        case FolderRole::manager: return "manager";
        case FolderRole::owner: return "owner";
    }
    // Reached only by a value outside the four enumerators.
    return "viewer";
}

std::optional<FolderRole> folderRoleFromRawValue(std::string_view text) noexcept {
    for (const FolderRole role : allFolderRoles()) {
        if (rawValue(role) == text) return role;
    }
    return std::nullopt;
}

}  // namespace orvel::sync_model
