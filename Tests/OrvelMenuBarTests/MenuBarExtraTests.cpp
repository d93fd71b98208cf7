/*
 * Checks the tray item from the outside: its context menu and tooltip, the dropdown window that
 * icon activations open and close, and the arithmetic that places that window. Tests build a
 * MenuBarExtra over a SyncStore, drive it by triggering menu actions or emitting the tray icon's
 * activated signal, then look at the window it made. A store write reaches the header line only
 * after settle() has run the posted work. The launch hooks are static and so outlive a test, hence
 * the resets. Showing the dropdown also starts the store, so several tests end with
 * stopLiveUpdates().
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/MenuBarIconLabel/MenuBarIconLabel.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/MenuBarExtra.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace menu_bar_extra_tests {

using orvel::orvel_menu_bar::MenuBarExtra;
using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::StoreFixture;

// Members are built before SetUp runs and destroyed after TearDown, so the product name and the
// store span both hook resets. The extras are locals of the test bodies and go before the counters
// their closures write to.
class MenuBarExtraTest : public ::testing::Test {
protected:
    // The application object has to exist before a test body makes a widget, and the reset drops a
    // hook that an earlier test in the same process may have installed.
    void SetUp() override {
        orvel::test_support::offscreenApplication();
        OrvelMenuBarApp::reset();
    }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    // A tray item over the fixture's store, counting what its menu asks for.
    std::unique_ptr<MenuBarExtra> makeExtra(MenuBarExtra::DropdownFactory dropdown = {},
                                            std::shared_ptr<SyncStore> store = nullptr) {
        MenuBarExtra::Environment environment;
        environment.dropdown = std::move(dropdown);
        environment.openSetupWindow = [this] { ++setupOpened; };
        environment.quit = [this] { ++quits; };
        // A null store means the fixture's own. Tests that script the worker's replies hand in a
        // store of their own.
        return std::make_unique<MenuBarExtra>(store ? store : fixture.store, std::move(environment));
    }

    // Separators become "-", so a single comparison pins the order, the texts and the grouping of
    // the menu.
    static std::vector<std::string> menuTexts(QMenu& menu) {
        std::vector<std::string> texts;
        for (QAction* action : menu.actions()) texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return texts;
    }

    // Declared ahead of the store, so the name is in force before the store is built and until
    // after it is destroyed. Expected texts that begin with "Quillbank" rest on it.
    const orvel::platform::bundle::ScopedMainBundle product{
        orvel::platform::bundle::BundleInfo(orvel::platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    StoreFixture fixture{StoreFixture::Calls::manual, nullptr, /*isDemo=*/true};
    int setupOpened = 0;
    int quits = 0;
};

