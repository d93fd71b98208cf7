// The tray application's dropdown: the popup of its tray item hosts the
// project list over the application's store, kept on the screen, and its
// controls reach the application's own parts (its exit, its window opener,
// its settings and bundle, the drive host).
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelQuickAction.hpp"
#include "OrvelMenuBar/EncryptDriveView/AddThisMacView.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptionDriveRow.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoverDriveKeyView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/DesktopAuthSessionBroker.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/MenuBarExtra.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/QuickActionsRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/ControlRow.hpp"
#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"
#include "OrvelMenuBar/RepoListView/SearchHitRow.hpp"
#include "OrvelMenuBar/RepoListView/SearchView.hpp"
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"
#include "OrvelMenuBar/RepoListView/TransferHistoryView.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/Presentation/DropdownSearch.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/WebAuthentication/FakeWebAuthenticationSessionFactory.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel_menu_bar_app_dropdown_tests {

using orvel::orvel_design::OrvelQuickAction;
using orvel::orvel_menu_bar::AddThisMacView;
using orvel::orvel_menu_bar::DesktopAuthSessionBroker;
using orvel::orvel_menu_bar::EncryptDriveView;
using orvel::orvel_menu_bar::EncryptionDriveRow;
using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::QuickActionsRow;
using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::RecoverDriveKeyView;
using orvel::orvel_menu_bar::TimelineScrubberView;
using orvel::test_support::MenuBarAppFixture;
namespace sm = orvel::sync_model;
namespace platform = orvel::platform;

constexpr const char* serviceBase = "https://drive.example.com";
constexpr const char* appGroup = "TEAM123.com.vorne.orvel";

// The first widget of type T inside `parent` (the views carry no meta-object
// of their own, so the search goes by the C++ type).
template <class T>
T* findView(QWidget* parent) {
    if (parent == nullptr) return nullptr;
    for (QWidget* child : parent->findChildren<QWidget*>()) {
        if (auto* view = dynamic_cast<T*>(child)) return view;
    }
    return nullptr;
}

std::vector<sm::RepoStatus> manyProjects(std::size_t count) {
    std::vector<sm::RepoStatus> repos;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "project-" + std::to_string(i);
        repos.push_back(sm::RepoStatus{id, id, "/home/ada/" + id, sm::RepoSyncState::live(), std::nullopt, false, false});
    }
    return repos;
}

// The named elements below `widget`, in reading order.
std::vector<orvel::test_support::AccessibleElement> namedElements(QWidget& widget) {
    std::vector<orvel::test_support::AccessibleElement> named;
    for (auto& element : orvel::test_support::accessibleElements(widget)) {
        if (!element.name.empty()) named.push_back(std::move(element));
    }
    return named;
}

