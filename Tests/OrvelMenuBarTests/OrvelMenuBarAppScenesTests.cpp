/*
 * Runs whole application scenes against fixture-supplied parts and checks the store, tray icon,
 * setup window and launch delegate that result. A test usually sets the OrvelMenuBarApp statics,
 * builds a MenuBarAppFixture, passes its environment() to an app, launches it, and calls settle()
 * so queued work finishes before anything is read. The statics are shared by the whole process, so
 * they are reset around each test, and again inside loops whose cases set them. The fixture is
 * declared before the app so that it outlives it. Time moves only when a test advances the
 * fixture's timer.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/MenuBarExtra.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarOpenURLDelegate.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"

namespace orvel_menu_bar_app_scenes_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::OrvelMenuBarOpenURLDelegate;
using orvel::orvel_menu_bar::QuillbankSetupView;
using orvel::orvel_menu_bar::SetupWindowEnvironment;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::MenuBarAppFixture;
using orvel::test_support::SetupWindowFixture;
using namespace std::chrono_literals;

// The setup windows that exist (shown or not, not yet deleted).
int panelWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("quillbank-panel")) ++count;
    }
    return count;
}

class OrvelMenuBarAppScenes : public ::testing::Test {
protected:
    // The QApplication has to exist before a test creates its first widget. Resetting here as well
    // as in TearDown keeps statics left by other tests in the process from leaking in.
    void SetUp() override {
        orvel::test_support::offscreenApplication();
        OrvelMenuBarApp::reset();
    }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    // As a member it is in place before SetUp and lasts until after TearDown. The window title and
    // the tray tooltip expected below take their "Quillbank" from this display name.
    const orvel::platform::bundle::ScopedMainBundle product{
        orvel::platform::bundle::BundleInfo(orvel::platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
};

// With the statics reset there is no client to take, so the app has to supply its own
// demonstration worker and raise the badge. The project paths follow from the fixture's home:
// "/home/ada" gives "/home/ada/Sites/dune-levy".
TEST_F(OrvelMenuBarAppScenes, NothingHandedOverListsTheThreeDemonstrationProjectsUnderTheUsersSitesFolder) {
    MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
    OrvelMenuBarApp app(parts.environment());
    EXPECT_FALSE(app.store.isMade()) << "the store is made when the scenes first need it";
    app.launch();
    ASSERT_TRUE(app.store.isMade());
    const auto store = app.store.get();
    EXPECT_TRUE(store->demoBadge.value().isDemo);
    ASSERT_NE(std::dynamic_pointer_cast<orvel::sync_model::FakeDaemonClient>(store->client), nullptr);

    // The store, started at launch, lists the worker's projects.
    app.menuBarExtra()->showDropdown();
    parts.settle();
    struct Expected {
        const char* id;
        const char* name;
        const char* path;
        const char* state;
    };
    // The order matters, because the rows are compared by index. The folder takes the project's
    // name, not its id: "vorne-lome" lives in "Vorne-Lome".
    const Expected expected[] = {
        {"vorne-lome", "Vorne-Lome", "/home/ada/Sites/Vorne-Lome", "Live"},
        {"dune-levy", "dune-levy", "/home/ada/Sites/dune-levy", "3 behind \u00B7 MacBook"},
        {"orvel", "orvel", "/home/ada/Sites/orvel", "Conflict"},
    };
    const auto& repos = store->repos.value();
    // This must stop the test on a mismatch: the loop runs to repos.size() and would index past
    // the end of expected if the list were longer.
    ASSERT_EQ(repos.size(), std::size(expected));
    for (std::size_t i = 0; i < repos.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(repos[i].repoID, expected[i].id);
        EXPECT_EQ(repos[i].name, expected[i].name);
        EXPECT_EQ(repos[i].localPath, expected[i].path);
        EXPECT_EQ(repos[i].state.presentation().text, expected[i].state);
        EXPECT_FALSE(repos[i].activity.has_value());
        EXPECT_FALSE(repos[i].pathRestore);
        EXPECT_FALSE(repos[i].lineDiff);
    }
}

// The store starts at launch, registered for the drive-domain hooks, with
// no window shown and nothing clicked: a worker whose project is in conflict
// turns the tray icon to attention at once. A channel whose live runtime
// does not run (a launch notice) starts nothing until the dropdown is shown.
TEST_F(OrvelMenuBarAppScenes, TheStoreStartsAtLaunchSoTheIconTellsTheWorkersStateBeforeAnyClick) {
    struct Case {
        const char* name;
        std::optional<std::string> launchNotice;
        bool startedAtLaunch;
    };
    const Case cases[] = {
        {"live channel", std::nullopt, true},
        {"channel without the live runtime", std::string("This app has an invalid signed release channel."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the launch notice a previous case may have set; the notice for this case must be
        // in place before launch.
        OrvelMenuBarApp::reset();
        OrvelMenuBarApp::launchNotice = c.launchNotice;
        MenuBarAppFixture parts(/*trayAvailable=*/true, "/home/ada");
        // The demonstration projects: "orvel" is in conflict.
        OrvelMenuBarApp app(std::make_shared<orvel::sync_model::FakeDaemonClient>(
                                orvel::sync_model::FakeDaemonClient::sampleRepos("/home/ada/Sites"), true),
                            false, parts.environment());
        app.launch();
        parts.settle();
        const auto store = app.store.get();
        // Shows that whatever the store holds now came from launch alone, since no window exists
        // that could have started it.
        EXPECT_EQ(app.menuBarExtra()->dropdownWindow(), nullptr) << "nothing was opened";
        EXPECT_EQ(app.setupWindow(), nullptr);
        // A token is present only once the store has started, so it tells the two cases apart. The
        // shared pointer is weak and yields this store only if starting registered it.
        EXPECT_EQ(store->token != nullptr, c.startedAtLaunch);
        EXPECT_EQ(SyncStore::shared.lock() == store, c.startedAtLaunch);
        EXPECT_EQ(store->repos.value().size(), c.startedAtLaunch ? 3u : 0u);
        const std::string attention = "Quillbank: Needs attention: conflict needs resolution.";
        // Comparing two booleans covers both cases in one line: the live channel must show the
        // attention text, and the other must show something else.
        EXPECT_EQ(app.menuBarExtra()->trayIcon().toolTip().toStdString() == attention, c.startedAtLaunch)
            << app.menuBarExtra()->trayIcon().toolTip().toStdString();
        if (c.startedAtLaunch) {
            orvel::test_support::saveTestArtifact(app.menuBarExtra()->trayIcon().icon().pixmap(22, 22).toImage(),
                                                  "tray-icon-at-launch");
        }

        // The dropdown's own start stays.
        app.menuBarExtra()->showDropdown();
        // From here the expectations no longer depend on the case. For the channel with a notice,
        // showing the dropdown performs the start that launch skipped; for the live one it must
        // leave the running store as it was.
        parts.settle();
        EXPECT_NE(store->token, nullptr);
        EXPECT_EQ(app.menuBarExtra()->trayIcon().toolTip().toStdString(), attention);
        app.menuBarExtra()->hideDropdown();
    }
}

