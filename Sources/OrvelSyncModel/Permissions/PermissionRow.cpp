/*
 * Supplies a checklist row's button text and its spoken label, the latter joined from the title
 * and what the row's PermissionState reports.
 */
#include "OrvelSyncModel/Permissions/PermissionRow.hpp"

namespace orvel::sync_model {

std::optional<std::string_view> PermissionRow::Fix::actionTitle() const noexcept {
    switch (case_) {
        case Case::none: return std::nullopt;
        case Case::openExtensionsSettings: return "Open Settings";
        case Case::openLoginItemsSettings: return "Open Login Items";
        case Case::moveStaleBundlesToTrash: return "Move to Trash";
    }
    // Reached when case_ holds none of the enumerators; leaving out a default label lets compilers
    // warn about an unhandled new case.
    return std::nullopt;
}

// A row titled "Background sync" in the pending state with detail "Installs after you sign in."
// gives "Background sync: waiting. Installs after you sign in."
std::string PermissionRow::accessibilityLabel() const {
    std::string label = title;
    label += ": ";
    label += state.spokenState();
    label += ". ";
    label += state.detail();
    return label;
}

}  // namespace orvel::sync_model
