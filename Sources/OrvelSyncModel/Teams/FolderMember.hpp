#pragma once

#include <optional>
#include <string>

#include "OrvelSyncModel/Teams/FolderRole.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// One account with a grant on a shared folder.
struct FolderMember {
    std::string accountId;
    std::string role;
    std::optional<std::string> email;

    const std::string& id() const noexcept { return accountId; }
    // The role whose raw value equals `role` exactly, or none.
    std::optional<FolderRole> folderRole() const noexcept { return folderRoleFromRawValue(role); }

    // From one JSON object: "accountId" and "role" required strings, "email"
    // an optional string (absent or null: none); other members are ignored.
    // Throws platform::json::JsonError.
    static FolderMember decode(const platform::json::JsonView& object);

    bool operator==(const FolderMember&) const = default;
};

}  // namespace orvel::sync_model
