#pragma once

#include <string_view>
#include <vector>

namespace orvel::sync_model {

// The settings addresses that the checklist's fixes try, as texts. What a
// fix opens is the application's business.
struct SettingsDeepLink {
    SettingsDeepLink() = delete;

    static constexpr std::string_view loginItemsPane =
        "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
    static constexpr std::string_view extensionsPane = "x-apple.systempreferences:com.apple.ExtensionsPreferences";

    // Below 15: the extensions pane first; 15 and later: the login-items pane first.
    static std::vector<std::string_view> extensionSettingsCandidates(long majorOSVersion);
    static std::vector<std::string_view> loginItemsSettingsCandidates();
};

}  // namespace orvel::sync_model