// The two statics are read at different moments: daemonClient by the constructor, isDemo by the
// first store.get(). Each case changes both in between, so reading either at the wrong moment
// gives a different result.
TEST_F(OrvelMenuBarAppScenes, TheClientIsTakenAtConstructionAndTheFlagWhenTheStoreIsMade) {
    struct Case {
        const char* name;
        bool handOverClient;
        bool explicitFlag;  // the (client, isDemo) form with isDemo false
        bool flagAtConstruction;
        bool flagWhenMade;
        bool expectedDemo;
    };
    // In the first row the flag is true at construction and false at the first get(), and the
    // badge is off, so the later value counts. The third row hands over no client, yet the badge
    // still follows the flag rather than the kind of worker. In the last row the static is true
    // throughout and the constructor's false wins.
    const Case cases[] = {
        {"flag lowered before the store is made", true, false, true, false, false},
        {"flag raised before the store is made", true, false, false, true, true},
        {"demonstration worker with the flag lowered", false, false, true, false, false},
        {"explicit flag wins over the static", true, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        MenuBarAppFixture parts;
        const auto handedOver = std::make_shared<orvel::sync_model::FakeDaemonClient>();
        OrvelMenuBarApp::daemonClient = c.handOverClient ? handedOver : nullptr;
        OrvelMenuBarApp::isDemo = c.flagAtConstruction;
        auto app = c.explicitFlag ? std::make_unique<OrvelMenuBarApp>(handedOver, false, parts.environment())
                                  : std::make_unique<OrvelMenuBarApp>(parts.environment());
        // A client handed over later is not seen: it is taken at construction.
        OrvelMenuBarApp::daemonClient = c.handOverClient ? nullptr : handedOver;
        OrvelMenuBarApp::isDemo = c.flagWhenMade;
        const auto store = app->store.get();
        EXPECT_EQ(store->demoBadge.value().isDemo, c.expectedDemo);
        EXPECT_EQ(store->client == handedOver, c.handOverClient);
        EXPECT_EQ(app->store.get(), store) << "made once";
    }
}

TEST_F(OrvelMenuBarAppScenes, OpenedUrlsGoToTheSignInHookInOrderAndAreIgnoredWithoutOne) {
    MenuBarAppFixture parts;
    OrvelMenuBarApp app(parts.environment());
    const std::vector<std::string> urls = {"quillbank-auth://enroll?state=first", "quillbank-auth://enroll?state=second"};

    app.openURLDelegate->application(urls);  // no hook: nothing happens

    std::vector<std::string> handled;
    // Installed after the app was built, so the delegate has to look the hook up at each call
    // instead of keeping a copy from construction.
    OrvelMenuBarApp::handleSignInCallback = [&](const std::string& url) { handled.push_back(url); };
    app.openURLDelegate->application(urls);
    EXPECT_EQ(handled, urls);
    // An empty list must not reach the hook, so the count stays at two.
    app.openURLDelegate->application({});
    EXPECT_EQ(handled.size(), 2u);
}

TEST_F(OrvelMenuBarAppScenes, LaunchActivatesOnceAtOnceThenBringsWindowsForwardAfterAFifteenthAndThreeQuarters) {
    MenuBarAppFixture parts;
    int activations = 0;
    int passes = 0;
    // The last two callables are the activation and the supplier of windows to raise. The supplier
    // returns none, so calling it only counts a pass.
    auto delegate = OrvelMenuBarOpenURLDelegate::make({parts.main, parts.timer, [&] { ++activations; }, [&] {
                                                           ++passes;
                                                           return std::vector<QWidget*>{};
                                                       }});
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(passes, 0);

    struct Step {
        std::chrono::milliseconds advance;
        int activations;
        int passes;
    };
    // The passes are armed on the timer and run as main tasks.
    const Step steps[] = {{149ms, 1, 0}, {1ms, 2, 1}, {599ms, 2, 1}, {1ms, 3, 2}, {10s, 3, 2}};
    for (const auto& step : steps) {
        parts.timer->advance(step.advance);
        // Advancing the timer only queues a pass on the main runner; without settling, the counts
        // would lag a step behind.
        parts.settle();
        SCOPED_TRACE(parts.timer->now().count());
        EXPECT_EQ(activations, step.activations);
        EXPECT_EQ(passes, step.passes);
    }

    // A delegate gone before its passes: they do nothing.
    auto early = OrvelMenuBarOpenURLDelegate::make({parts.main, parts.timer, [&] { ++activations; }, [&] {
                                                        ++passes;
                                                        return std::vector<QWidget*>{};
                                                    }});
    early->applicationDidFinishLaunching();
    // Drops the test's only reference while both passes are still armed. The launch itself took
    // activations from 3 to 4; passes that kept the delegate alive would bring the counts to 6 and
    // 4.
    early.reset();
    parts.timer->advance(1s);
    parts.settle();
    EXPECT_EQ(activations, 4);
    EXPECT_EQ(passes, 2);
}

TEST_F(OrvelMenuBarAppScenes, BringingWindowsForwardActivatesEachVisibleWindowThatTakesTheFocusInOrder) {
    MenuBarAppFixture parts;
    QWidget first, hidden, refusesFocus, last;
    // Set before show(), because changing a window flag on a visible widget hides it.
    refusesFocus.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    for (QWidget* window : {&first, &refusesFocus, &last}) window->show();
    std::vector<QWidget*> activated;
    // Qt sends a widget ZOrderChange when it is raised, so this filter logs raises in the order
    // they happen. Returning false lets every event continue to its widget.
    struct Recorder : QObject {
        std::vector<QWidget*>* into;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::ZOrderChange) into->push_back(static_cast<QWidget*>(watched));
            return false;
        }
    } recorder;
    recorder.into = &activated;
    // Drains the events caused by show() before the filter goes on, so that only the raises made
    // by the delegate are recorded.
    QApplication::processEvents();
    for (QWidget* window : {&first, &hidden, &refusesFocus, &last}) window->installEventFilter(&recorder);

    auto delegate = OrvelMenuBarOpenURLDelegate::make(
        {parts.main, parts.timer, [] {}, [&] { return std::vector<QWidget*>{&first, &hidden, &refusesFocus, &last}; }});
    delegate->bringWindowsForward();
    QApplication::processEvents();
    EXPECT_EQ(activated, (std::vector<QWidget*>{&first, &last}));
}

