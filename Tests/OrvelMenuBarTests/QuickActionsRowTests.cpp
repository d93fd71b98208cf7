// The dropdown's quick actions: their texts, when each is enabled, what a
// click does, and the sign-in restart behind "reconnect".
#include <gtest/gtest.h>

#include <QAccessible>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelQuickAction.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/DesktopAuthSessionBroker.hpp"
#include "OrvelMenuBar/RepoListView/QuickActionsRow.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/WebAuthentication/FakeWebAuthenticationSessionFactory.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace quick_actions_row_tests {

using orvel::orvel_design::OrvelQuickAction;
using orvel::orvel_menu_bar::DesktopAuthSessionBroker;
using orvel::orvel_menu_bar::DesktopSignInRestart;
using orvel::orvel_menu_bar::QuickActionsEnvironment;
using orvel::orvel_menu_bar::QuickActionsRow;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::TemporaryRoots;
namespace sm = orvel::sync_model;
namespace platform = orvel::platform;

constexpr int dropdownWidth = 360;
constexpr const char* serviceBase = "https://drive.example.com";
constexpr const char* appGroup = "TEAM123.com.vorne.orvel";

sm::RepoStatus project(const std::string& id, const std::string& path) {
    return sm::RepoStatus{id, id, path, sm::RepoSyncState::live(), std::nullopt, false, false};
}

platform::bundle::BundleInfo bundleWith(std::optional<std::string> base) {
    platform::json::Json values{{"CFBundleDisplayName", "Quillbank"}};
    if (base) values[std::string(sm::ApiBase::infoPlistKey)] = *base;
    return platform::bundle::BundleInfo(values);
}

// A row over a stepped store in a temporary home, recording what it asks
// of the machine and of the application.
struct Harness {
    StoreFixture f;
    TemporaryRoots roots{"quick-actions"};
    std::vector<sm::DomainConfig> evicted;
    std::vector<std::string> calls;  // reconnect, open <id>, activate, in order
    std::optional<std::string> group = appGroup;
    std::optional<std::string> base = serviceBase;
    std::unique_ptr<QuickActionsRow> row;

    void make() {
        QuickActionsEnvironment environment;
        environment.bundle = bundleWith(base);
        environment.appGroupID = [this] { return group; };
        environment.home = roots.home();
        environment.desktop = f.desktop;
        environment.evictDriveContent = [this](const sm::DomainConfig& config) { evicted.push_back(config); };
        environment.activateApplication = [this] { calls.push_back("activate"); };
        row = std::make_unique<QuickActionsRow>(
            f.store, [this] { calls.push_back("reconnect"); },
            [this](std::string_view id) { calls.push_back("open " + std::string(id)); }, std::move(environment));
        f.settle();
    }
    void makeDriveFolder(const std::string& name = "Quillbank-Drive") const {
        std::filesystem::create_directories(roots.home() / "Library/CloudStorage" / name);
    }
    std::filesystem::path driveFolder(const std::string& name = "Quillbank-Drive") const {
        return roots.home() / "Library/CloudStorage" / name;
    }
    void click(OrvelQuickAction action) {
        row->button(action)->click();
        f.settle();
    }
};

// The row alone at the dropdown's width, as tall as its buttons.
void showAtDropdownWidth(QWidget& row) {
    row.setFixedWidth(dropdownWidth);
    row.resize(dropdownWidth, row.sizeHint().height());
    row.show();
}

class QuickActionsRowTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// Each button: its symbol alone, the short title as tooltip and the long
// description as accessible name, in the order of the actions.
TEST_F(QuickActionsRowTest, TooltipIsTheShortTitleAndTheAccessibleNameTheLongDescription) {
    const std::string p = sm::Brand::productName();
    struct Case {
        OrvelQuickAction action;
        std::string tooltip;
        std::string accessibleName;
    };
    const std::vector<Case> cases{
        {OrvelQuickAction::transferHistory, "Transfer history",
         "Transfer history \u2014 completed uploads and downloads"},
        {OrvelQuickAction::syncNow, "Sync now", "Sync now \u2014 converge every project"},
        {OrvelQuickAction::timeline, "Timeline",
         "Timeline \u2014 inspect file history, or restore the whole project to an earlier point"},
        {OrvelQuickAction::openDriveFolder, "Open drive folder", "Open the " + p + " drive folder in Finder"},
        {OrvelQuickAction::reconnect, "Reconnect " + p,
         "Reconnect " + p + " \u2014 refresh this Mac's sign-in and drive credential"},
        {OrvelQuickAction::freeUpSpace, "Free up space",
         "Free up local space \u2014 drive files stay in " + p + " and re-download when opened"},
        {OrvelQuickAction::panel, p + " panel", "Open the " + p + " panel \u2014 settings, permissions, and teams"},
    };
    Harness h;
    h.make();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(orvel::orvel_design::rawValue(c.action)));
        const QToolButton* button = h.row->button(c.action);
        EXPECT_EQ(button->objectName().toStdString(), orvel::orvel_design::rawValue(c.action)) << "keyed by name";
        EXPECT_EQ(button->toolTip().toStdString(), c.tooltip);
        EXPECT_EQ(button->accessibleName().toStdString(), c.accessibleName);
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
        EXPECT_FALSE(button->icon().isNull());
        EXPECT_TRUE(button->autoRaise()) << "borderless";
    }
    // The accessibility tree reads the buttons in the actions' order.
    std::vector<AccessibleElement> expected;
    for (const auto& c : cases) expected.push_back({QAccessible::Button, c.accessibleName});
    showAtDropdownWidth(*h.row);
    EXPECT_EQ(orvel::test_support::accessibleElements(*h.row), expected);
    orvel::test_support::saveWidgetScreenshot(*h.row, "QuickActionsRow-all-enabled");
}

// When each button is disabled: no projects, no service base, no app group.
TEST_F(QuickActionsRowTest, ButtonsAreDisabledByMissingInputs) {
    struct Case {
        const char* name;
        bool projects;
        bool base;
        bool group;
        std::vector<OrvelQuickAction> disabled;
    };
    const std::vector<Case> cases{
        {"everything present", true, true, true, {}},
        {"no projects", false, true, true, {OrvelQuickAction::syncNow, OrvelQuickAction::timeline}},
        {"no service base", true, false, true, {OrvelQuickAction::reconnect}},
        {"no app group", true, true, false, {OrvelQuickAction::freeUpSpace}},
        {"nothing",
         false,
         false,
         false,
         {OrvelQuickAction::syncNow, OrvelQuickAction::timeline, OrvelQuickAction::reconnect,
          OrvelQuickAction::freeUpSpace}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.projects) h.f.store->repos.set({project("a", "/home/ada/atlas")});
        if (!c.base) h.base = std::nullopt;
        if (!c.group) h.group = std::nullopt;
        h.make();
        std::vector<OrvelQuickAction> disabled;
        for (const auto action : orvel::orvel_design::allQuickActions) {
            if (!h.row->button(action)->isEnabled()) disabled.push_back(action);
        }
        EXPECT_EQ(disabled, c.disabled);
    }
}

// The placeholder service base of an unconfigured build counts as none.
TEST_F(QuickActionsRowTest, PlaceholderServiceBaseDisablesReconnect) {
    Harness h;
    h.base = std::string(sm::ApiBase::placeholder);
    h.make();
    EXPECT_FALSE(h.row->button(OrvelQuickAction::reconnect)->isEnabled());
}

// Projects arriving or leaving redraw the enabled states.
TEST_F(QuickActionsRowTest, StoreChangesRedrawTheEnabledStates) {
    Harness h;
    h.make();
    EXPECT_FALSE(h.row->button(OrvelQuickAction::syncNow)->isEnabled());
    h.f.store->repos.set({project("a", "/home/ada/atlas")});
    h.f.settle();
    EXPECT_TRUE(h.row->button(OrvelQuickAction::syncNow)->isEnabled());
    EXPECT_TRUE(h.row->button(OrvelQuickAction::timeline)->isEnabled());
    h.f.store->repos.set({});
    h.f.settle();
    EXPECT_FALSE(h.row->button(OrvelQuickAction::timeline)->isEnabled());
}

// With no projects, "Open drive folder" still opens the drive folder.
TEST_F(QuickActionsRowTest, OpenDriveFolderOpensTheDriveFolderWithoutProjects) {
    Harness h;
    h.makeDriveFolder();
    h.make();
    ASSERT_TRUE(h.row->button(OrvelQuickAction::openDriveFolder)->isEnabled());
    h.click(OrvelQuickAction::openDriveFolder);
    EXPECT_EQ(h.f.desktop->openedURLs(),
              std::vector<std::string>{"file://" + h.driveFolder().string()});
    EXPECT_TRUE(h.f.desktop->revealed().empty());
}

