#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::orvel_design {

// The dropdown's quick actions, in the order they are shown. The raw value
// of a case is its name; a case is identified by it.
enum class OrvelQuickAction { transferHistory, syncNow, timeline, openDriveFolder, reconnect, freeUpSpace, panel };

inline constexpr std::array<OrvelQuickAction, 7> allQuickActions = {
    OrvelQuickAction::transferHistory, OrvelQuickAction::syncNow,     OrvelQuickAction::timeline,
    OrvelQuickAction::openDriveFolder, OrvelQuickAction::reconnect,   OrvelQuickAction::freeUpSpace,
    OrvelQuickAction::panel,
};

// "transferHistory", "syncNow", ...
std::string_view rawValue(OrvelQuickAction action);
std::optional<OrvelQuickAction> quickActionFromRawValue(std::string_view raw);
// The symbol name of the action's button.
std::string_view symbol(OrvelQuickAction action);
// The short title (the tooltip); texts naming the product read
// Brand::productName() on every call.
std::string title(OrvelQuickAction action);
// The long description (the accessibility label).
std::string description(OrvelQuickAction action);

}  // namespace orvel::orvel_design