TEST_F(OrvelMenuBarAppScenes, WithoutATrayTheSetupWindowOpensAtLaunchAndANewOneAfterEachClose) {
    struct Case {
        bool trayAvailable;
        bool setupShownAtLaunch;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.trayAvailable ? "tray" : "no tray");
        MenuBarAppFixture parts(c.trayAvailable, "/home/ada");
        auto environment = parts.environment();
        int made = 0;
        std::shared_ptr<SyncStore> given;
        std::optional<std::filesystem::path> givenHome;
        // Replaces the real setup view with a bare widget. The name, title and size checked below
        // must therefore come from the app, and made counts how often a window is really built.
        environment.panels.setupView = [&](std::shared_ptr<SyncStore> store, SetupWindowEnvironment setup) {
            ++made;
            given = std::move(store);
            givenHome = setup.roots.home();
            EXPECT_EQ(setup.main, parts.main);
            EXPECT_EQ(setup.timer, parts.timer);
            return new QWidget();
        };
        OrvelMenuBarApp app(std::move(environment));
        app.launch();
        // The tray item exists either way: its icon docks once a tray appears.
        EXPECT_NE(app.menuBarExtra(), nullptr);
        EXPECT_EQ(app.setupWindow() != nullptr && app.setupWindow()->isVisible(), c.setupShownAtLaunch);

        // Without a tray the window is already open from launch and is reused; with a tray this
        // call builds the first one. Either way made is 1 afterwards.
        app.openSetupWindow();
        QWidget* window = app.setupWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->objectName(), QStringLiteral("quillbank-panel"));
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillbank"));
        EXPECT_EQ(window->size(), QSize(460, 710));
        EXPECT_EQ(given, app.store.get()) << "both scenes share the one store";
        EXPECT_EQ(givenHome, std::filesystem::path("/home/ada"));
        app.openSetupWindow();
        EXPECT_EQ(app.setupWindow(), window) << "an open window is brought forward, not made again";
        EXPECT_EQ(made, 1);

        QPointer<QWidget> closed = window;
        window->close();
        EXPECT_FALSE(QApplication::quitOnLastWindowClosed()) << "closing the window leaves the application running";
        // Closing only schedules the deletion. No event loop is running here, so the deferred
        // delete has to be delivered by hand before the QPointer can turn null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(closed.isNull()) << "a closed setup window is deleted";
        EXPECT_EQ(app.setupWindow(), nullptr);
        app.openWindow(OrvelMenuBarApp::panelWindowID);
        ASSERT_NE(app.setupWindow(), nullptr);
        EXPECT_TRUE(app.setupWindow()->isVisible());
        EXPECT_EQ(made, 2) << "reopening makes a new window";
        // An unknown id is ignored: no window is built and nothing fails.
        app.openWindow("no-such-window");
        EXPECT_EQ(made, 2);

        // Closed and reopened before the deletion ran: still one window.
        QPointer<QWidget> second = app.setupWindow();
        second->close();
        // The closed window still exists at this point, waiting for its deletion. The app must not
        // take it for an open one, so made rises to 3, and the late deletion must remove only the
        // old window.
        app.openSetupWindow();
        EXPECT_EQ(made, 3);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(second.isNull());
        EXPECT_EQ(panelWindows(), 1);
    }
    // Each app went out of scope at the end of its iteration with its third window still open.
    EXPECT_EQ(panelWindows(), 0) << "the application deletes its open window when it goes";
}