// Without a drive folder: the first project's folder shown selected; with no
// project, or a first project whose path is not a plain absolute one,
// nothing.
TEST_F(QuickActionsRowTest, OpenDriveFolderFallsBackToTheFirstProject) {
    struct Case {
        const char* name;
        std::vector<sm::RepoStatus> projects;
        std::vector<std::vector<std::filesystem::path>> revealed;
    };
    const std::vector<Case> cases{
        {"two projects", {project("a", "/home/ada/atlas"), project("b", "/home/ada/beacon")}, {{"/home/ada/atlas"}}},
        {"no project", {}, {}},
        // A worker path is shown only when absolute and free of "." and "..".
        {"first path climbs out", {project("a", "/home/ada/../etc"), project("b", "/home/ada/beacon")}, {}},
        {"first path has a dot", {project("a", "/home/ada/./atlas")}, {}},
        {"first path relative", {project("a", "atlas"), project("b", "/home/ada/beacon")}, {}},
        {"first path empty", {project("a", "")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.f.store->repos.set(c.projects);
        h.make();
        h.click(OrvelQuickAction::openDriveFolder);
        EXPECT_TRUE(h.f.desktop->openedURLs().empty());
        EXPECT_EQ(h.f.desktop->revealed(), c.revealed);
    }
}

// "Timeline" opens the first project of the store's list, whatever was
// looked at last; with no project it does nothing even when clicked.
TEST_F(QuickActionsRowTest, TimelineOpensTheFirstProjectOfTheList) {
    Harness h;
    h.f.store->repos.set({project("b", "/home/ada/beacon"), project("a", "/home/ada/atlas")});
    h.make();
    h.f.store->openTimeTravel("a");
    h.f.store->closeOverlay();
    h.f.settle();
    h.row->perform(OrvelQuickAction::timeline);
    h.f.settle();
    ASSERT_TRUE(h.f.store->overlay->has_value());
    EXPECT_EQ(**h.f.store->overlay, SyncStore::Overlay::timeTravel("b"));

    Harness empty;
    empty.make();
    empty.row->perform(OrvelQuickAction::timeline);
    empty.f.settle();
    EXPECT_FALSE(empty.f.store->overlay->has_value());
}

// "Sync now" asks the worker to pull every listed project; "Transfer
// history" opens the history panel.
TEST_F(QuickActionsRowTest, SyncNowPullsEveryProjectAndTransferHistoryOpensItsPanel) {
    Harness h;
    h.f.store->repos.set({project("a", "/home/ada/atlas"), project("b", "/home/ada/beacon")});
    h.make();
    for (int i = 0; i < 2; ++i) h.f.scripted->script("sync.pull", sm::RepoSyncState::live());
    h.click(OrvelQuickAction::syncNow);
    const auto pulls = h.f.scripted->calls("sync.pull");
    ASSERT_EQ(pulls.size(), 2u);
    EXPECT_EQ(pulls[0].arguments["repoID"], "a");
    EXPECT_EQ(pulls[1].arguments["repoID"], "b");

    h.f.scripted->script("activity.history", std::vector<sm::ActivityHistoryEntry>{});
    h.click(OrvelQuickAction::transferHistory);
    ASSERT_TRUE(h.f.store->overlay->has_value());
    EXPECT_EQ(**h.f.store->overlay, SyncStore::Overlay{SyncStore::Overlay::TransferHistory{}});
}

// "Free up space" evicts the drive domain of the app group; without an app
// group at click time it evicts nothing.
TEST_F(QuickActionsRowTest, FreeUpSpaceEvictsTheDriveDomainOfTheAppGroup) {
    Harness h;
    h.make();
    h.click(OrvelQuickAction::freeUpSpace);
    ASSERT_EQ(h.evicted.size(), 1u);
    EXPECT_EQ(h.evicted[0].identifier, "com.vorne.orvel.drive");
    EXPECT_EQ(h.evicted[0].displayName, sm::Brand::productName());
    EXPECT_EQ(h.evicted[0].appGroupContainer, appGroup);
    EXPECT_FALSE(h.evicted[0].hidden);

    h.group = std::nullopt;  // gone since the last redraw
    h.row->perform(OrvelQuickAction::freeUpSpace);
    EXPECT_EQ(h.evicted.size(), 1u);
}

// "Reconnect" runs the given action; the panel button opens the setup
// window, then brings the application to the front.
TEST_F(QuickActionsRowTest, ReconnectAndPanelRunTheirActions) {
    Harness h;
    h.make();
    h.click(OrvelQuickAction::reconnect);
    h.click(OrvelQuickAction::panel);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"reconnect", "open quillbank-panel", "activate"}));
}