TEST_F(MenuBarExtraTest, ContextMenuHoldsTheHeaderLineThePanelActionAndQuitWithControlQ) {
    auto extra = makeExtra();
    QMenu& menu = extra->contextMenu();
    EXPECT_EQ(&menu, extra->trayIcon().contextMenu());
    EXPECT_EQ(menuTexts(menu),
              (std::vector<std::string>{"Quillbank \xE2\x80\x94 no repos", "-", "Quillbank panel", "-", "Quit Quillbank"}));
    // Separators count as actions, so the positions are 0 header, 1 separator, 2 panel, 3
    // separator, 4 quit. Inserting an entry shifts the indices used below.
    const auto actions = menu.actions();
    EXPECT_EQ(actions.back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    actions[2]->trigger();
    EXPECT_EQ(setupOpened, 1);
    EXPECT_EQ(quits, 0);
    actions[4]->trigger();
    EXPECT_EQ(quits, 1);
    // Neither the panel action nor quit makes the dropdown; its window stays null until something
    // first shows it.
    EXPECT_EQ(extra->dropdownWindow(), nullptr);
    actions[0]->trigger();
    ASSERT_NE(extra->dropdownWindow(), nullptr) << "the header line opens the dropdown";
    EXPECT_TRUE(extra->dropdownWindow()->isVisible());
    extra->dropdownWindow()->hide();
}

TEST_F(MenuBarExtraTest, HeaderLineFollowsTheStoreAndAsksTheRestartQuestionOnlyWhileTheWorkerIsDown) {
    struct Case {
        const char* name;
        bool unreachable;
        bool hookInstalled;
        bool restartPending;
        std::string header;
    };
    // A reachable worker never consults the restart question.
    const Case cases[] = {
        {"reachable, hook would answer yes", false, true, true, "Quillbank \xE2\x80\x94 1 behind, 1 live"},
        {"down, no hook", true, false, false, "Quillbank \xE2\x80\x94 1 behind, 1 live"},
        {"down, no restart pending", true, true, false, "Quillbank \xE2\x80\x94 1 behind, 1 live"},
        {"down, restart pending", true, true, true, "Quillbank \xE2\x80\x94 restart to finish updating"},
    };
    // The rows share the fixture's store while each gets a new extra, so a row has to leave the
    // store as it found it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the hook of the first row would still be installed in the second, which is
        // about having none.
        OrvelMenuBarApp::reset();
        if (c.hookInstalled) OrvelMenuBarApp::upgradeRestartPending = [&] { return c.restartPending; };
        auto extra = makeExtra();
        QAction* header = extra->contextMenu().actions().front();
        // The header counts projects, not commits: one live project and one that is behind by 2
        // give "1 behind, 1 live".
        fixture.store->applyRepoSnapshot({
            {"a", "a", "/p/a", orvel::sync_model::RepoSyncState::live(), std::nullopt, false, false},
            {"b", "b", "/p/b", orvel::sync_model::RepoSyncState::behind(2, "Mini"), std::nullopt, false, false},
        });
        fixture.store->daemonUnreachable.set(c.unreachable);
        // The store was empty when the extra was made, so the old text cannot equal the expected
        // one. If it did here, the write would have redrawn the line directly instead of posting
        // the work.
        EXPECT_NE(header->text().toStdString(), c.header) << "redrawn on the main thread, once";
        fixture.settle();
        EXPECT_EQ(header->text().toStdString(), c.header);
        // The static function reads the store at the moment of the call, so it must agree with
        // what the menu shows once the posted redraw has run.
        EXPECT_EQ(MenuBarExtra::headerLine(*fixture.store), c.header);
        // Back to a reachable worker and no projects, then settled, so the next row starts from a
        // header that differs from its expected text and with this row's redraw already done.
        fixture.store->daemonUnreachable.set(false);
        fixture.store->applyRepoSnapshot({});
        fixture.settle();
    }
}

TEST_F(MenuBarExtraTest, TheTooltipIsTheIconsSpokenLabel) {
    auto extra = makeExtra();
    const std::string label =
        orvel::orvel_menu_bar::MenuBarIconLabel::accessibilityLabel(extra->iconLabel().state());
    EXPECT_EQ(extra->trayIcon().toolTip().toStdString(), label);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the product name, a colon and a space come before the state.
    EXPECT_EQ(label.rfind("Quillbank: ", 0), 0u) << label;
    EXPECT_FALSE(extra->trayIcon().icon().isNull());
}

TEST_F(MenuBarExtraTest, ALeftClickShowsTheDropdownAsAPopupAndStartsTheStore) {
    struct Case {
        const char* name;
        bool standIn;
    };
    for (const Case c : {Case{"stand-in list", true}, Case{"given dropdown", false}}) {
        SCOPED_TRACE(c.name);
        // A store apart from the fixture's demo one, so that the project list can come from a
        // scripted reply. It is declared before the extra and therefore outlives it.
        StoreFixture own(StoreFixture::Calls::manual);
        int made = 0;
        std::shared_ptr<SyncStore> given;
        MenuBarExtra::DropdownFactory factory;
        if (!c.standIn) {
            // The factory records how often it is called and which store it receives. The label
            // gets the popup as its parent, so Qt deletes it together with the popup.
            factory = [&](std::shared_ptr<SyncStore> store, QWidget* parent) {
                ++made;
                given = std::move(store);
                return new QLabel(QStringLiteral("dropdown"), parent);
            };
        }
        auto extra = makeExtra(factory, own.store);
        // The reply has to be in place before the click, because the click starts the store and
        // the start is what leads to the project list.
        own.scripted->script("sync.status", std::vector<orvel::sync_model::RepoStatus>{
            {"a", "alpha", "/p/a", orvel::sync_model::RepoSyncState::live(), std::nullopt, false, false},
            {"b", "beta", "/p/b", orvel::sync_model::RepoSyncState::conflict(2), std::nullopt, false, false},
        });
        // Sent first, while no window exists: a null window afterwards shows that the context
        // click did not even build one.
        emit extra->trayIcon().activated(QSystemTrayIcon::Context);
        EXPECT_EQ(extra->dropdownWindow(), nullptr) << "the context click shows only the menu";
        emit extra->trayIcon().activated(QSystemTrayIcon::Trigger);
        QWidget* popup = extra->dropdownWindow();
        ASSERT_NE(popup, nullptr);
        EXPECT_TRUE(popup->isVisible());
        // With the popup window type Qt closes the window when the user clicks outside it, which a
        // plain window would not do.
        EXPECT_EQ(popup->windowType(), Qt::Popup);
        own.settle();
        EXPECT_EQ(own.store->repos.value().size(), 2u) << "showing the dropdown starts the store";
        if (c.standIn) {
            std::vector<std::string> lines;
            for (const QLabel* label : popup->findChildren<QLabel*>()) lines.push_back(label->text().toStdString());
            // The header line comes first, then one label per project in the order of the reply. A
            // conflict state of 2 counts as one project in the header ("1 conflict") but as "2
            // conflicts" in its own row.
            EXPECT_EQ(lines, (std::vector<std::string>{"Quillbank \xE2\x80\x94 1 conflict, 1 live",
                                                       "alpha \xE2\x80\x94 Live", "beta \xE2\x80\x94 2 conflicts"}));
            orvel::test_support::saveWidgetScreenshot(*popup, "dropdown-stand-in");
        } else {
            EXPECT_EQ(made, 1);
            EXPECT_EQ(given, own.store);
        }
        popup->hide();
        emit extra->trayIcon().activated(QSystemTrayIcon::Trigger);
        EXPECT_EQ(extra->dropdownWindow(), popup) << "the same popup is shown again";
        EXPECT_EQ(made, c.standIn ? 0 : 1);
        popup->hide();
        extra.reset();
        own.store->stopLiveUpdates();
    }
}

