/*
 * Maps each quick action to its raw name, symbol and texts through one switch per property. The
 * raw name is the key: id returns it, and quickActionFromRawValue searches for it, so both
 * directions share a single table. The functions keep no state, and texts that name the product
 * are put together anew on each call. A new action needs a case in each switch and an entry in
 * allQuickActions.
 */
#include "OrvelDesign/OrvelQuickAction.hpp"

#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_design {

namespace {

// Fetched at each use rather than stored, so a title or help text carries the name as it is at the
// time of the call.
std::string product() { return sync_model::Brand::productName(); }

}  // namespace

std::string_view rawValue(OrvelQuickAction action) {
    switch (action) {
        case OrvelQuickAction::transferHistory: return "transferHistory";
        case OrvelQuickAction::syncNow: return "syncNow";
        case OrvelQuickAction::timeline: return "timeline";
        case OrvelQuickAction::openDriveFolder: return "openDriveFolder";
        case OrvelQuickAction::reconnect: return "reconnect";
        case OrvelQuickAction::freeUpSpace: return "freeUpSpace";
        case OrvelQuickAction::panel: return "panel";
    }
    // A value outside the enumeration is treated as the panel action here and in symbolName.
    return "panel";
}

std::string_view id(OrvelQuickAction action) { return rawValue(action); }

// Compares the text with the raw name of each listed action, so an action missing from
// allQuickActions could not be found. The match is exact: "syncNow" gives the action, "SyncNow"
// gives nothing.
std::optional<OrvelQuickAction> quickActionFromRawValue(std::string_view raw) {
    for (auto action : allQuickActions) {
        if (rawValue(action) == raw) return action;
    }
    return std::nullopt;
}

std::string_view symbolName(OrvelQuickAction action) {
    switch (action) {
        case OrvelQuickAction::transferHistory: return OrvelSymbols::transferHistory;
        case OrvelQuickAction::syncNow: return OrvelSymbols::syncNow;
        // The timeline uses the general clock symbol; the clock with an arrow belongs to the
        // transfer history.
        case OrvelQuickAction::timeline: return OrvelSymbols::clock;
        case OrvelQuickAction::openDriveFolder: return OrvelSymbols::folder;
        case OrvelQuickAction::reconnect: return OrvelSymbols::reconnect;
        case OrvelQuickAction::freeUpSpace: return OrvelSymbols::freeUpSpace;
        case OrvelQuickAction::panel: return OrvelSymbols::panel;
    }
    return OrvelSymbols::panel;
}

std::string title(OrvelQuickAction action) {
    switch (action) {
        case OrvelQuickAction::transferHistory: return "Transfer history";
        case OrvelQuickAction::syncNow: return "Sync now";
        case OrvelQuickAction::timeline: return "Timeline";
        case OrvelQuickAction::openDriveFolder: return "Open drive folder";
        case OrvelQuickAction::reconnect: return "Reconnect " + product();
        case OrvelQuickAction::freeUpSpace: return "Free up space";
        case OrvelQuickAction::panel: return product() + " panel";
    }
    // Unlike the name and the symbol, the texts do not fall back to the panel: a value outside the
    // enumeration gets an empty string, here and in help.
    return {};
}

std::string help(OrvelQuickAction action) {
    switch (action) {
        case OrvelQuickAction::transferHistory: return "Transfer history \u2014 completed uploads and downloads";
        case OrvelQuickAction::syncNow: return "Sync now \u2014 converge every project";
        case OrvelQuickAction::timeline:
            return "Timeline \u2014 inspect file history, or restore the whole project to an earlier point";
        case OrvelQuickAction::openDriveFolder: return "Open the " + product() + " drive folder in Finder";
        case OrvelQuickAction::reconnect:
            return "Reconnect " + product() + " \u2014 refresh this Mac's sign-in and drive credential";
        case OrvelQuickAction::freeUpSpace:
            return "Free up local space \u2014 drive files stay in " + product() + " and re-download when opened";
        case OrvelQuickAction::panel:
            return "Open the " + product() + " panel \u2014 settings, permissions, and teams";
    }
    return {};
}

}  // namespace orvel::orvel_design