// The screenshots of the edge cases' states.
TEST_F(QuickActionsRowTest, Screenshots) {
    struct Case {
        const char* name;
        bool projects;
        bool base;
        bool group;
    };
    for (const Case& c : {Case{"no-projects", false, true, true}, Case{"no-service-base", true, false, true},
                          Case{"no-app-group", true, true, false}}) {
        Harness h;
        if (c.projects) h.f.store->repos.set({project("a", "/home/ada/atlas")});
        if (!c.base) h.base = std::nullopt;
        if (!c.group) h.group = std::nullopt;
        h.make();
        showAtDropdownWidth(*h.row);
        orvel::test_support::saveWidgetScreenshot(*h.row, std::string("QuickActionsRow-") + c.name);
        // Disabled buttons are still read, each by its description.
        const auto elements = orvel::test_support::accessibleElements(*h.row);
        ASSERT_EQ(elements.size(), orvel::orvel_design::allQuickActions.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto action = orvel::orvel_design::allQuickActions[i];
            EXPECT_EQ(elements[i], (AccessibleElement{QAccessible::Button, orvel::orvel_design::description(action)}));
        }
    }
}

// The sign-in restart: arms a pending sign-in, then starts the browser
// sign-in at the address carrying that state; without a service base it
// arms and starts nothing.
class DesktopSignInRestartTest : public QuickActionsRowTest {
protected:
    void SetUp() override {
        QuickActionsRowTest::SetUp();
        sessions = std::make_shared<platform::web_authentication::FakeWebAuthenticationSessionFactory>();
        DesktopAuthSessionBroker::installShared({sessions, nullptr, main, [](std::string_view) {}});
    }
    void TearDown() override { DesktopAuthSessionBroker::resetShared(); }

    DesktopSignInRestart restart(std::optional<std::string> base) const {
        return DesktopSignInRestart{defaults, clock, std::make_shared<platform::crypto::SeededRandomSource>(7),
                                    bundleWith(std::move(base))};
    }

    std::shared_ptr<sm::ManualMainExecutor> main = std::make_shared<sm::ManualMainExecutor>();
    std::shared_ptr<platform::web_authentication::FakeWebAuthenticationSessionFactory> sessions;
    std::shared_ptr<platform::settings::InMemorySettingsStore> defaults =
        std::make_shared<platform::settings::InMemorySettingsStore>();
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
};

TEST_F(DesktopSignInRestartTest, StartsTheBrowserSignInWithTheArmedState) {
    restart(serviceBase)();
    const auto state = defaults->string(sm::DesktopEnrollPending::nonceKey);
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(sessions->sessions().size(), 1u);
    EXPECT_EQ(sessions->lastSession()->url(), *sm::ApiBase::desktopAuthURL(serviceBase, *state, true));

    // Each restart arms afresh: the new session carries the new state.
    clock->advance(std::chrono::seconds(5));
    restart(serviceBase)();
    const auto second = defaults->string(sm::DesktopEnrollPending::nonceKey);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(sessions->sessions().size(), 2u);
    EXPECT_EQ(sessions->lastSession()->url(), *sm::ApiBase::desktopAuthURL(serviceBase, *second, true));
}

// What stops the restart: no service base (the sign-in stays armed until it
// expires) or defaults that cannot keep the pending sign-in (whose callback
// would be refused).
TEST_F(DesktopSignInRestartTest, StopsWithoutStartingASession) {
    struct Case {
        const char* name;
        std::optional<std::string> base;
        bool writable;
        bool staysArmed;
    };
    const std::vector<Case> cases{
        {"no service base", std::nullopt, true, true},
        {"placeholder service base", std::string(sm::ApiBase::placeholder), true, true},
        {"defaults cannot be written", serviceBase, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = std::make_shared<platform::settings::InMemorySettingsStore>();
        auto restartNow = restart(c.base);
        if (!c.writable) restartNow.defaults = std::make_shared<orvel::test_support::UnwritableSettingsStore>();
        restartNow();
        EXPECT_EQ(defaults->string(sm::DesktopEnrollPending::nonceKey).has_value(), c.staysArmed);
        EXPECT_TRUE(sessions->sessions().empty());
    }
}

}  // namespace quick_actions_row_tests
