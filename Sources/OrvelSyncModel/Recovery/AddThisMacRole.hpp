#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// Which side of adding a Mac this Mac is on: `joining` wants to join the
// encrypted Drive, `holder` already holds its key.
enum class AddThisMacRole { joining, holder };

constexpr std::string_view rawValue(AddThisMacRole role) noexcept {
    return role == AddThisMacRole::joining ? std::string_view("joining") : std::string_view("holder");
}

// Exact, case-sensitive; any other text gives nothing.
constexpr std::optional<AddThisMacRole> addThisMacRoleFromRaw(std::string_view raw) noexcept {
    if (raw == "joining") return AddThisMacRole::joining;
    if (raw == "holder") return AddThisMacRole::holder;
    return std::nullopt;
}

}  // namespace orvel::sync_model
