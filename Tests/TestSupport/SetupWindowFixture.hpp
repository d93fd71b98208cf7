#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SetupWindowEnvironment.hpp"
#include "OrvelSyncModel/Permissions/PermissionFacts.hpp"
#include "OrvelSyncModel/Teams/TeamManaging.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace orvel::test_support {

// A teams client with no teams that counts its listings.
class CountingTeamsClient final : public sync_model::TeamManaging {
public:
    sync_model::TeamsOverview listTeams() override;
    std::string createTeam(const std::string& name) override;
    std::string createFolder(const std::string& teamId, const std::string& name) override;
    std::vector<sync_model::FolderMember> members(const std::string& folderId) override;
    std::string invite(const std::string& folderId, const std::string& email, sync_model::FolderRole role) override;
    void changeRole(const std::string& folderId, const std::string& accountId, sync_model::FolderRole role) override;
    void revokeGrant(const std::string& folderId, const std::string& accountId) override;

    std::size_t listings = 0;
};

// A setup window's surroundings made of fakes: a store over the scripted
// worker (unscripted calls fail at once, so nothing blocks), a temporary home
// (signed in or not by writing its credentials file), bundle information
// with a configured API base, in-memory defaults, seeded randomness, and
// recording stand-ins for the browser sign-in, the update request, the
// permission probe and fix and the teams client. Everything waits until the
// test settles the manual executors.
class SetupWindowFixture {
public:
    static constexpr const char* apiBase = "https://drive.example.com";

    SetupWindowFixture();
    ~SetupWindowFixture();
    SetupWindowFixture(const SetupWindowFixture&) = delete;
    SetupWindowFixture& operator=(const SetupWindowFixture&) = delete;

    // Writes the credentials file: signed in to `url` with a token.
    void signIn(const std::string& url = "https://coordinator.example.com");
    // Writes credentials that do not sign in (no token).
    void signOut();

    // The environment over the fakes; change it before `makeView`.
    orvel_menu_bar::SetupWindowEnvironment environment();
    // A window over the store and `environment()` (or `env` when given).
    std::unique_ptr<orvel_menu_bar::QuillbankSetupView> makeView(
        std::optional<orvel_menu_bar::SetupWindowEnvironment> env = std::nullopt);

    // Runs main and background work until none is left.
    void settle();

    StoreFixture store;
    std::filesystem::path home;
    platform::bundle::BundleInfo bundle;
    std::shared_ptr<platform::settings::SettingsStore> defaults;
    // The sign-in addresses handed to the browser, in order.
    std::vector<std::string> signInURLs;
    // What the next update checks answer (`updateError`: they throw).
    std::optional<orvel_menu_bar::QuillbankAvailableUpdate> nextUpdate;
    bool updateError = false;
    std::size_t updateRequests = 0;
    sync_model::PermissionFacts facts;
    std::size_t permissionProbes = 0;
    std::vector<sync_model::PermissionRow::Fix> fixes;
    // The teams clients made, in order, and the credentials they got.
    std::vector<std::shared_ptr<CountingTeamsClient>> teamsClients;
    std::vector<sync_model::CoordinatorCredentials> teamsCredentials;
};

// A settings store whose writes all fail as a full disk would.
class UnwritableSettingsStore final : public platform::settings::SettingsStore {
public:
    std::optional<platform::settings::SettingValue> value(std::string_view key) const override;
    void set(std::string_view key, platform::settings::SettingValue value) override;
    void remove(std::string_view key) override;
};

}  // namespace orvel::test_support