// A click on the icon opens the dropdown and, where it reaches the icon
// while the popup is open, closes it; a click that comes as a double click
// opens a closed dropdown and leaves an open one; the context click only
// shows the menu.
TEST_F(MenuBarExtraTest, TheIconOpensAndClosesTheDropdown) {
    struct Case {
        const char* name;
        bool openBefore;
        QSystemTrayIcon::ActivationReason reason;
        bool openAfter;
    };
    const Case cases[] = {
        {"click on a closed dropdown", false, QSystemTrayIcon::Trigger, true},
        {"click on an open dropdown", true, QSystemTrayIcon::Trigger, false},
        {"double click on a closed dropdown", false, QSystemTrayIcon::DoubleClick, true},
        {"double click on an open dropdown", true, QSystemTrayIcon::DoubleClick, true},
        {"context click on a closed dropdown", false, QSystemTrayIcon::Context, false},
        {"middle click on an open dropdown", true, QSystemTrayIcon::MiddleClick, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new extra per row, so the rows that begin closed begin with no window at all, not with
        // a hidden one.
        auto extra = makeExtra();
        if (c.openBefore) extra->showDropdown();
        emit extra->trayIcon().activated(c.reason);
        const QWidget* popup = extra->dropdownWindow();
        // No window counts as closed. That matters for the context click, after which the pointer
        // is still null.
        EXPECT_EQ(popup != nullptr && popup->isVisible(), c.openAfter);
        // Also reached when no dropdown was ever shown, as in the context row, so hiding has to be
        // harmless without a window.
        extra->hideDropdown();
    }
    fixture.store->stopLiveUpdates();
}

// The popup goes beside the tray icon within the screen's available area,
// on the side with more room, never over the icon and never taller than
// that room; with no icon's place, into the available corner nearest the
// tray. On a screen of 800 by 600 with a tray 24 high.
TEST_F(MenuBarExtraTest, ThePopupGoesBesideTheIconWithinTheAvailableAreaAndNeverOverIt) {
    struct Case {
        const char* name;
        QRect icon;       // empty: the tray does not tell
        QRect available;  // the screen less the panels the desktop names
        QSize content;
        QPoint cursor;
        QRect expected;
    };
    // Worked rows: with the icon at the top, x is 800 - 360 = 440 to stay on screen, y is 24 just
    // below the icon, and a content height of 900 is cut to 600 - 24 = 576. For the icon at (0,
    // 300) there are 300 above it and 600 - 324 = 276 below, so the popup goes above with height
    // 300. With neither icon nor panel, a pointer at (790, 590) gives the corner 800 - 360 = 440
    // and 600 - 300 = 300.
    const QRect screen(0, 0, 800, 600);
    const QRect none;
    const Case cases[] = {
        {"tray at the top, its panel left out", {760, 0, 24, 24}, {0, 24, 800, 576}, {360, 900}, {},
         {440, 24, 360, 576}},
        {"tray at the top, no work area (no window manager)", {760, 0, 24, 24}, screen, {360, 900}, {},
         {440, 24, 360, 576}},
        {"tray at the top, a short dropdown", {760, 0, 24, 24}, screen, {360, 300}, {}, {440, 24, 360, 300}},
        {"tray at the bottom, its panel left out", {760, 576, 24, 24}, {0, 0, 800, 576}, {360, 900}, {},
         {440, 0, 360, 576}},
        {"tray at the bottom, no work area", {760, 576, 24, 24}, screen, {360, 300}, {}, {440, 276, 360, 300}},
        {"icon at the left end of a top tray", {0, 0, 24, 24}, screen, {360, 300}, {}, {0, 24, 360, 300}},
        {"icon in a panel at the left edge", {0, 300, 24, 24}, {24, 0, 776, 600}, {360, 900}, {}, {24, 0, 360, 300}},
        {"no icon, a panel at the top", none, {0, 24, 800, 576}, {360, 900}, {700, 10}, {440, 24, 360, 576}},
        {"no icon, a panel at the bottom, pointer at the left", none, {0, 0, 800, 576}, {360, 300}, {100, 590},
         {0, 276, 360, 300}},
        {"no icon, no panel, pointer at the lower right", none, screen, {360, 300}, {790, 590}, {440, 300, 360, 300}},
        {"no icon, no panel, pointer at the upper left", none, screen, {360, 300}, {5, 5}, {0, 0, 360, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect placed = MenuBarExtra::popupGeometry(c.icon, screen, c.available, c.content, c.cursor);
        EXPECT_EQ(placed, c.expected);
        EXPECT_TRUE(c.available.contains(placed));
        // popupRoom knows nothing of the content, so a caller can limit a dropdown's height before
        // laying it out; the placement must not exceed that same limit.
        EXPECT_LE(placed.height(), MenuBarExtra::popupRoom(c.icon, c.available));
        // A null rectangle intersects nothing, so the check would pass without meaning anything
        // where the icon is unknown.
        if (!c.icon.isEmpty()) {
            EXPECT_FALSE(placed.intersects(c.icon)) << "the icon stays in sight";
        }
    }
}

// Where the tray does not tell where its icon is, the popup takes the
// corner nearest the pointer as it was when the dropdown was shown, and
// keeps it while its content grows after the pointer moved on (into the
// popup's other half, say, to click a control that opens a panel).
TEST_F(MenuBarExtraTest, WithoutTheIconsPlaceThePopupKeepsItsCornerWhileItGrows) {
    QWidget* content = nullptr;
    // The popup owns the widget through its parent; the raw pointer is kept only so that the test
    // can resize it later.
    auto extra = makeExtra([&](std::shared_ptr<SyncStore>, QWidget* parent) {
        content = new QWidget(parent);
        content->setFixedSize(360, 200);
        return content;
    });
    // A precondition: with a known icon the placement would ignore the pointer, and the rest of
    // the test would prove nothing.
    ASSERT_TRUE(extra->trayIcon().geometry().isEmpty()) << "no tray here tells where its icon is";
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Handling a resize can queue further layout and move events, so one pass may not be enough
    // for the geometry to come to rest.
    const auto settle = [] {
        for (int round = 0; round < 3; ++round) QApplication::processEvents();
    };

    QCursor::setPos(available.topLeft() + QPoint(5, 5));
    settle();
    extra->showDropdown();
    QWidget* popup = extra->dropdownWindow();
    ASSERT_NE(popup, nullptr);
    ASSERT_NE(content, nullptr);
    // Which half of the screen it is in (the platform may shift a window by
    // its frame), and how large it is.
    const auto inUpperHalf = [&] { return popup->geometry().center().y() < available.center().y(); };
    EXPECT_TRUE(inUpperHalf());
    EXPECT_EQ(popup->size(), QSize(360, 200));
    // The pointer goes to the lower half before the content grows. A placement that read the
    // pointer again on growth would now jump to the lower corner.
    QCursor::setPos(available.bottomLeft() + QPoint(5, -5));
    content->setFixedSize(360, 300);
    settle();
    EXPECT_EQ(popup->size(), QSize(360, 300));
    EXPECT_TRUE(inUpperHalf()) << "still in its corner";
    extra->hideDropdown();

    // Shown again from the lower half: the lower corner.
    extra->showDropdown();
    // The pointer has not moved since it was put in the lower half, so only reading it afresh at
    // this showing can bring the popup down.
    EXPECT_FALSE(inUpperHalf());
    extra->hideDropdown();
    fixture.store->stopLiveUpdates();
}

// The dropdown as it lands for a tray at the top and at the bottom of a
// screen of 800 by 600 without a window manager (the available area is the
// whole screen): the application's own dropdown over the demonstration
// projects, capped at the room beside the icon, drawn where the placement
// puts it on a picture of the screen with its tray.
TEST_F(MenuBarExtraTest, TheDropdownFitsBesideATrayAtTheTopOrTheBottom) {
    const QRect screen(0, 0, 800, 600);
    struct Case {
        const char* name;
        QRect panel;
        QRect icon;
    };
    const Case cases[] = {
        {"tray-popup-top", {752, 0, 48, 24}, {777, 1, 22, 22}},
        {"tray-popup-bottom", {752, 576, 48, 24}, {777, 577, 22, 22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvel::test_support::MenuBarAppFixture app(true, "/home/ada");
        const auto store = SyncStore::make(OrvelMenuBarApp::demoClient("/home/ada"), true, app.environment().runtime);
        store->start();
        app.settle();
        // Both trays leave the same space: the top icon ends at 1 + 22 = 23, with 600 - 23 = 577
        // below it, and the bottom icon starts at 577, with 577 above it.
        const int room = MenuBarExtra::popupRoom(c.icon, screen);
        orvel::orvel_menu_bar::ApplicationDropdownActions actions;
        // The room is captured by value, so the dropdown can ask for it whenever it lays itself
        // out.
        actions.availableHeight = [room] { return room; };
        orvel::orvel_menu_bar::RepoListView dropdown(
            store, orvel::orvel_menu_bar::applicationDropdownEnvironment(app.environment(), std::move(actions)));
        dropdown.show();
        // Settling the store publishes values, and those can queue widget events in turn, so the
        // two are run alternately until the dropdown has its content.
        for (int round = 0; round < 3; ++round) {
            app.settle();
            QApplication::processEvents();
        }
        dropdown.adjustSize();
        QApplication::processEvents();
        // Checked before placing: a taller dropdown would be cut by popupGeometry, and the
        // comparison of sizes below would fail for a less obvious reason.
        ASSERT_LE(dropdown.height(), room) << "the dropdown keeps within the room beside the icon";
        // The pointer is left at its default, because with a known icon it has no say in the
        // placement.
        const QRect placed = MenuBarExtra::popupGeometry(c.icon, screen, screen, dropdown.size(), {});
        EXPECT_FALSE(placed.intersects(c.icon));
        EXPECT_EQ(placed.size(), dropdown.size());

        // The picture is an artifact to look at; no pixel of it is checked here.
        QImage picture(screen.size(), QImage::Format_RGB32);
        picture.fill(QColor(40, 44, 52));
        QPainter painter(&picture);
        painter.fillRect(c.panel, Qt::black);
        painter.drawPixmap(c.icon.topLeft(),
                           orvel::orvel_design::SymbolImages::icon("exclamationmark.triangle.fill", QColor(255, 204, 0))
                               .pixmap(c.icon.size()));
        painter.drawPixmap(placed.topLeft(), dropdown.grab());
        painter.end();
        orvel::test_support::saveTestArtifact(picture, c.name);
        store->stopLiveUpdates();
    }
}

// Project names come from the worker: the stand-in list shows them as
// written, never as markup or a link.
TEST_F(MenuBarExtraTest, TheStandInListShowsProjectNamesAsWritten) {
    StoreFixture own(StoreFixture::Calls::manual);
    auto extra = makeExtra({}, own.store);
    // Text that Qt would take for rich text if left to decide for itself, which is the default
    // format of a QLabel.
    const std::string hostile = "<a href=\"file:///usr/bin/xterm\">x</a>";
    own.scripted->script("sync.status", std::vector<orvel::sync_model::RepoStatus>{
        {"a", hostile, "/p/a", orvel::sync_model::RepoSyncState::live(), std::nullopt, false, false},
    });
    emit extra->trayIcon().activated(QSystemTrayIcon::Trigger);
    own.settle();
    QWidget* popup = extra->dropdownWindow();
    ASSERT_NE(popup, nullptr);
    // The popup redraws from the store's publish.
    own.settle();
    bool found = false;
    for (const QLabel* label : popup->findChildren<QLabel*>()) {
        // The text alone proves little, since QLabel returns the string it was given in either
        // format. The format is what decides whether the tag is drawn as characters, so it is
        // checked on every label.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        if (label->text().toStdString() == hostile + " \xE2\x80\x94 Live") found = true;
    }
    EXPECT_TRUE(found);
    popup->hide();
    extra.reset();
    own.store->stopLiveUpdates();
}

}  // namespace menu_bar_extra_tests