// Each opening after a close is a new setup window with fresh state: a
// signed-out computer gets its automatic sign-in once per window, and the
// closed window refreshes nothing once gone.
TEST_F(OrvelMenuBarAppScenes, ReopenedSetupWindowStartsAfresh) {
    // Supplies the store and environment of the real view, so sign-ins and permission probes are
    // counted here and not on the app's own store. Declared first, it outlives the windows the app
    // deletes.
    SetupWindowFixture g;
    MenuBarAppFixture parts;
    auto environment = parts.environment();
    environment.panels.setupView = [&](std::shared_ptr<SyncStore>, SetupWindowEnvironment) {
        return new QuillbankSetupView(g.store.store, g.environment());
    };
    OrvelMenuBarApp app(std::move(environment));
    app.launch();

    app.openSetupWindow();
    g.settle();
    QPointer<QuillbankSetupView> first = dynamic_cast<QuillbankSetupView*>(app.setupWindow());
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->didAutoStartSignIn);
    EXPECT_EQ(g.signInURLs.size(), 1u);
    app.openSetupWindow();
    g.settle();
    EXPECT_EQ(g.signInURLs.size(), 1u) << "the open window does not start it again";

    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    // The count is taken after the window is gone, then five advances of 2 s follow. A refresh
    // timer surviving the window would raise it within those ten seconds.
    const auto probes = g.permissionProbes;
    for (int i = 0; i < 5; ++i) g.store.advance(2s);
    EXPECT_EQ(g.permissionProbes, probes) << "no probes with no window";
    EXPECT_EQ(g.signInURLs.size(), 1u);

    app.openSetupWindow();
    g.settle();
    auto* second = dynamic_cast<QuillbankSetupView*>(app.setupWindow());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->didAutoStartSignIn);
    EXPECT_EQ(g.signInURLs.size(), 2u) << "the new window starts its own sign-in once";
    EXPECT_EQ(panelWindows(), 1);
}

