#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvel::sync_model {

// The roles a grant on a shared folder can carry, lowest first. Roles travel
// as plain text; a role is hashable and comparable by its raw value.
enum class FolderRole { viewer, editor, manager, owner };

// "viewer", "editor", "manager", "owner".
std::string_view rawValue(FolderRole role) noexcept;

// The role whose raw value equals `text` exactly (case-sensitive, no
// trimming); nothing for any other text.
std::optional<FolderRole> folderRoleFromRawValue(std::string_view text) noexcept;

// Every role in declaration order: viewer, editor, manager, owner.
constexpr std::array<FolderRole, 4> allFolderRoles() noexcept {
    return {FolderRole::viewer, FolderRole::editor, FolderRole::manager, FolderRole::owner};
}

}  // namespace orvel::sync_model
