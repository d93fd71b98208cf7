/*
 * Orders the settings addresses to try. Both are offered for extensions whatever the system
 * version, so the second can serve as a fallback; login items have a single address.
 */
#include "OrvelSyncModel/Permissions/SettingsDeepLink.hpp"

namespace orvel::sync_model {

std::vector<std::string_view> SettingsDeepLink::extensionSettingsCandidates(long majorOSVersion) {
    if (majorOSVersion < 15) return {extensionsPane, loginItemsPane};
    return {loginItemsPane, extensionsPane};
}

std::vector<std::string_view> SettingsDeepLink::loginItemsSettingsCandidates() { return {loginItemsPane}; }

}  // namespace orvel::sync_model