// The constructor receives the client and flag directly while the statics are at their reset
// values, so finding them in the statics afterwards shows that run() wrote them. Whether the
// loop's end is fatal depends on quit() having been called, not on the exit code, which is 0 in
// both cases.
TEST_F(OrvelMenuBarAppScenes, RunHandsTheStoreBackToTheStaticsAndAnEventLoopEndingUnaskedIsAFatalStop) {
    struct Case {
        const char* name;
        bool quitFirst;
        std::vector<std::string> lines;
        int aborts;
    };
    const Case cases[] = {
        {"loop ended unasked", false, {"OrvelMenuBarApp.main() returned unexpectedly"}, 1},
        {"the user quit", true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        MenuBarAppFixture parts;
        auto environment = parts.environment();
        // The exec callable is built before the app exists, so it reaches the app through this
        // pointer, which must be set before run().
        OrvelMenuBarApp* running = nullptr;
        environment.exec = [&] {
            if (c.quitFirst) running->quit();
            return 0;
        };
        const auto client = std::make_shared<orvel::sync_model::FakeDaemonClient>();
        OrvelMenuBarApp app(client, /*isDemo=*/false, std::move(environment));
        running = &app;
        app.run();
        EXPECT_EQ(OrvelMenuBarApp::daemonClient, client);
        EXPECT_FALSE(OrvelMenuBarApp::isDemo);
        // The fixture records error lines and aborts instead of ending the process, which lets the
        // test continue past the fatal stop.
        EXPECT_EQ(*parts.standardError, c.lines);
        EXPECT_EQ(*parts.aborts, c.aborts);
    }
}

}  // namespace orvel_menu_bar_app_scenes_tests
