/*
 * Surrounds a setup window with fakes that report back into one fixture object. The constructor
 * makes a fresh home folder, and signIn and signOut rewrite the credentials file in it.
 * environment() bundles the shared fakes with callbacks that record into the fixture's public
 * fields, and makeView hands that bundle to a view. The callbacks write through `this`, so the
 * fixture must outlive every environment and view that may still call them.
 */
#include "TestSupport/SetupWindowFixture.hpp"

#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::test_support {

namespace {

// create_directory answers true only when it made the folder itself, so a name already taken leads
// to another draw and two fixtures never share a home. After 16 taken names it gives up; other
// file system errors, such as a missing permission, throw at once.
std::filesystem::path makeTemporaryHome() {
    std::random_device seed;
    std::mt19937_64 generator(seed());
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = std::filesystem::temp_directory_path() / ("setup-window-" + std::to_string(generator()));
        if (std::filesystem::create_directory(path)) return path;
    }
    throw std::runtime_error("no temporary home folder");
}

}  // namespace

SetupWindowFixture::SetupWindowFixture()
    : home(makeTemporaryHome()),
      bundle(platform::json::Json{{"ORVEL_API_BASE_URL", apiBase},
                                  {"CFBundleShortVersionString", "1.2"},
                                  {"CFBundleVersion", "7"}}),
      defaults(std::make_shared<platform::settings::InMemorySettingsStore>()) {
    offscreenApplication();
    // The default StoreFixture makes its own scripted client, so `scripted` is not null here.
    store.scripted->holdUnscriptedCalls(false);
}

SetupWindowFixture::~SetupWindowFixture() {
    // With an error code a failed removal cannot throw out of the destructor. The store is still
    // alive at this point, as members are destroyed after this body.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

namespace {

void writeCredentials(const std::filesystem::path& home, const std::string& text) {
    // environment() builds its roots from the same two paths, so both lead to the same credentials
    // file.
    const platform::system::SystemRoots roots(home, home / "system");
    const auto file = sync_model::DesktopCredentialStatus::defaultEnvFileURL(roots);
    std::filesystem::create_directories(file.parent_path());
    // Truncating replaces the earlier text: a signOut after signIn leaves no token line behind.
    std::ofstream(file, std::ios::trunc) << text;
}

}  // namespace

void SetupWindowFixture::signIn(const std::string& url) {
    writeCredentials(home, "ORVEL_COORDINATOR_URL=" + url + "\nORVEL_COORDINATOR_TOKEN=secret-token\n");
}

void SetupWindowFixture::signOut() { writeCredentials(home, "ORVEL_COORDINATOR_URL=https://coordinator.example.com\n"); }

// Environments from one fixture share its executors, clock and defaults, but each gets a new
// random source with the same seed, so two of them draw equal sequences.
orvel_menu_bar::SetupWindowEnvironment SetupWindowFixture::environment() {
    orvel_menu_bar::SetupWindowEnvironment env{
        .roots = platform::system::SystemRoots(home, home / "system"),
        .bundle = bundle,
        .main = store.main,
        .background = store.background,
        .timer = store.timer,
        .clock = store.clock,
        .defaults = defaults,
        .random = std::make_shared<platform::crypto::SeededRandomSource>(26),
        .desktop = store.desktop,
        .startBrowserSignIn = [this](const std::string& url) { signInURLs.push_back(url); },
        .fetchAvailableUpdate =
            [this](const std::optional<std::string>&) {
                // Counted before the throw, so failed requests are in the total too.
                ++updateRequests;
                if (updateError) throw std::runtime_error("The request timed out.");
                return nextUpdate;
            },
        .collectPermissionFacts =
            [this] {
                ++permissionProbes;
                return facts;
            },
        .applyPermissionFix = [this](const sync_model::PermissionRow::Fix& fix) { fixes.push_back(fix); },
        .makeTeamsClient =
            [this](const sync_model::CoordinatorCredentials& credentials) {
                // Client and credentials are appended together, so equal indexes in the two lists
                // belong to the same call.
                auto client = std::make_shared<CountingTeamsClient>();
                teamsClients.push_back(client);
                teamsCredentials.push_back(credentials);
                return client;
            },
        .panels = {},
    };
    return env;
}

std::unique_ptr<orvel_menu_bar::QuillbankSetupView> SetupWindowFixture::makeView(
    std::optional<orvel_menu_bar::SetupWindowEnvironment> env) {
    return std::make_unique<orvel_menu_bar::QuillbankSetupView>(store.store, env ? std::move(*env) : environment());
}

void SetupWindowFixture::settle() { store.settle(); }

sync_model::TeamsOverview CountingTeamsClient::listTeams() {
    ++listings;
    return {};
}
std::string CountingTeamsClient::createTeam(const std::string&) { return {}; }
std::string CountingTeamsClient::createFolder(const std::string&, const std::string&) { return {}; }
std::vector<sync_model::FolderMember> CountingTeamsClient::members(const std::string&) { return {}; }
std::string CountingTeamsClient::invite(const std::string&, const std::string&, sync_model::FolderRole) { return {}; }
void CountingTeamsClient::changeRole(const std::string&, const std::string&, sync_model::FolderRole) {}
void CountingTeamsClient::revokeGrant(const std::string&, const std::string&) {}

// Every key reads as absent, even one whose set was just attempted.
std::optional<platform::settings::SettingValue> UnwritableSettingsStore::value(std::string_view) const {
    return std::nullopt;
}
void UnwritableSettingsStore::set(std::string_view, platform::settings::SettingValue) {
    throw platform::settings::SettingsError(platform::settings::SettingsError::Case::writeFailed, "disk full");
}
void UnwritableSettingsStore::remove(std::string_view) {
    throw platform::settings::SettingsError(platform::settings::SettingsError::Case::writeFailed, "disk full");
}

}  // namespace orvel::test_support
