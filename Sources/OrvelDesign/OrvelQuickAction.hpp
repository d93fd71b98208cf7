#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::orvel_design {

// The dropdown's quick actions. The raw value of a case is its name, and a
// case is identified, compared and hashed by it (the enumeration's own
// comparison and hash agree with that: one value per name).
enum class OrvelQuickAction { transferHistory, syncNow, timeline, openDriveFolder, reconnect, freeUpSpace, panel };

// Every case, in declaration order.
inline constexpr std::array<OrvelQuickAction, 7> allQuickActions = {
    OrvelQuickAction::transferHistory, OrvelQuickAction::syncNow,     OrvelQuickAction::timeline,
    OrvelQuickAction::openDriveFolder, OrvelQuickAction::reconnect,   OrvelQuickAction::freeUpSpace,
    OrvelQuickAction::panel,
};
// The order of the dropdown's quick-actions row: every case, in
// declaration order.
inline constexpr std::array<OrvelQuickAction, 7> quickActionRowOrder = allQuickActions;

// "transferHistory", "syncNow", ...
std::string_view rawValue(OrvelQuickAction action);
// The raw value.
std::string_view id(OrvelQuickAction action);
// Exactly the seven raw values give a case; any other text (an empty one,
// a name with a capital first letter) gives none.
std::optional<OrvelQuickAction> quickActionFromRawValue(std::string_view raw);

// The symbol name of the action's button (an OrvelSymbols token).
std::string_view symbolName(OrvelQuickAction action);
// The short title (the button's tooltip). Texts naming the product read
// Brand::productName() on every call.
std::string title(OrvelQuickAction action);
// The help text (the button's accessibility label).
std::string help(OrvelQuickAction action);

// Other names of symbolName and help, as the dropdown's views call them.
inline std::string_view symbol(OrvelQuickAction action) { return symbolName(action); }
inline std::string description(OrvelQuickAction action) { return help(action); }

}  // namespace orvel::orvel_design
