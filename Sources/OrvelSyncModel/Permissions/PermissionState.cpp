/*
 * Translates a state's case into a symbol name and a spoken phrase. Both views refer to string
 * literals, so they stay valid after the state object is gone.
 */
#include "OrvelSyncModel/Permissions/PermissionState.hpp"

namespace orvel::sync_model {

std::string_view PermissionState::symbolName() const noexcept {
    switch (case_) {
        case Case::satisfied: return "checkmark.circle.fill";
        case Case::pending: return "hourglass.circle";
        case Case::actionNeeded: return "exclamationmark.triangle.fill";
    }
    // An empty view results when case_ holds none of the enumerators.
    return {};
}

std::string_view PermissionState::spokenState() const noexcept {
    switch (case_) {
        case Case::satisfied: return "granted";
        case Case::pending: return "waiting";
        case Case::actionNeeded: return "needs your attention";
    }
    return {};
}

}  // namespace orvel::sync_model
