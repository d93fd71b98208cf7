#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelSyncModel/Teams/FolderRole.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// One shared folder; `role` is the signed-in account's role in it, kept as
// the coordinator wrote it (a text that names no role still decodes).
struct SharedFolderSummary {
    std::string folderId;
    std::string teamId;
    std::string name;
    std::string role;
    std::int64_t memberCount = 0;

    const std::string& id() const noexcept { return folderId; }
    // The role whose raw value equals `role` exactly, or none.
    std::optional<FolderRole> folderRole() const noexcept { return folderRoleFromRawValue(role); }

    // From one JSON object: "folderId", "teamId", "name" and "role" required
    // strings, "memberCount" a required integer; other members are ignored.
    // Throws platform::json::JsonError.
    static SharedFolderSummary decode(const platform::json::JsonView& object);

    bool operator==(const SharedFolderSummary&) const = default;
};

}  // namespace orvel::sync_model