// The dropdown on the demonstration worker, as a screen reader reads it.
std::vector<orvel::test_support::AccessibleElement> demonstrationTable() {
    using E = orvel::test_support::AccessibleElement;
    std::vector<E> table = {
        {QAccessible::StaticText, "Quillbank sync: 1 conflict need resolution. Open the resolver."},
        {QAccessible::StaticText, "Demo data. No daemon connected; the repositories shown are not live."},
        {QAccessible::EditableText, "Search the drive, historical deletion records, and the timeline"},
        {QAccessible::Button, "Transfer history \u2014 completed uploads and downloads"},
        {QAccessible::Button, "Sync now \u2014 converge every project"},
        {QAccessible::Button, "Timeline \u2014 inspect file history, or restore the whole project to an earlier point"},
        {QAccessible::Button, "Open the Quillbank drive folder in Finder"},
        {QAccessible::Button, "Reconnect Quillbank \u2014 refresh this Mac's sign-in and drive credential"},
        {QAccessible::Button, "Free up local space \u2014 drive files stay in Quillbank and re-download when opened"},
        {QAccessible::Button, "Open the Quillbank panel \u2014 settings, permissions, and teams"},
    };
    // Each project's drive encryption row: the demonstration drives are not
    // encrypted.
    for (const std::string name : {"Vorne-Lome", "dune-levy", "orvel"}) {
        table.push_back({QAccessible::StaticText, "Encrypt this Drive"});
        table.push_back({QAccessible::StaticText, name});
        table.push_back({QAccessible::Button, "Encrypt " + name});
    }
    struct Row {
        const char* name;
        const char* sentence;
        const char* state;
        const char* firstAction;
    };
    for (const Row& row : {Row{"Vorne-Lome", "In sync. Up to date with all machines.", "Live", "Sync Vorne-Lome now"},
                           Row{"dune-levy", "Behind by 3 commits from MacBook. Click to sync.", "3 behind \u00B7 MacBook",
                               "Sync dune-levy now"},
                           Row{"orvel", "1 conflict need resolution. Open the resolver.", "Conflict",
                               "Resolve conflicts in orvel"}}) {
        const std::string name = row.name;
        table.push_back({QAccessible::Grouping, name + ": " + row.sentence});
        table.push_back({QAccessible::StaticText, name});
        table.push_back({QAccessible::StaticText, row.state});
        table.push_back({QAccessible::Button, row.firstAction});
        table.push_back({QAccessible::Button, "Open time-travel for " + name});
        table.push_back({QAccessible::Button, "Reveal " + name + " in Finder"});
    }
    for (E element : std::vector<E>{
             {QAccessible::Button, "Add a project from a folder on this Mac"},
             {QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"},
             {QAccessible::StaticText, "More"},
             {QAccessible::Button, "Review a teammate's run \u2014 approve or request changes"},
             {QAccessible::Button, "Search this project's timeline"},
             {QAccessible::Button, "Per-repo settings and secret-broker status"},
             {QAccessible::Button, "Quit Quillbank"},
         }) {
        table.push_back(std::move(element));
    }
    return table;
}

class OrvelMenuBarAppDropdown : public ::testing::Test {
protected:
    void SetUp() override {
        orvel::test_support::offscreenApplication();
        OrvelMenuBarApp::reset();
    }
    void TearDown() override {
        DesktopAuthSessionBroker::resetShared();
        OrvelMenuBarApp::reset();
    }

    // Runs the application's tasks and Qt's events until both are idle.
    static void settle(MenuBarAppFixture& parts) {
        for (int round = 0; round < 4; ++round) {
            parts.settle();
            QApplication::processEvents();
        }
    }

    // Launches `app`, opens its dropdown and lets the store list its projects.
    static RepoListView* openDropdown(OrvelMenuBarApp& app, MenuBarAppFixture& parts) {
        app.launch();
        app.menuBarExtra()->showDropdown();
        settle(parts);
        return findView<RepoListView>(app.menuBarExtra()->dropdownWindow());
    }

    // The onboarding sheet's drive line keeps the product name it was first
    // built with: built under the usual name, before this bundle is set.
    const bool driveLineBuilt = (static_cast<void>(sm::OnboardingChecklist::finderDriveUnavailableMessage()), true);
    const platform::bundle::ScopedMainBundle product{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
};

// With nothing handed over the popup shows the project list over the
// application's own store and its demonstration projects; with 500 projects
// it stays within the screen, Quit included.
TEST_F(OrvelMenuBarAppDropdown, TheTrayPopupHostsTheProjectListOverTheApplicationsStoreWithinTheScreen) {
    struct Case {
        const char* name;
        std::size_t handedOver;  // projects of a handed-over worker; 0: none handed over
        std::vector<std::string> firstNames;
        const char* screenshot;
    };
    const Case cases[] = {
        {"demonstration worker", 0, {"Vorne-Lome", "dune-levy", "orvel"}, "tray-popup-demonstration-projects"},
        {"500 projects", 500, {"project-0", "project-1", "project-2"}, "tray-popup-500-projects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        if (c.handedOver > 0) {
            OrvelMenuBarApp::daemonClient = std::make_shared<sm::FakeDaemonClient>(manyProjects(c.handedOver), true);
            OrvelMenuBarApp::isDemo = false;
        }
        MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
        OrvelMenuBarApp app(parts.environment());
        RepoListView* view = openDropdown(app, parts);
        ASSERT_NE(view, nullptr) << "the popup holds the project list";
        QWidget* popup = app.menuBarExtra()->dropdownWindow();
        EXPECT_EQ(view->store, app.store.get());

        const auto rows = view->repoRows();
        ASSERT_EQ(rows.size(), c.handedOver > 0 ? c.handedOver : 3u);
        for (std::size_t i = 0; i < c.firstNames.size(); ++i) EXPECT_EQ(rows[i]->repo().name, c.firstNames[i]);
        const auto* demoNotice = view->findChild<QWidget*>(QStringLiteral("demo-notice"));
        ASSERT_NE(demoNotice, nullptr);
        EXPECT_EQ(demoNotice->isVisibleTo(view), c.handedOver == 0);

        // The popup is the dropdown's own size, on the screen, with Quit in it.
        EXPECT_EQ(popup->size(), view->size());
        EXPECT_EQ(popup->width(), RepoListView::dropdownWidth);
        const QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        // (The offscreen platform keeps a window 2 pixels off the screen's
        // top edge, so only the height is compared.)
        EXPECT_LE(popup->height(), screen->availableGeometry().height());
        QPushButton* quit = view->quitButton();
        ASSERT_TRUE(quit->isVisibleTo(popup));
        EXPECT_TRUE(popup->rect().contains(QRect(quit->mapTo(popup, QPoint(0, 0)), quit->size())));
        EXPECT_EQ(popup->focusWidget(), view) << "the dropdown has the popup's keys";
        // The last row is reached by scrolling the middle.
        QScrollArea* scroll = view->scrollArea();
        scroll->ensureWidgetVisible(rows.back(), 0, 0);
        QApplication::processEvents();
        EXPECT_TRUE(scroll->viewport()->rect().contains(
            QRect(rows.back()->mapTo(scroll->viewport(), QPoint(0, 0)), rows.back()->size())));
        // The screenshot's accessibility table.
        if (c.handedOver == 0) {
            EXPECT_EQ(namedElements(*popup), demonstrationTable());
        }
        orvel::test_support::saveWidgetScreenshot(*popup, c.screenshot);
        popup->hide();
    }
}

// Quit and Ctrl+Q end the application through its orderly exit; Ctrl+Q is
// the key of the Quit button, so it does nothing while a panel covers it.
TEST_F(OrvelMenuBarAppDropdown, QuitAndControlQInTheDropdownEndTheApplication) {
    MenuBarAppFixture parts;
    OrvelMenuBarApp app(parts.environment());
    RepoListView* view = openDropdown(app, parts);
    ASSERT_NE(view, nullptr);
    QWidget* popup = app.menuBarExtra()->dropdownWindow();

    view->quitButton()->click();
    EXPECT_EQ(*parts.quits, 1);
    // The key as the window system delivers it to the popup.
    QTest::keyClick(popup->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(*parts.quits, 2);
    QTest::keyClick(popup->windowHandle(), Qt::Key_Q);
    EXPECT_EQ(*parts.quits, 2);

    app.store.get()->overlay.set(SyncStore::Overlay::transferHistory());
    settle(parts);
    QTest::keyClick(popup->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(*parts.quits, 2);
    app.store.get()->overlay.set(std::nullopt);
    settle(parts);

    // Escape closes the popup.
    QTest::keyClick(popup->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(*parts.quits, 2);
}

// The quick actions use the application's settings, clock, randomness and
// bundle (the sign-in restart), its window opener, its home's drive folder
// and the drive host's eviction for its app group.
TEST_F(OrvelMenuBarAppDropdown, TheQuickActionsReachTheApplicationsParts) {
    orvel::test_support::TemporaryRoots roots("app-dropdown");
    const std::filesystem::path driveFolder = roots.home() / "Library/CloudStorage/Quillbank";
    std::filesystem::create_directories(driveFolder);

    struct Case {
        OrvelQuickAction action;
        const char* name;
    };
    const Case cases[] = {
        {OrvelQuickAction::reconnect, "reconnect"},
        {OrvelQuickAction::panel, "panel"},
        {OrvelQuickAction::openDriveFolder, "open drive folder"},
        {OrvelQuickAction::freeUpSpace, "free up space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        const auto sessions = std::make_shared<platform::web_authentication::FakeWebAuthenticationSessionFactory>();
        MenuBarAppFixture parts(/*trayAvailable=*/true, roots.home());
        DesktopAuthSessionBroker::installShared({sessions, parts.desktop, parts.main, [](std::string_view) {}});
        auto environment = parts.environment();
        environment.bundle = platform::bundle::BundleInfo(platform::json::Json{
            {"CFBundleDisplayName", "Quillbank"}, {std::string(sm::ApiBase::infoPlistKey), serviceBase}});
        const auto defaults = std::make_shared<platform::settings::InMemorySettingsStore>();
        environment.defaults = defaults;
        environment.random = std::make_shared<platform::crypto::SeededRandomSource>(7);
        environment.appGroupID = appGroup;
        std::vector<sm::DomainConfig> evicted;
        environment.evictDriveContent = [&](const sm::DomainConfig& config) { evicted.push_back(config); };
        int setupWindows = 0;
        environment.panels.setupView = [&](std::shared_ptr<SyncStore>, auto) {
            ++setupWindows;
            return new QWidget();
        };
        OrvelMenuBarApp app(std::move(environment));
        RepoListView* view = openDropdown(app, parts);
        ASSERT_NE(view, nullptr);
        auto* row = findView<QuickActionsRow>(view);
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(row->button(c.action)->isEnabled());
        row->button(c.action)->click();
        settle(parts);

        switch (c.action) {
            case OrvelQuickAction::reconnect: {
                const auto state = defaults->string(sm::DesktopEnrollPending::nonceKey);
                ASSERT_TRUE(state.has_value()) << "the sign-in is armed in the application's settings";
                ASSERT_EQ(sessions->sessions().size(), 1u);
                EXPECT_EQ(sessions->lastSession()->url(), *sm::ApiBase::desktopAuthURL(serviceBase, *state, true));
                break;
            }
            case OrvelQuickAction::panel:
                EXPECT_EQ(setupWindows, 1);
                ASSERT_NE(app.setupWindow(), nullptr);
                EXPECT_TRUE(app.setupWindow()->isVisible());
                EXPECT_FALSE(app.menuBarExtra()->dropdownWindow()->isVisible())
                    << "the popup closes so that the window gets the keyboard";
                break;
            case OrvelQuickAction::openDriveFolder:
                EXPECT_EQ(parts.desktop->openedURLs(), std::vector<std::string>{"file://" + driveFolder.string()});
                break;
            default:
                EXPECT_EQ(evicted, std::vector<sm::DomainConfig>{QuickActionsRow::driveDomain(appGroup)});
                break;
        }
        if (c.action != OrvelQuickAction::reconnect) {
            EXPECT_TRUE(sessions->sessions().empty());
        }
        if (c.action != OrvelQuickAction::freeUpSpace) {
            EXPECT_TRUE(evicted.empty());
        }
        app.menuBarExtra()->hideDropdown();
        DesktopAuthSessionBroker::resetShared();
    }
}

// The timeline opens in the application's dropdown.
TEST_F(OrvelMenuBarAppDropdown, TimeTravelShowsTheTimelineOfTheProject) {
    MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
    OrvelMenuBarApp app(parts.environment());
    RepoListView* view = openDropdown(app, parts);
    ASSERT_NE(view, nullptr);
    app.store.get()->overlay.set(SyncStore::Overlay::timeTravel("orvel"));
    settle(parts);
    EXPECT_FALSE(view->mainList()->isVisibleTo(view));
    ASSERT_NE(view->overlayPanel(), nullptr);
    QWidget* panel = view->overlayPanel();
    EXPECT_TRUE(dynamic_cast<TimelineScrubberView*>(panel) != nullptr ||
                panel->findChild<TimelineScrubberView*>() != nullptr)
        << "the time-travel overlay shows the timeline";
    app.store.get()->overlay.set(std::nullopt);
    settle(parts);
    EXPECT_TRUE(view->mainList()->isVisibleTo(view));
}

// Every drive encryption view is the application's own: one drive row per
// project, and each overlay of the timeline and the drive encryption views
// shows its panel in place of the main list, which comes back when it goes.
TEST_F(OrvelMenuBarAppDropdown, TheTimelineAndDriveEncryptionOverlaysShowTheirPanels) {
    MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
    OrvelMenuBarApp app(parts.environment());
    RepoListView* view = openDropdown(app, parts);
    ASSERT_NE(view, nullptr);
    const auto* driveRows = view->findChild<QWidget*>(QStringLiteral("drive-rows"));
    ASSERT_NE(driveRows, nullptr);
    std::vector<std::string> rowProjects;
    for (QWidget* child : driveRows->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (const auto* row = dynamic_cast<EncryptionDriveRow*>(child)) rowProjects.push_back(row->repo.repoID);
    }
    std::vector<std::string> listed;
    for (const auto& repo : *app.store.get()->repos) listed.push_back(repo.repoID);
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(rowProjects, listed) << "one drive row per project, in the list's order";

    const auto store = app.store.get();
    const auto is = [](auto* typed) { return typed != nullptr; };
    const struct {
        SyncStore::Overlay overlay;
        const char* panel;
        std::function<bool(QWidget*)> shows;
    } cases[] = {
        {SyncStore::Overlay::timeTravel("orvel"), "timeline",
         [&](QWidget* panel) {
             return is(dynamic_cast<TimelineScrubberView*>(panel)) || is(panel->findChild<TimelineScrubberView*>());
         }},
        {SyncStore::Overlay::encryptDrive("/home/ada/Sites/orvel", std::string("orvel")), "encrypt drive",
         [&](QWidget* panel) {
             return is(dynamic_cast<EncryptDriveView*>(panel)) || is(panel->findChild<EncryptDriveView*>());
         }},
        {SyncStore::Overlay::addThisMac("orvel"), "add this Mac",
         [&](QWidget* panel) {
             const auto* addMac = dynamic_cast<AddThisMacView*>(panel);
             return addMac != nullptr && addMac->repo.repoID == "orvel";
         }},
        {SyncStore::Overlay::recoverDriveKey("/home/ada/Sites/orvel"), "recover drive key",
         [&](QWidget* panel) {
             return is(dynamic_cast<RecoverDriveKeyView*>(panel)) || is(panel->findChild<RecoverDriveKeyView*>());
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.panel);
        store->overlay.set(entry.overlay);
        settle(parts);
        EXPECT_FALSE(view->mainList()->isVisibleTo(view));
        QWidget* panel = view->overlayPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(entry.shows(panel));
        store->overlay.set(std::nullopt);
        settle(parts);
        EXPECT_TRUE(view->mainList()->isVisibleTo(view));
    }
}

// The controls of the project rows, the "More" rows and the quick actions
// that act through the store, clicked in the tray's popup on the
// demonstration worker: each reaches the application's own store, worker
// and file manager.
TEST_F(OrvelMenuBarAppDropdown, RowMoreAndQuickActionControlsReachTheApplicationsStoreWorkerAndFileManager) {
    using Overlay = SyncStore::Overlay;
    const std::string sites = "/home/ada/Sites/";
    struct Case {
        const char* name;
        std::function<void(RepoListView&)> click;
        // What the overlay is afterwards, and the panel shown for it.
        std::optional<Overlay> overlay;
        std::function<bool(QWidget*)> isPanel;
        // The demonstration projects then syncing (a pull leaves a conflict
        // as it is).
        std::vector<std::string> syncing;
        // What the file manager was asked to show selected.
        std::vector<std::filesystem::path> revealed;
    };
    const auto rowButton = [](std::size_t row, sm::RepoRowAction action) {
        return [row, action](RepoListView& view) {
            QToolButton* button = view.repoRows().at(row)->button(action);
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
        };
    };
    const auto moreRow = [](const char* title) {
        return [title](RepoListView& view) {
            for (QWidget* child : view.findChildren<QWidget*>()) {
                auto* row = dynamic_cast<orvel::orvel_menu_bar::ControlRow*>(child);
                if (row && row->title() == QString::fromLatin1(title)) return row->click();
            }
            FAIL() << "no row " << title;
        };
    };
    const auto quick = [](OrvelQuickAction action) {
        return [action](RepoListView& view) {
            auto* row = findView<QuickActionsRow>(&view);
            ASSERT_NE(row, nullptr);
            QTest::mouseClick(row->button(action), Qt::LeftButton);
        };
    };
    const auto panel = [](auto* none) {
        return [](QWidget* widget) { return dynamic_cast<std::remove_pointer_t<decltype(none)>*>(widget) != nullptr; };
    };
    namespace mb = orvel::orvel_menu_bar;
    const Case cases[] = {
        {"sync on dune-levy", rowButton(1, sm::RepoRowAction::syncNow()), std::nullopt, {}, {"dune-levy"}, {}},
        {"resolve on orvel", rowButton(2, sm::RepoRowAction::resolveConflicts()), Overlay::resolveConflicts("orvel"),
         panel(static_cast<mb::ConflictResolverView*>(nullptr)), {}, {}},
        {"time travel on dune-levy", rowButton(1, sm::RepoRowAction::timeTravel()), Overlay::timeTravel("dune-levy"),
         panel(static_cast<TimelineScrubberView*>(nullptr)), {}, {}},
        {"reveal orvel", rowButton(2, sm::RepoRowAction::revealInFinder()), std::nullopt, {}, {},
         {sites + "orvel"}},
        {"More: reviews", moreRow("Reviews"), Overlay::reviews("vorne-lome"), panel(static_cast<mb::ReviewsView*>(nullptr)),
         {}, {}},
        {"More: search", moreRow("Search this project"), Overlay::search("vorne-lome"),
         panel(static_cast<mb::SearchView*>(nullptr)), {}, {}},
        {"More: settings", moreRow("Repo settings & trust"), Overlay::settings("vorne-lome"),
         panel(static_cast<mb::RepoSettingsView*>(nullptr)), {}, {}},
        {"quick: sync now", quick(OrvelQuickAction::syncNow), std::nullopt, {}, {"vorne-lome", "dune-levy"}, {}},
        {"quick: timeline", quick(OrvelQuickAction::timeline), Overlay::timeTravel("vorne-lome"),
         panel(static_cast<TimelineScrubberView*>(nullptr)), {}, {}},
        {"quick: transfer history", quick(OrvelQuickAction::transferHistory), Overlay::transferHistory(),
         panel(static_cast<mb::TransferHistoryView*>(nullptr)), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
        OrvelMenuBarApp app(parts.environment());
        RepoListView* view = openDropdown(app, parts);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->repoRows().size(), 3u);
        const auto store = app.store.get();
        c.click(*view);
        settle(parts);
        EXPECT_EQ(*store->overlay, c.overlay);
        if (c.overlay) {
            EXPECT_TRUE(c.isPanel(view->overlayPanel()));
            EXPECT_FALSE(view->mainList()->isVisibleTo(view));
        }
        for (const auto& repo : *store->repos) {
            const bool syncing = repo.state.stateCase() == sm::RepoSyncState::Case::syncing;
            EXPECT_EQ(syncing, std::ranges::find(c.syncing, repo.repoID) != c.syncing.end()) << repo.repoID;
        }
        if (c.revealed.empty()) {
            EXPECT_TRUE(parts.desktop->revealed().empty());
        } else {
            EXPECT_EQ(parts.desktop->revealed(), std::vector<std::vector<std::filesystem::path>>{c.revealed});
        }
        EXPECT_TRUE(parts.desktop->openedURLs().empty());
        app.menuBarExtra()->hideDropdown();
    }
}

// The control that has the keyboard may be deleted under it: a row whose
// project leaves the list, a search hit replaced by the next search, a
// panel closed by the store. The popup's keys still reach the dropdown, so
// Ctrl+Q still ends the application.
TEST_F(OrvelMenuBarAppDropdown, ControlQStillQuitsOnceTheControlWithTheKeyboardIsGone) {
    struct Case {
        const char* name;
        // Sets the store so that the control shows, finds it, and makes the
        // store take it away.
        std::function<void(SyncStore&)> prepare;
        std::function<QWidget*(RepoListView&)> control;
        std::function<void(SyncStore&)> takeAway;
    };
    const Case cases[] = {
        {"a project row's control, its project gone", [](SyncStore&) {},
         [](RepoListView& view) -> QWidget* { return view.repoRows().at(1)->actionButtons().front(); },
         [](SyncStore& store) {
             auto repos = *store.repos;
             repos.erase(repos.begin() + 1);
             store.repos.set(repos);
         }},
        {"a search hit, replaced",
         [](SyncStore& store) {
             store.dropdownQuery.set("file");
             store.dropdownHits.set({sm::DropdownSearchHit::drivePath("docs/a.txt")});
         },
         [](RepoListView& view) -> QWidget* { return findView<orvel::orvel_menu_bar::SearchHitRow>(&view); },
         [](SyncStore& store) { store.dropdownHits.set({sm::DropdownSearchHit::drivePath("docs/b.txt")}); }},
        {"a panel's control, the panel closed",
         [](SyncStore& store) { store.overlay.set(SyncStore::Overlay::transferHistory()); },
         [](RepoListView& view) -> QWidget* {
             return view.overlayPanel() ? view.overlayPanel()->findChild<QPushButton*>() : nullptr;
         },
         [](SyncStore& store) { store.overlay.set(std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
        OrvelMenuBarApp app(parts.environment());
        RepoListView* view = openDropdown(app, parts);
        ASSERT_NE(view, nullptr);
        QWidget* popup = app.menuBarExtra()->dropdownWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(popup));
        c.prepare(*app.store.get());
        settle(parts);
        QWidget* control = c.control(*view);
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(popup->focusWidget(), control);
        c.takeAway(*app.store.get());
        settle(parts);
        ASSERT_NE(popup->focusWidget(), nullptr) << "the popup keeps a focus widget";
        EXPECT_TRUE(view->isAncestorOf(popup->focusWidget()) || popup->focusWidget() == view);
        QTest::keyClick(popup->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(*parts.quits, 1);
        app.menuBarExtra()->hideDropdown();
    }
}

// Each showing of the dropdown starts the store: a worker that was down at
// one showing is listed at a later one. Hiding the dropdown while the start
// is under way leaves the start to finish.
TEST_F(OrvelMenuBarAppDropdown, EachShowingStartsTheStoreAndHidingLetsTheStartFinish) {
    const auto worker =
        std::make_shared<sm::FakeDaemonClient>(sm::FakeDaemonClient::sampleRepos("/home/ada/Sites"), /*reachable=*/false);
    OrvelMenuBarApp::daemonClient = worker;
    OrvelMenuBarApp::isDemo = false;
    MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
    OrvelMenuBarApp app(parts.environment());
    RepoListView* view = openDropdown(app, parts);
    ASSERT_NE(view, nullptr);
    const auto store = app.store.get();
    EXPECT_TRUE(*store->daemonUnreachable);
    EXPECT_TRUE(view->repoRows().empty());

    // Nothing is retried while the dropdown is hidden.
    app.menuBarExtra()->hideDropdown();
    worker->setReachable(true);
    settle(parts);
    EXPECT_TRUE(*store->daemonUnreachable);

    // Shown again, and hidden before the worker answered.
    app.menuBarExtra()->showDropdown();
    app.menuBarExtra()->hideDropdown();
    settle(parts);
    EXPECT_FALSE(*store->daemonUnreachable);
    EXPECT_EQ(store->repos->size(), 3u);
    EXPECT_EQ(*store->lastError, std::nullopt);

    app.menuBarExtra()->showDropdown();
    settle(parts);
    EXPECT_EQ(view->repoRows().size(), 3u);
    app.menuBarExtra()->hideDropdown();
}

// In the tray's popup, Escape on the onboarding sheet is the sheet's button:
// the sheet goes and the popup stays; the next Escape closes the popup. So
// also when the sheet was already up as the dropdown was first made.
TEST_F(OrvelMenuBarAppDropdown, EscapeOnTheOnboardingSheetDismissesTheSheetNotThePopup) {
    for (const bool raisedBeforeFirstShowing : {false, true}) {
        SCOPED_TRACE(raisedBeforeFirstShowing ? "raised before the dropdown was first shown" : "raised while shown");
        OrvelMenuBarApp::reset();
        MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
        OrvelMenuBarApp app(parts.environment());
        const auto store = app.store.get();
        if (raisedBeforeFirstShowing) store->showOnboarding.set(true);
        RepoListView* view = openDropdown(app, parts);
        ASSERT_NE(view, nullptr);
        QWidget* popup = app.menuBarExtra()->dropdownWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(popup));
        store->showOnboarding.set(true);
        settle(parts);
        ASSERT_TRUE(view->onboardingSheet()->isPresented());

        QTest::keyClick(popup->windowHandle(), Qt::Key_Escape);
        settle(parts);
        EXPECT_FALSE(*store->showOnboarding);
        EXPECT_FALSE(view->onboardingSheet()->isPresented());
        EXPECT_TRUE(popup->isVisible());

        QTest::keyClick(popup->windowHandle(), Qt::Key_Escape);
        EXPECT_FALSE(popup->isVisible());
    }
}

}  // namespace orvel_menu_bar_app_dropdown_tests
