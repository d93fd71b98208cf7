#pragma once

#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// One team of the signed-in account, with the account's role in it kept as
// the coordinator wrote it.
struct TeamSummary {
    std::string teamId;
    std::string name;
    std::string role;

    const std::string& id() const noexcept { return teamId; }

    // From one JSON object: "teamId", "name" and "role", each a required
    // string; other members are ignored. Throws platform::json::JsonError.
    static TeamSummary decode(const platform::json::JsonView& object);

    bool operator==(const TeamSummary&) const = default;
};

}  // namespace orvel::sync_model
