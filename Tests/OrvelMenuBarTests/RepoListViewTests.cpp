/*
 * Builds the dropdown over a test store, publishes values into that store, and checks which
 * widgets show, what a screen reader reads and what clicks and keys do. The fixture fills an
 * environment with factories that return named labels, so a test recognises a panel by its object
 * name, and with callbacks that count quits and supply the screen height. Tests let the store's
 * tasks and Qt's events run between a change and the check of the widgets it affects. Showing a
 * view starts the store, which finds no worker, so several tests publish their values a second
 * time afterwards. The upgrade hook is static and shared by all of them, so whoever sets it must
 * have it cleared again.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <map>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"
#include "OrvelMenuBar/RepoListView/ControlRow.hpp"
#include "OrvelMenuBar/RepoListView/DaemonDownRow.hpp"
#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"
#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"
#include "OrvelMenuBar/RepoListView/SearchView.hpp"
#include "OrvelMenuBar/RepoListView/TransferHistoryView.hpp"
#include "OrvelMenuBar/RepoListView/UpgradeRestartNoticeRow.hpp"
#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TimelineFixtures.hpp"

namespace repo_list_view_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::RepoListViewEnvironment;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using Overlay = SyncStore::Overlay;

// A live project with no optional detail and both flags off. The values are given by position, so
// this must follow the order in RepoStatus; a test that needs another state changes the field
// afterwards, as the conflict on Bern does.
sm::RepoStatus project(const std::string& id, const std::string& name, const std::string& path) {
    return sm::RepoStatus{id, name, path, sm::RepoSyncState::live(), std::nullopt, false, false};
}

// A widget standing for a view made elsewhere, named after what it was made
// for so a test can tell which one is shown.
QWidget* stand(QWidget* parent, const std::string& name) {
    // The parent owns the label, which is why the factories can hand back a bare pointer without
    // anyone deleting it.
    auto* widget = new QLabel(QString::fromStdString(name), parent);
    // The same string serves two lookups: shown() and the panel checks go by object name, the
    // reading tables by accessible name.
    widget->setObjectName(QString::fromStdString(name));
    widget->setAccessibleName(QString::fromStdString(name));
    return widget;
}

// Whether `view` holds a widget of type T (the views carry no meta-object of
// their own, so the search goes by the C++ type).
template <class T>
bool holds(QWidget& view) {
    // The search takes in descendants at any depth but not `view` itself, and hidden widgets count
    // as well. A test of what the user sees needs isVisibleTo in addition.
    for (QWidget* child : view.findChildren<QWidget*>()) {
        if (dynamic_cast<T*>(child)) return true;
    }
    return false;
}

// The named elements of the dropdown in reading order (containers without
// a name left out), as a screen reader announces them.
std::vector<orvel::test_support::AccessibleElement> namedElements(QWidget& view) {
    std::vector<orvel::test_support::AccessibleElement> named;
    for (auto& element : orvel::test_support::accessibleElements(view)) {
        // Groupings with a name, such as a project's row, stay in the list; tests rely on that to
        // pick the rows out by role.
        if (!element.name.empty()) named.push_back(std::move(element));
    }
    return named;
}

// The dropdown's own elements: everything up to Quit (an onboarding sheet
// over it is read after).
std::vector<orvel::test_support::AccessibleElement> dropdownElements(QWidget& view) {
    std::vector<orvel::test_support::AccessibleElement> named = namedElements(view);
    const std::string quit = "Quit " + sm::Brand::productName();
    const auto end = std::find_if(named.begin(), named.end(), [&](const auto& element) {
        return element.role == QAccessible::Button && element.name == quit;
    });
    // Erasing starts one past the match, so Quit stays as the last element. If no Quit button is
    // read, as while a panel covers the main list, the whole list comes back uncut.
    if (end != named.end()) named.erase(end + 1, named.end());
    return named;
}

// Runs the main and Qt tasks until both are quiet.
void settleBoth(StoreFixture& fixture) {
    // Each half can make work for the other: a store task may lead to a Qt event whose handler
    // starts another store task. The number of rounds is fixed, so a longer chain of hand-overs
    // would need a higher count here.
    for (int i = 0; i < 3; ++i) {
        fixture.settle();
        QApplication::processEvents();
    }
}

// GoogleTest makes a new instance for each test, so the store, the counters and the saved
// callbacks start fresh. Several factories capture `this`; views are held as locals of the test
// body and are therefore gone before the fixture is.
class RepoListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because Qt needs an application object before any widget is made.
        orvel::test_support::offscreenApplication();
        // The first argument is accepted as `auto` and ignored. The project's id goes into the
        // label's name, so a test can tell that the right project was passed and not just that
        // some timeline opened.
        environment.timelineScrubber = [](auto, std::string id, QWidget* parent) {
            return stand(parent, "timeline " + id);
        };
        // An absent id is written as "-": a drive without a project gives "encrypt /Volumes/x -",
        // while project a gives "encrypt /home/ada/atlas a".
        environment.encryptDrive = [](auto, std::string path, std::optional<std::string> id, QWidget* parent) {
            return stand(parent, "encrypt " + path + " " + id.value_or("-"));
        };
        environment.addThisMac = [](auto, sm::RepoStatus repo, QWidget* parent) {
            return stand(parent, "add-mac " + repo.repoID);
        };
        environment.recoverDriveKey = [this](auto, std::string path, std::function<void()> onClose,
                                             QWidget* parent) {
            // Keeps the close callback so a test can call it the way the real panel's button
            // would. A later panel replaces it, so it belongs to the panel made last.
            closeRecover = std::move(onClose);
            return stand(parent, "recover-key " + path);
        };
        environment.encryptionDriveRow = [this](auto, sm::RepoStatus repo, RepoListViewEnvironment::Tier tier,
                                                RepoListViewEnvironment::DriveRowActions actions, QWidget* parent) {
            driveActions[repo.repoID] = actions;
            return stand(parent, "drive-row " + repo.repoID +
                                     (tier == RepoListViewEnvironment::Tier::plaintext ? " plaintext" : " ciphertext"));
        };
        environment.encryptNewDrive = [](auto, QWidget* parent) { return stand(parent, "encrypt-new-drive"); };
        environment.recoverDrive = [](auto, QWidget* parent) { return stand(parent, "recover-drive"); };
        // Quitting is counted instead of carried out, so the test process goes on and a test can
        // tell one request from two.
        environment.quit = [this] { ++quits; };
        // Reads the member on each call, so a test changes the screen by assigning screenHeight
        // before it makes its view.
        environment.availableHeight = [this] { return screenHeight; };
    }

    // The hook outlives the test object, and one test installs a lambda that holds a reference to
    // a loop variable. Left in place, it would be called by a later test after that variable is
    // gone.
    void TearDown() override { OrvelMenuBarApp::upgradeRestartPending = nullptr; }

    // The view is returned after the store's start, set off by the showing, has run. That start
    // marks the listed projects offline and sets the last error, so a test that needs a live or
    // conflicting project must publish it again after this call.
    std::unique_ptr<RepoListView> shownView() {
        auto view = std::make_unique<RepoListView>(f.store, environment);
        view->show();
        settle();
        return view;
    }

    // Two rounds of store tasks followed by Qt events, on the fixture's own store. Tests that make
    // a separate StoreFixture must use settleBoth on that one, because this would settle the wrong
    // store.
    void settle() {
        f.settle();
        QApplication::processEvents();
        f.settle();
        QApplication::processEvents();
    }

    bool shown(const RepoListView& view, const char* name) const {
        const auto* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
        // isVisibleTo asks whether the widget would show if the view did, so the answer also holds
        // for a view that was only rendered. A widget that was never made gives false just like a
        // hidden one, so a false result doesn't tell the two apart.
        return widget && widget->isVisibleTo(&view);
    }

    // Members are destroyed in reverse order, so being first keeps the store fixture alive until
    // the environment and the saved callbacks below it are gone.
    StoreFixture f;
    RepoListViewEnvironment environment;
    std::function<void()> closeRecover;
    std::map<std::string, RepoListViewEnvironment::DriveRowActions> driveActions;
    int quits = 0;
    int screenHeight = 900;
};

// One view goes through all the overlays in turn, so each case also checks that the panel before
// it was replaced. The three tables below are matched by index: a new case needs an entry at the
// same place in each.
TEST_F(RepoListViewTest, EachOverlayShowsOnlyItsPanel) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    struct Case {
        Overlay overlay;
        std::function<bool(QWidget*)> isPanel;
    };
    // Makes a predicate that owns a copy of the name, so it stays valid after this call returns.
    // With no panel open the pointer is null and the predicate gives false instead of crashing.
    const auto named = [](std::string name) {
        return [name](QWidget* w) { return w && w->objectName().toStdString() == name; };
    };
    const std::vector<Case> cases = {
        {Overlay::timeTravel("a"), named("timeline a")},
        {Overlay::resolveConflicts("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::ConflictResolverView*>(w) != nullptr; }},
        {Overlay::recover("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::RecoverView*>(w) != nullptr; }},
        {Overlay::reviews("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::ReviewsView*>(w) != nullptr; }},
        {Overlay::search("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::SearchView*>(w) != nullptr; }},
        {Overlay::settings("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::RepoSettingsView*>(w) != nullptr; }},
        {Overlay::encryptDrive("/home/ada/atlas", "a"), named("encrypt /home/ada/atlas a")},
        {Overlay::encryptDrive("/Volumes/x", std::nullopt), named("encrypt /Volumes/x -")},
        {Overlay::addThisMac("a"), named("add-mac a")},
        {Overlay::addThisMac("gone"), named("no-longer-managed")},
        {Overlay::recoverDriveKey("/Volumes/x"), named("recover-key /Volumes/x")},
        {Overlay::transferHistory(), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::TransferHistoryView*>(w) != nullptr; }},
    };
    const std::vector<std::string> routeNames = {
        "time-travel", "resolve-conflicts", "recover", "reviews", "search", "settings", "encrypt-drive",
        "encrypt-new-drive", "add-this-mac", "add-this-mac-gone", "recover-drive-key", "transfer-history"};
    // Stops here if the tables differ in length; with only a failed expectation the loop would go
    // on and at() would throw halfway through.
    ASSERT_EQ(routeNames.size(), cases.size());
    // What each panel is read as first (its back button for the panels of
    // this part, the stand-in's own name for those made elsewhere).
    using E = orvel::test_support::AccessibleElement;
    // The five panels after the timeline and the transfer history at the end share this first
    // element, which proves that each offers a way back before anything else is read.
    const E back{QAccessible::Button, "Back to repo list"};
    const std::vector<E> heads = {
        {QAccessible::StaticText, "timeline a"}, back, back, back, back, back,
        {QAccessible::StaticText, "encrypt /home/ada/atlas a"}, {QAccessible::StaticText, "encrypt /Volumes/x -"},
        {QAccessible::StaticText, "add-mac a"}, {QAccessible::StaticText, "This Drive is no longer managed."},
        {QAccessible::StaticText, "recover-key /Volumes/x"}, back};
    ASSERT_EQ(heads.size(), cases.size());
    for (const Case& c : cases) {
        f.store->overlay.set(c.overlay);
        settle();
        SCOPED_TRACE(c.overlay.value.index());
        EXPECT_TRUE(c.isPanel(view->overlayPanel()));
        EXPECT_TRUE(view->overlayPanel()->isVisibleTo(view.get()));
        EXPECT_FALSE(shown(*view, "header"));
        EXPECT_FALSE(view->quitButton()->isVisibleTo(view.get()));
        EXPECT_FALSE(view->mainList()->isVisibleTo(view.get()));
        // The screenshot's accessibility table: the dropdown reads exactly
        // its panel, nothing of the header, the main list or Quit.
        const std::size_t index = static_cast<std::size_t>(&c - cases.data());
        // The whole dropdown is read, then the panel by itself, and the two lists must be equal. A
        // header, row or Quit button still exposed to a screen reader would make the first list
        // longer even if it were not drawn.
        const auto read = namedElements(*view);
        std::vector<E> panel;
        for (auto& element : orvel::test_support::accessibleTree(*view->overlayPanel())) {
            if (!element.name.empty()) panel.push_back(std::move(element));
        }
        EXPECT_EQ(read, panel);
        // front() on an empty vector is undefined, and two empty lists would pass the comparison
        // above, so an empty reading has to end the test.
        ASSERT_FALSE(read.empty());
        EXPECT_EQ(read.front(), heads.at(index));
        orvel::test_support::saveWidgetScreenshot(*view, "dropdown-overlay-" + routeNames.at(index));
    }
    // The loop ended on the transfer history, so the overlay is opened again to check the notice's
    // exact wording.
    f.store->overlay.set(Overlay::addThisMac("gone"));
    settle();
    const auto* gone = qobject_cast<QLabel*>(view->overlayPanel());
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->text().toStdString(), "This Drive is no longer managed.");

    // The drive-key panel's close stops the timeline momentum and returns to
    // the main list.
    f.store->overlay.set(Overlay::recoverDriveKey("/Volumes/x"));
    settle();
    // Calling an empty std::function throws, so the test first makes sure that the factory was
    // given a callback.
    ASSERT_TRUE(closeRecover);
    closeRecover();
    settle();
    // A null panel is how the view reports that the main list is showing; the two checks after it
    // confirm that the list and Quit really came back.
    EXPECT_EQ(view->overlayPanel(), nullptr);
    EXPECT_TRUE(view->mainList()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->quitButton()->isVisibleTo(view.get()));
}

// The upgrade hook matters only once the worker can't be reached. With a reachable worker and a
// hook that answers true the notice stays healthy and the hook isn't even asked; with the worker
// gone, true gives the restart notice and false or no hook gives the daemon-down one.
TEST_F(RepoListViewTest, ConnectionNoticeFollowsTheWorkerAndTheUpgradeHook) {
    struct Case {
        bool unreachable;
        std::optional<bool> hook;  // none: not installed
        sm::DaemonConnectionNotice notice;
        bool hookAsked;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, sm::DaemonConnectionNotice::healthy(), false},
        {false, true, sm::DaemonConnectionNotice::healthy(), false},
        {true, std::nullopt, sm::DaemonConnectionNotice::daemonDown(), false},
        {true, false, sm::DaemonConnectionNotice::daemonDown(), true},
        {true, true, sm::DaemonConnectionNotice::restartToFinishUpdate(), true},
    };
    const std::string product = sm::Brand::productName();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.unreachable) + " " + (c.hook ? std::to_string(*c.hook) : "absent"));
        bool asked = false;
        // Clears what the previous case installed. Without this a case with no hook would get the
        // old answer, from a lambda whose `asked` no longer exists.
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
        if (c.hook) {
            // `asked` is captured by reference so the call can be seen outside, the answer by copy
            // because it belongs to the case.
            OrvelMenuBarApp::upgradeRestartPending = [&asked, answer = *c.hook] {
                asked = true;
                return answer;
            };
        }
        // An empty list and an error are set in each case, so the checks at the end show that a
        // pending restart hides both the empty state and the error, rather than that there was
        // nothing to show.
        f.store->repos.set({});
        f.store->daemonUnreachable.set(c.unreachable);
        f.store->lastError.set(std::string("The worker did not answer"));
        auto view = std::make_unique<RepoListView>(f.store, environment);
        // Rendered directly and never shown. Showing would start the store, whose failed start
        // would put its own error and reachability over the values set above.
        view->render();
        EXPECT_EQ(view->connectionNotice(), c.notice);
        EXPECT_EQ(asked, c.hookAsked);
        const bool restart = c.notice == sm::DaemonConnectionNotice::restartToFinishUpdate();
        const sm::MenuBarAggregate& aggregate = *f.store->aggregate;
        // The visible text has the product name, an em dash and either the restart phrase or the
        // aggregate's summary. Only a restart replaces the summary; with the worker merely down
        // the header still shows what the aggregate says.
        EXPECT_EQ(view->headerLabel()->text().toStdString(),
                  product + " \u2014 " + (restart ? "restart to finish updating" : aggregate.summaryLine()));
        const auto* header = view->findChild<QWidget*>(QStringLiteral("header"));
        // The notice's presentation is dereferenced in the restart branch alone, since a
        // conditional evaluates just the side it picks. The two forms also differ in wording:
        // "product: label" for a restart, "product sync: label" otherwise.
        EXPECT_EQ(header->accessibleName().toStdString(),
                  restart ? product + ": " + c.notice.presentation()->accessibilityLabel
                          : product + " sync: " + aggregate.presentation().accessibilityLabel);
        // These two rows are looked for by type and by presence, so the row that doesn't apply
        // must not exist at all; hiding it would fail here.
        EXPECT_EQ(holds<orvel::orvel_menu_bar::DaemonDownRow>(*view),
                  c.notice == sm::DaemonConnectionNotice::daemonDown());
        EXPECT_EQ(holds<orvel::orvel_menu_bar::UpgradeRestartNoticeRow>(*view), restart);
        EXPECT_EQ(shown(*view, "last-error"), !restart);
        EXPECT_EQ(shown(*view, "empty-state"), !restart);
    }
}

// Takes one view from an empty demonstration store to two projects, then through the drive actions
// and the restore feedback. The steps build on each other, so moving one changes what the later
// ones start from.
TEST_F(RepoListViewTest, MainListSectionsFollowTheStore) {
    f.store->demoBadge.set(sm::DemoBadge::demo);
    auto view = shownView();
    EXPECT_TRUE(shown(*view, "demo-notice"));
    const auto* demo = view->findChild<QWidget*>(QStringLiteral("demo-notice"));
    EXPECT_EQ(demo->accessibleName().toStdString(),
              "Demo data. No daemon connected; the repositories shown are not live.");
    // Its text and symbol, below the header.
    const auto* demoText = demo->findChild<QLabel*>(QStringLiteral("text"));
    ASSERT_NE(demoText, nullptr);
    EXPECT_EQ(demoText->text().toStdString(), "Demo data \u2014 no daemon connected");
    std::vector<std::string> demoSymbols;
    for (const QLabel* label : demo->findChildren<QLabel*>()) {
        // Symbol labels are told from text labels by their symbolName property; the text label
        // lacks it and is passed over. The list must then hold exactly one name, which also rules
        // out a second symbol.
        if (label->property("symbolName").isValid()) demoSymbols.push_back(label->property("symbolName").toString().toStdString());
    }
    EXPECT_EQ(demoSymbols, std::vector<std::string>{"wand.and.stars"});
    // y() is relative to a widget's parent, so these comparisons hold as long as the header, the
    // notice and the scroll area are laid out in the same one.
    EXPECT_LT(demo->y(), view->scrollArea()->y());
    EXPECT_GT(demo->y(), view->findChild<QWidget*>(QStringLiteral("header"))->y());
    EXPECT_TRUE(shown(*view, "empty-state"));
    EXPECT_FALSE(shown(*view, "more"));
    EXPECT_FALSE(shown(*view, "drive-rows"));
    // The add controls in their regular form in the empty state, compact
    // below the project rows.
    const auto addControls = [&](const char* section) {
        std::vector<bool> compact;
        // The section is used without a null check, so it must exist even while hidden: "projects"
        // is asked for below when no project is listed yet.
        for (QWidget* child : view->findChild<QWidget*>(QString::fromLatin1(section))->findChildren<QWidget*>()) {
            if (auto* controls = dynamic_cast<orvel::orvel_menu_bar::AddProjectControls*>(child)) {
                compact.push_back(controls->isCompact());
            }
        }
        return compact;
    };
    // Comparing with a list of one checks two things at once: that the section has a single set of
    // controls and that it is in the right form.
    EXPECT_EQ(addControls("empty-state"), std::vector<bool>{false});
    EXPECT_EQ(addControls("projects"), std::vector<bool>{true});

    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    // Only Bern gets a tier. Atlas has no entry and is expected as plaintext below, which fixes
    // how the dropdown treats a project whose tier isn't known.
    f.store->encryptionTiers.set({{"b", RepoListViewEnvironment::Tier::ciphertext}});
    f.store->demoBadge.set(sm::DemoBadge::connected);
    settle();
    EXPECT_FALSE(shown(*view, "demo-notice"));
    EXPECT_FALSE(shown(*view, "empty-state"));
    EXPECT_TRUE(shown(*view, "more"));
    EXPECT_TRUE(shown(*view, "drive-row a plaintext"));
    EXPECT_TRUE(shown(*view, "drive-row b ciphertext"));

    // Rows are kept by project and updated in place.
    const std::vector<orvel::orvel_menu_bar::RepoRow*> before = view->repoRows();
    ASSERT_EQ(before.size(), 2u);
    auto renamed = project("a", "Atlas 2", "/home/ada/atlas");
    f.store->repos.set({renamed, project("b", "Bern", "/home/ada/bern")});
    settle();
    // Compares pointers, so it proves that the same widgets are still there in the same order. A
    // view that rebuilt its rows would show the new name just as well but fail here, since focus
    // on a row's control would be lost with the old widget.
    EXPECT_EQ(view->repoRows(), before);
    EXPECT_EQ(view->repoRows()[0]->repo().name, "Atlas 2");

    // The drive row actions.
    driveActions.at("b").onEncrypt();
    // The store is read without settling, because the action sets the overlay before it returns.
    // Encrypting carries both path and id, recovering just the path, adding a Mac just the id.
    EXPECT_EQ(*f.store->overlay, Overlay::encryptDrive("/home/ada/bern", "b"));
    driveActions.at("b").onAddMac();
    EXPECT_EQ(*f.store->overlay, Overlay::addThisMac("b"));
    driveActions.at("b").onRecover();
    EXPECT_EQ(*f.store->overlay, Overlay::recoverDriveKey("/home/ada/bern"));
    // Back to the main list, as the restore section checked next belongs to it and would be hidden
    // behind a panel.
    f.store->overlay.set(std::nullopt);
    settle();

    // Restore feedback: the progress row only while running.
    f.store->restorePhase.set(sm::RestorePhase::failed("disk full"));
    settle();
    // A failed restore shows the section with its outcome but not the progress row, so the two
    // names have to be switched separately.
    EXPECT_TRUE(shown(*view, "restore"));
    EXPECT_FALSE(shown(*view, "restoring"));
    f.store->restorePhase.set(sm::RestorePhase::idle());
    settle();
    EXPECT_FALSE(shown(*view, "restore"));
}

// Each path is put into the one listed project and tried through the row's own reveal button. What
// gets through is an absolute path with no "." or ".." component, so "/home/ada/atlas/" passes
// while "/home/ada/./" and "/home/ada/atlas/.." don't.
TEST_F(RepoListViewTest, RevealHandsOnOnlyAnAbsolutePathWithoutDotComponents) {
    struct Case {
        std::string localPath;
        bool revealed;
    };
    // The last path is built with an explicit length because it contains a NUL, where a plain
    // literal would end: nine characters, the NUL and four more make 14. Without the length the
    // case would test the harmless "/home/ada".
    const std::vector<Case> cases = {
        {"/home/ada/atlas", true},
        {"home/ada/atlas", false},
        {"/home/ada/../../etc", false},
        {"/home/./ada", false},
        {"..", false},
        {"", false},
        {"/home/ada/atlas/", true},
        {"/home/ada/atlas/..", false},
        {"/home/ada/./", false},
        {std::string("/home/ada\0/etc", 14), false},
    };
    // Listed from the start: no onboarding sheet covers the rows.
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    ASSERT_FALSE(view->onboardingSheet()->isPresented());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.localPath);
        f.store->repos.set({project("a", "Atlas", c.localPath)});
        settle();
        const auto before = f.desktop->revealed().size();
        ASSERT_EQ(view->repoRows().size(), 1u);
        // Through the row's own button.
        QToolButton* reveal = view->repoRows()[0]->button(sm::RepoRowAction::revealInFinder());
        ASSERT_NE(reveal, nullptr);
        QTest::mouseClick(reveal, Qt::LeftButton);
        // Has to be an assertion: the next check calls back(), which is undefined on an empty
        // list, and after a failure it would look at an earlier case's path.
        ASSERT_EQ(f.desktop->revealed().size() - before, c.revealed ? 1u : 0u);
        if (c.revealed) {
            // Path comparison goes by component and a trailing slash counts as one, so this also
            // proves that the path is handed on as stored, without being tidied.
            EXPECT_EQ(f.desktop->revealed().back(), (std::vector<std::filesystem::path>{c.localPath}));
        }
    }
    // A project gone since its row was drawn is left alone.
    const auto before = f.desktop->revealed().size();
    // No row exists for this id, so the view's methods are called directly, as a click arriving
    // after the project's removal would do.
    view->revealProject("gone");
    view->encryptProject("gone");
    EXPECT_EQ(f.desktop->revealed().size(), before);
    EXPECT_EQ(*f.store->overlay, std::nullopt);
}

TEST_F(RepoListViewTest, FiveHundredProjectsStayWithinTheScreenWithQuitReachable) {
    // Set before the view is made, so that its first layout is already limited to this height.
    screenHeight = 700;
    std::vector<sm::RepoStatus> repos;
    for (int i = 0; i < 500; ++i) {
        repos.push_back(project("r" + std::to_string(i), "Project " + std::to_string(i),
                                "/home/ada/p" + std::to_string(i)));
    }
    f.store->repos.set(repos);
    auto view = shownView();
    EXPECT_LE(view->height(), screenHeight);
    QPushButton* quit = view->quitButton();
    ASSERT_TRUE(quit->isVisibleTo(view.get()));
    // Quit's corner is mapped into the view's coordinates and the whole rectangle must lie inside.
    // Being visible isn't enough, since a widget below the window's lower edge counts as visible
    // too.
    const QRect quitRect(quit->mapTo(view.get(), QPoint(0, 0)), quit->size());
    EXPECT_TRUE(view->rect().contains(quitRect));
    QTest::mouseClick(quit, Qt::LeftButton);
    EXPECT_EQ(quits, 1);

    // The screenshot's accessibility table: every project's row, in order,
    // between the quick actions and the add controls, then the last error
    // (the store's start found no worker), More and Quit.
    using E = orvel::test_support::AccessibleElement;
    const auto read = dropdownElements(*view);
    std::vector<std::string> rowsRead;
    for (const E& element : read) {
        // A row is announced as its name, a colon and its state. Cutting at the first colon turns
        // "Project 7: ..." into "Project 7"; a project name that itself had a colon would be cut
        // short.
        if (element.role == QAccessible::Grouping) rowsRead.push_back(element.name.substr(0, element.name.find(':')));
    }
    std::vector<std::string> names;
    for (const auto& repo : repos) names.push_back(repo.name);
    // One comparison covers number, order and duplicates: 500 rows must be read, each once, in the
    // order of the store's list.
    EXPECT_EQ(rowsRead, names);
    const std::string p = sm::Brand::productName();
    // Gives an element's position in the reading order. A missing one gives the list's length,
    // which is larger than any row's position, so the comparison below fails for it as well.
    const auto at = [&](const E& wanted) { return std::find(read.begin(), read.end(), wanted) - read.begin(); };
    const auto firstRow = std::find_if(read.begin(), read.end(), [](const E& e) { return e.role == QAccessible::Grouping; }) - read.begin();
    EXPECT_LT(at({QAccessible::Button, "Open the " + p + " panel \u2014 settings, permissions, and teams"}), firstRow);
    // Two add buttons, the error, the More heading, its three entries and Quit make eight.
    // Counting from the end works because dropdownElements cuts off whatever is read after Quit.
    EXPECT_EQ(std::vector<E>(read.end() - 8, read.end()),
              (std::vector<E>{{QAccessible::Button, "Add a project from a folder on this Mac"},
                              {QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"},
                              {QAccessible::StaticText, "The " + p + " daemon isn\u2019t reachable \u2014 is it running?"},
                              {QAccessible::StaticText, "More"},
                              {QAccessible::Button, "Review a teammate's run \u2014 approve or request changes"},
                              {QAccessible::Button, "Search this project's timeline"},
                              {QAccessible::Button, "Per-repo settings and secret-broker status"},
                              {QAccessible::Button, "Quit " + p}}));

    // The last row is reached by scrolling.
    QScrollArea* scroll = view->scrollArea();
    orvel::orvel_menu_bar::RepoRow* last = view->repoRows().back();
    // With zero margins the area scrolls just far enough to bring the row into view, so the check
    // below passes only if the whole row fits and can be reached.
    scroll->ensureWidgetVisible(last, 0, 0);
    QApplication::processEvents();
    // Mapped into the viewport and not the scrolled content, where the row's position would be the
    // same before and after scrolling.
    const QPoint top = last->mapTo(scroll->viewport(), QPoint(0, 0));
    EXPECT_TRUE(scroll->viewport()->rect().contains(QRect(top, last->size())));
    orvel::test_support::saveWidgetScreenshot(*view, "dropdown-500-projects");
}

TEST_F(RepoListViewTest, ControlQQuitsFromTheMainListOnly) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    ASSERT_FALSE(view->onboardingSheet()->isPresented());
    view->activateWindow();
    // Keyboard focus and window shortcuts need an active window, and activation arrives with later
    // events. Sending the key too early could fail for that reason alone.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    // From the search field too, and a plain Q is only typed.
    auto* field = view->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // A letter typed into the search must not quit, so the count stays at 1 here; with Control
    // held the same key in the same field takes it to 2.
    QTest::keyClick(field, Qt::Key_Q);
    EXPECT_EQ(quits, 1);
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    f.store->overlay.set(Overlay::transferHistory());
    settle();
    // Sent while the transfer history covers the main list. The count staying at 2 shows that the
    // shortcut is off there, just as the Quit button is hidden.
    QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
}

TEST_F(RepoListViewTest, ControlsActOnTheirProjectAndMoreOnTheFirst) {
    auto conflicted = project("b", "Bern", "/home/ada/bern");
    // The second project is the one in conflict, so the test can tell "the first listed project",
    // which the More entries use, from "the one that needs attention".
    conflicted.state = sm::RepoSyncState::conflict(2);
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), conflicted});
    auto view = shownView();
    // Set again once the start has settled: its failed first refresh marks
    // every project offline.
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), conflicted});
    settle();
    ASSERT_FALSE(view->onboardingSheet()->isPresented());

    struct MoreCase {
        std::string title;
        Overlay opened;
    };
    const std::vector<MoreCase> more = {
        {"Reviews", Overlay::reviews("a")},
        {"Search this project", Overlay::search("a")},
        {"Repo settings & trust", Overlay::settings("a")},
    };
    for (const MoreCase& c : more) {
        SCOPED_TRACE(c.title);
        orvel::orvel_menu_bar::ControlRow* row = nullptr;
        // These rows are found by C++ type and visible title. A changed title leaves `row` null,
        // and the assertion below then names the case instead of crashing on the click.
        for (QWidget* child : view->findChildren<QWidget*>()) {
            auto* control = dynamic_cast<orvel::orvel_menu_bar::ControlRow*>(child);
            if (control && control->title().toStdString() == c.title) row = control;
        }
        ASSERT_NE(row, nullptr);
        row->click();
        EXPECT_EQ(*f.store->overlay, c.opened);
        // Closes the panel again so that the next entry is used from the main list, and so that
        // its check can't pass on the overlay left by this one.
        f.store->overlay.set(std::nullopt);
        settle();
    }

    // A row's controls act on its own project.
    orvel::orvel_menu_bar::RepoRow* second = view->repoRows().at(1);
    ASSERT_EQ(second->repo().repoID, "b");
    // The reading table of a live row further down has no control for conflicts; the conflict
    // state published again after the start brings this one.
    QToolButton* resolve = second->button(sm::RepoRowAction::resolveConflicts());
    ASSERT_NE(resolve, nullptr);
    resolve->click();
    EXPECT_EQ(*f.store->overlay, Overlay::resolveConflicts("b"));
    f.store->overlay.set(std::nullopt);
    settle();
    // The row pointer is used again after a panel has opened and closed, so the rows must live
    // through that and not be made anew.
    QToolButton* timeTravel = second->button(sm::RepoRowAction::timeTravel());
    ASSERT_NE(timeTravel, nullptr);
    timeTravel->click();
    EXPECT_EQ(*f.store->overlay, Overlay::timeTravel("b"));
}

// Follows one view through never shown, shown and hidden. The first check matters because the view
// is already built over a syncing project and could start ticking from its constructor.
TEST_F(RepoListViewTest, TickerRunsOnlyWhileShown) {
    auto busy = project("a", "Atlas", "/home/ada/atlas");
    busy.state = sm::RepoSyncState::syncing();
    f.store->repos.set({busy});
    auto view = std::make_unique<RepoListView>(f.store, environment);
    settle();
    EXPECT_FALSE(view->ticker()->isRunning());
    view->show();
    settle();
    // Whether there is anything to tick for depends on the states after the start, which may have
    // marked the syncing project offline. The test therefore compares with period(): running
    // exactly when there is one.
    EXPECT_EQ(view->ticker()->isRunning(), view->ticker()->period().has_value());
    view->hide();
    settle();
    EXPECT_FALSE(view->ticker()->isRunning());
}

// Screenshots of the dropdown's states, each with its accessibility table.
TEST_F(RepoListViewTest, StatesDrawnWithTheirAccessibleElements) {
    const std::string product = sm::Brand::productName();
    struct Case {
        std::string name;
        std::function<void(SyncStore&)> set;
        std::vector<std::string> names;  // accessible names that must be present
    };
    // Each case names only elements that are particular to its state, plus Quit, which must be
    // there in all of them. Their order is left to the next test.
    const std::vector<Case> cases = {
        {"dropdown-empty", [](SyncStore&) {}, {"encrypt-new-drive", "recover-drive", "Quit " + product}},
        {"dropdown-three-projects",
         [](SyncStore& s) {
             s.demoBadge.set(sm::DemoBadge::demo);
             s.repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern"),
                          project("c", "Cairo", "/home/ada/cairo")});
         },
         {"Demo data. No daemon connected; the repositories shown are not live.", "drive-row a plaintext",
          "drive-row c plaintext", "Quit " + product}},
        {"dropdown-worker-down",
         [](SyncStore& s) {
             s.daemonUnreachable.set(true);
             s.lastError.set(std::string("The worker did not answer"));
         },
         {"The worker did not answer", "Quit " + product}},
        {"dropdown-restart-pending",
         [](SyncStore& s) {
             // Installed by the setter and so in place before the view is made, as well as when
             // the setter runs again.
             OrvelMenuBarApp::upgradeRestartPending = [] { return true; };
             s.daemonUnreachable.set(true);
             s.lastError.set(std::string("The worker did not answer"));
         },
         {product + ": " + sm::DaemonConnectionNotice::restartToFinishUpdatePresentation().accessibilityLabel,
          "Quit " + product}},
        {"dropdown-restore-running",
         [](SyncStore& s) {
             s.repos.set({project("a", "Atlas", "/home/ada/atlas")});
             s.restorePhase.set(sm::RestorePhase::running(sm::RestoreIntent{}, "10:42"));
         },
         {"Restoring files", "Quit " + product}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A store for each case, so no project, badge or error carries over from the case before.
        StoreFixture fixture;
        // Set before the view exists so that it opens over the case's projects; otherwise the
        // empty list would raise the onboarding sheet over them.
        c.set(*fixture.store);
        fixture.settle();
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        for (int i = 0; i < 3; ++i) {
            fixture.settle();
            QApplication::processEvents();
        }
        // The store's start, set off by show(), has by now replaced errors and project states with
        // its own, so the case is put back over it.
        c.set(*fixture.store);
        for (int i = 0; i < 3; ++i) {
            fixture.settle();
            QApplication::processEvents();
        }
        std::vector<std::string> names;
        for (const auto& element : orvel::test_support::accessibleElements(*view)) names.push_back(element.name);
        for (const std::string& wanted : c.names) {
            EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
        }
        orvel::test_support::saveWidgetScreenshot(*view, c.name);
        // TearDown runs only after the last case, so without this the restore case, which follows
        // the restart one, would be drawn with the restart notice.
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
    }
}

// The exact reading order of each screenshot's state.
TEST_F(RepoListViewTest, EachStateReadsAsItsAccessibleTable) {
    using E = orvel::test_support::AccessibleElement;
    using Elements = std::vector<E>;
    const std::string p = sm::Brand::productName();
    // Joins the parts in the order given, so each table below reads like the dropdown from top to
    // bottom and a shared part is written once.
    const auto join = [](std::initializer_list<Elements> parts) {
        Elements all;
        for (const Elements& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Elements search = {{QAccessible::EditableText, "Search the drive, historical deletion records, and the timeline"}};
    const Elements quick = {
        {QAccessible::Button, "Transfer history \u2014 completed uploads and downloads"},
        {QAccessible::Button, "Sync now \u2014 converge every project"},
        {QAccessible::Button, "Timeline \u2014 inspect file history, or restore the whole project to an earlier point"},
        {QAccessible::Button, "Open the " + p + " drive folder in Finder"},
        {QAccessible::Button, "Reconnect " + p + " \u2014 refresh this Mac's sign-in and drive credential"},
        {QAccessible::Button, "Free up local space \u2014 drive files stay in " + p + " and re-download when opened"},
        {QAccessible::Button, "Open the " + p + " panel \u2014 settings, permissions, and teams"},
    };
    // No case has to switch this on: the store's start finds no worker, so the notice is expected
    // in every table but the one with a pending restart, which has its own notice in the same
    // place.
    const Elements daemonDown = {
        {QAccessible::StaticText, "Background sync is not running. The drive may be stale until it restarts."},
        {QAccessible::Button, "Restart background sync now"}};
    const Elements emptyState = {
        {QAccessible::StaticText, "No projects yet \u2014 add one to start versioning it automatically."},
        {QAccessible::StaticText, "encrypt-new-drive"},
        {QAccessible::StaticText, "recover-drive"},
        {QAccessible::Button, "Add a project from a folder on this Mac"},
        {QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"}};
    // Six elements for a live project: the group with its full state, then name, short state and
    // the three controls. Another state would read differently, which is why the projects must be
    // set live again after the start.
    const auto row = [](const std::string& name) {
        return Elements{{QAccessible::Grouping, name + ": In sync. Up to date with all machines."},
                        {QAccessible::StaticText, name},
                        {QAccessible::StaticText, "Live"},
                        {QAccessible::Button, "Sync " + name + " now"},
                        {QAccessible::Button, "Open time-travel for " + name},
                        {QAccessible::Button, "Reveal " + name + " in Finder"}};
    };
    const Elements compactAdd = {{QAccessible::Button, "Add a project from a folder on this Mac"},
                                 {QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"}};
    const Elements more = {{QAccessible::StaticText, "More"},
                           {QAccessible::Button, "Review a teammate's run \u2014 approve or request changes"},
                           {QAccessible::Button, "Search this project's timeline"},
                           {QAccessible::Button, "Per-repo settings and secret-broker status"}};
    const Elements quit = {{QAccessible::Button, "Quit " + p}};
    const auto header = [&](const std::string& label) { return Elements{{QAccessible::StaticText, label}}; };
    const auto error = [](const std::string& text) { return Elements{{QAccessible::StaticText, text}}; };
    const std::string unreachable = "The " + p + " daemon isn\u2019t reachable \u2014 is it running?";
    const std::string inSync = p + " sync: In sync. Up to date with all machines.";
    // The header speaks for the whole dropdown and a row for its project. With projects listed and
    // no worker the header is expected as offline while rows set live again read "In sync"; with
    // no projects it is expected as in sync even then.
    const std::string offline =
        p + " sync: Offline. Showing last known state; the daemon or coordinator is unreachable.";

    struct Case {
        std::string name;
        std::function<void(SyncStore&)> set;
        Elements table;
    };
    // The parts keep one order: header, demonstration notice, search, quick actions, drive rows,
    // worker or restart notice, projects or empty state, restore progress, error, More, Quit. A
    // state leaves parts out but never moves them. The restart case is the shortest, since it
    // drops the empty state and the error as well.
    const std::vector<Case> cases = {
        {"empty", [](SyncStore&) {},
         join({header(inSync), search, quick, daemonDown, emptyState, error(unreachable), quit})},
        {"three demonstration projects",
         [](SyncStore& s) {
             s.demoBadge.set(sm::DemoBadge::demo);
             s.repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern"),
                          project("c", "Cairo", "/home/ada/cairo")});
         },
         join({header(offline),
               {{QAccessible::StaticText, "Demo data. No daemon connected; the repositories shown are not live."}},
               search, quick,
               {{QAccessible::StaticText, "drive-row a plaintext"},
                {QAccessible::StaticText, "drive-row b plaintext"},
                {QAccessible::StaticText, "drive-row c plaintext"}},
               daemonDown, row("Atlas"), row("Bern"), row("Cairo"), compactAdd, error(unreachable), more, quit})},
        {"worker down", [](SyncStore& s) { s.lastError.set(std::string("The worker did not answer")); },
         join({header(inSync), search, quick, daemonDown, emptyState, error("The worker did not answer"), quit})},
        {"restart pending",
         [](SyncStore&) { OrvelMenuBarApp::upgradeRestartPending = [] { return true; }; },
         join({header(p + ": Restart your Mac to finish updating. Quillbank was updated. Sync is paused until you "
                          "restart, and your files are safe."),
               search, quick,
               {{QAccessible::StaticText, "Restart your Mac to finish updating. Quillbank was updated. Sync is "
                                          "paused until you restart, and your files are safe."}},
               quit})},
        {"restore running",
         [](SyncStore& s) {
             s.repos.set({project("a", "Atlas", "/home/ada/atlas")});
             s.restorePhase.set(sm::RestorePhase::running(sm::RestoreIntent{}, "10:42"));
         },
         join({header(offline), search, quick, {{QAccessible::StaticText, "drive-row a plaintext"}}, daemonDown,
               row("Atlas"), compactAdd, {{QAccessible::StaticText, "Restoring files"}}, error(unreachable), more,
               quit})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture fixture;
        // The first setting decides whether the list is empty when the view opens, and with it
        // whether the sheet is raised; the second, below, brings back what the start has
        // overwritten.
        c.set(*fixture.store);
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        // The start fails (no worker): every project is marked offline and
        // the failure becomes the last error; the case is set again over it.
        settleBoth(fixture);
        c.set(*fixture.store);
        settleBoth(fixture);
        // Whole tables are compared, so an extra element fails as surely as a missing one. The cut
        // at Quit leaves out the sheet that an empty list raises over the dropdown.
        EXPECT_EQ(dropdownElements(*view), c.table);
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
    }
}

// A panel that grows once its load arrives, after the dropdown was drawn,
// gets the height it needs; past the screen's height it scrolls; when it
// shrinks again the dropdown follows.
TEST_F(RepoListViewTest, PanelsGetTheHeightTheyNeedWithinTheScreen) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    f.store->overlay.set(Overlay::reviews("a"));
    settle();
    // The height while the reviews are still loading. It is the measure for both later checks: the
    // loaded list must make the dropdown taller, and going back to pending must give exactly this
    // value again.
    const int pendingHeight = view->height();
    QScrollArea* scroll = view->scrollArea();
    const auto reviews = [](int count) {
        std::vector<sm::ReviewSummary> list;
        for (int i = 0; i < count; ++i) {
            list.push_back(sm::ReviewSummary{"r" + std::to_string(i), "", "Review " + std::to_string(i), "open", false});
        }
        // Puts the dropdown straight into the loaded state, as if the reviews had arrived, so
        // nothing has to be scripted for a worker.
        return sm::DesktopSurfaceReducer::ReviewsRender::list(list);
    };

    f.store->reviewsRender.set(reviews(12));
    settle();
    EXPECT_GT(view->height(), pendingHeight);
    EXPECT_LE(view->height(), screenHeight);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "twelve reviews fit on the screen";
    // A hidden scroll bar alone could mean that the content is cut off. The viewport being at
    // least as tall as the content's size hint shows that all twelve reviews have room.
    EXPECT_GE(scroll->viewport()->height(), scroll->widget()->sizeHint().height());
    orvel::test_support::saveWidgetScreenshot(*view, "dropdown-reviews-loaded");

    f.store->reviewsRender.set(reviews(80));
    settle();
    EXPECT_LE(view->height(), screenHeight);
    // Together with the check above this holds the height in a narrow band: for a screen of 900 it
    // must lie between 860 less twice the inset, and 900. A panel that stayed small and scrolled
    // early would pass the upper limit but not this one.
    EXPECT_GE(view->height(), screenHeight - 2 * RepoListView::inset - 40) << "the panel takes the screen's height";
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_FALSE(shown(*view, "header"));
    EXPECT_FALSE(view->quitButton()->isVisibleTo(view.get()));

    f.store->reviewsRender.set(sm::DesktopSurfaceReducer::ReviewsRender::pending());
    settle();
    // Equality and not just "smaller": a dropdown that kept part of the extra height would leave
    // an empty strip under the short panel.
    EXPECT_EQ(view->height(), pendingHeight);

    // A panel made elsewhere, taller than the screen, scrolls too.
    environment.timelineScrubber = [](auto, std::string, QWidget* parent) {
        QWidget* tall = stand(parent, "tall timeline");
        // A minimum height, which the layout can't squeeze, of more than three times the screen's
        // 900, so scrolling is the only way to fit it.
        tall->setMinimumHeight(3000);
        return tall;
    };
    // A second view over the same store, so that the factory just replaced is in its environment
    // from the start.
    auto other = shownView();
    f.store->overlay.set(Overlay::timeTravel("a"));
    settle();
    EXPECT_EQ(other->overlayPanel()->objectName().toStdString(), "tall timeline");
    EXPECT_LE(other->height(), screenHeight);
    EXPECT_TRUE(other->scrollArea()->verticalScrollBar()->isVisible());
}

// The onboarding sheet covers the dropdown: a short dropdown grows to the
// height the sheet needs, within the screen.
TEST_F(RepoListViewTest, OnboardingSheetGetsTheHeightItNeeds) {
    // The sheet takes its own pair of factories, apart from the ones that fill the empty state, so
    // their names differ and both can be told apart in one view.
    environment.onboarding.encryptNewDrive = [](auto, QWidget* parent) { return stand(parent, "sheet-encrypt"); };
    environment.onboarding.recoverDrive = [](auto, QWidget* parent) { return stand(parent, "sheet-recover"); };
    struct Case {
        std::string name;
        int screen;
    };
    // One screen with room to spare and one of just 300, so both the growing and the limit are
    // tried.
    for (const Case& c : std::vector<Case>{{"dropdown-onboarding-sheet", 900}, {"dropdown-onboarding-small-screen", 300}}) {
        SCOPED_TRACE(c.name);
        screenHeight = c.screen;
        StoreFixture fixture;
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        settleBoth(fixture);
        orvel::orvel_menu_bar::OnboardingSheet* sheet = view->onboardingSheet();
        ASSERT_TRUE(sheet->isPresented()) << "an empty list raises the sheet";
        // Text wraps, so the height the sheet needs depends on the width; it is asked for at the
        // dropdown's own width.
        const int needed = sheet->heightForWidth(RepoListView::dropdownWidth);
        EXPECT_EQ(sheet->geometry(), view->rect());
        EXPECT_LE(view->height(), c.screen);
        // With the limit above this fixes the small case: if the sheet needs more than 300, the
        // height must be at least 300 and at most 300. On the large screen it must be at least
        // what the sheet needs.
        EXPECT_GE(view->height(), std::min(needed, c.screen));
        orvel::test_support::saveWidgetScreenshot(*view, c.name);
    }
}

// A panel of another part that this build does not make (or that its
// factory declines) still leads back to the main list.
TEST_F(RepoListViewTest, PanelsTheBuildDoesNotMakeLeadBack) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    const std::vector<Overlay> overlays = {Overlay::timeTravel("a"), Overlay::encryptDrive("/home/ada/atlas", "a"),
                                           Overlay::addThisMac("a"), Overlay::recoverDriveKey("/home/ada/atlas")};
    // Two ways for a panel to be unavailable: here the factories are installed but return null,
    // while in `absent` below they were never set. The dropdown has to check for both, since
    // calling an empty std::function throws.
    RepoListViewEnvironment declining = environment;
    // Takes any arguments, so this form fits all four factories whatever they are passed. The
    // return type is written out because a bare nullptr wouldn't be deduced as a widget pointer.
    declining.timelineScrubber = [](auto...) -> QWidget* { return nullptr; };
    declining.encryptDrive = [](auto...) -> QWidget* { return nullptr; };
    declining.addThisMac = [](auto...) -> QWidget* { return nullptr; };
    declining.recoverDriveKey = [](auto...) -> QWidget* { return nullptr; };
    RepoListViewEnvironment absent;
    absent.quit = environment.quit;
    absent.availableHeight = environment.availableHeight;
    for (const RepoListViewEnvironment& made : {declining, absent}) {
        auto view = std::make_unique<RepoListView>(f.store, made);
        view->show();
        settle();
        for (const Overlay& overlay : overlays) {
            // The environment tells which of the two runs this is: its factory is set in the
            // declining one and empty in the absent one.
            SCOPED_TRACE(std::to_string(overlay.value.index()) + (made.timelineScrubber ? " declined" : " absent"));
            f.store->overlay.set(overlay);
            settle();
            // The panel is itself the header with the back button, and the next check shows that
            // nothing else is read, so the user is never left in an overlay without a way out.
            auto* header = dynamic_cast<orvel::orvel_menu_bar::OverlayHeader*>(view->overlayPanel());
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(namedElements(*header),
                      (std::vector<orvel::test_support::AccessibleElement>{{QAccessible::Button, "Back to repo list"}}));
            EXPECT_FALSE(shown(*view, "header"));
            QTest::mouseClick(header->backButton(), Qt::LeftButton);
            settle();
            // The button has to clear the store's overlay and not merely hide the panel; otherwise
            // the next published change could bring it back.
            EXPECT_EQ(*f.store->overlay, std::nullopt);
            EXPECT_TRUE(view->mainList()->isVisibleTo(view.get()));
            EXPECT_TRUE(view->quitButton()->isVisibleTo(view.get()));
        }
    }
    f.store->overlay.set(Overlay::timeTravel("a"));
    auto view = std::make_unique<RepoListView>(f.store, absent);
    view->show();
    settle();
    orvel::test_support::saveWidgetScreenshot(*view, "dropdown-overlay-not-in-this-build");
}

// While the add-this-Mac panel shows, it follows the project list: a project
// gone from it shows the notice instead of the flow, and back again.
TEST_F(RepoListViewTest, AddThisMacPanelFollowsTheProjectList) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    auto view = shownView();
    f.store->overlay.set(Overlay::addThisMac("a"));
    settle();
    ASSERT_NE(view->overlayPanel(), nullptr);
    EXPECT_EQ(view->overlayPanel()->objectName().toStdString(), "add-mac a");
    // Kept to be compared by address after the next change. The flow may hold what the user has
    // done so far, so the panel must not be made anew each time the list is published.
    QWidget* flow = view->overlayPanel();

    // Another project's change keeps the flow as it is.
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern 2", "/home/ada/bern")});
    settle();
    EXPECT_EQ(view->overlayPanel(), flow);

    f.store->repos.set({project("b", "Bern", "/home/ada/bern")});
    settle();
    const auto* gone = qobject_cast<QLabel*>(view->overlayPanel());
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->text().toStdString(), "This Drive is no longer managed.");

    f.store->repos.set({project("b", "Bern", "/home/ada/bern"), project("a", "Atlas", "/home/ada/atlas")});
    settle();
    ASSERT_NE(view->overlayPanel(), nullptr);
    // Checked by name and not against `flow`, because the notice took that panel's place in
    // between and the old pointer must not be relied on.
    EXPECT_EQ(view->overlayPanel()->objectName().toStdString(), "add-mac a");
}

// Rows that move or arrive are read, and reached with Tab, in the order
// shown; Tab goes through the list top to bottom and ends at Quit.
TEST_F(RepoListViewTest, MovedAndNewRowsAreReadAndReachedInTheirOrder) {
    const auto listed = [](std::initializer_list<const char*> names) {
        std::vector<sm::RepoStatus> repos;
        // The id is the name's first letter and the path is "/p/" plus the name, so "Dune" gives D
        // and "/p/Dune". Names in one list must start with different letters, or two projects
        // would share an id.
        for (const char* name : names) repos.push_back(project(std::string(1, name[0]), name, std::string("/p/") + name));
        return repos;
    };
    f.store->repos.set(listed({"Atlas", "Bern", "Cairo"}));
    auto view = shownView();
    ASSERT_FALSE(view->onboardingSheet()->isPresented());
    // Dune arrives at the top, Cairo moves from third to second, Atlas from first to third and
    // Bern from second to last. Both new and kept rows therefore have to be put in place, in the
    // layout as well as in the tab chain.
    f.store->repos.set(listed({"Dune", "Cairo", "Atlas", "Bern"}));
    settle();

    std::vector<std::string> rowsRead;
    std::vector<std::string> drivesRead;
    for (const auto& element : namedElements(*view)) {
        if (element.role == QAccessible::Grouping) rowsRead.push_back(element.name.substr(0, element.name.find(':')));
        if (element.name.starts_with("drive-row ")) drivesRead.push_back(element.name);
    }
    EXPECT_EQ(rowsRead, (std::vector<std::string>{"Dune", "Cairo", "Atlas", "Bern"}));
    EXPECT_EQ(drivesRead, (std::vector<std::string>{"drive-row D plaintext", "drive-row C plaintext",
                                                    "drive-row A plaintext", "drive-row B plaintext"}));

    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* field = view->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->setFocus(Qt::TabFocusReason);
    std::vector<std::string> reached;
    // The bound ends the loop if Tab goes round without meeting Quit, for instance inside a sheet.
    // "Quit" is then missing from the list and the comparison fails instead of the test hanging.
    for (int i = 0; i < 60 && QApplication::focusWidget(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const std::string name = QApplication::focusWidget()->accessibleName().toStdString();
        // Keeps one control per project, the "Sync Dune now" kind, and leaves out the quick action
        // for all projects, whose name also starts with "Sync ".
        if (name.starts_with("Sync ") && name.ends_with(" now") && name != "Sync now \u2014 converge every project") {
            reached.push_back(name);
        }
        // A short mark for the worker notice's button, to show that Tab reaches it once and before
        // the rows.
        if (name == "Restart background sync now") reached.push_back("Fix");
        if (QApplication::focusWidget() == view->quitButton()) {
            reached.push_back("Quit");
            break;
        }
    }
    EXPECT_EQ(reached, (std::vector<std::string>{"Fix", "Sync Dune now", "Sync Cairo now", "Sync Atlas now",
                                                 "Sync Bern now", "Quit"}));
}

// The product name comes from the bundle: an "&" in it is shown as written
// on Quit and marks no shortcut.
TEST_F(RepoListViewTest, QuitShowsAnAmpersandOfTheProductNameAsWritten) {
    // The drive line's text keeps the name it was first built with: built
    // here under the usual name, and no sheet is raised over the list.
    (void)sm::OnboardingChecklist::finderDriveUnavailableMessage();
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    // The replaced bundle is in force for as long as this object lives, so it is made before the
    // view and has to stay until the last check, which asks for the product name again.
    const orvel::platform::bundle::ScopedMainBundle bundle{
        orvel::platform::bundle::BundleInfo(orvel::platform::json::Json{{"CFBundleDisplayName", "R&D Sync"}})};
    auto view = shownView();
    // In a button's text Qt takes a single "&" as the mark of a shortcut letter and draws "&&" as
    // one. Unescaped, "R&D Sync" would appear as "RD Sync" and claim Alt+D.
    EXPECT_EQ(view->quitButton()->text().toStdString(), "Quit R&&D Sync");
    EXPECT_TRUE(QKeySequence::mnemonic(view->quitButton()->text()).isEmpty());
    // The accessible name keeps the single "&", since a screen reader reads it as it stands and
    // doubled signs would be heard as two.
    EXPECT_EQ(dropdownElements(*view).back(),
              (orvel::test_support::AccessibleElement{QAccessible::Button, "Quit R&D Sync"}));
}

// Rows 1, 4 and 5 of the action table, through their controls.
TEST_F(RepoListViewTest, RowAndQuickActionControlsRunTheirActions) {
    int reconnects = 0;
    // Like the other callbacks it is set before shownView(), which hands the environment to the
    // view.
    environment.reconnect = [&reconnects] { ++reconnects; };
    environment.quickActions.bundle = orvel::platform::bundle::BundleInfo(
        orvel::platform::json::Json{{"ORVEL_API_BASE_URL", "https://api.example.com"}});
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    auto view = shownView();
    // Brings both projects back to live after the store's failed start, before their row controls
    // are used.
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    settle();
    orvel::orvel_menu_bar::RepoRow* second = view->repoRows().at(1);

    // The reply has to be in place before the click, because the pull runs as soon as the tasks
    // settle.
    f.scripted->script("sync.pull", sm::RepoSyncState::live());
    QToolButton* sync = second->button(sm::RepoRowAction::syncNow());
    ASSERT_NE(sync, nullptr);
    QTest::mouseClick(sync, Qt::LeftButton);
    settle();
    const auto pulls = f.scripted->calls("sync.pull");
    ASSERT_EQ(pulls.size(), 1u);
    // The second row is clicked so that an action tied to the first project, as the entries under
    // More are, would be caught here.
    EXPECT_EQ(pulls[0].arguments["repoID"], "b");

    QToolButton* reveal = second->button(sm::RepoRowAction::revealInFinder());
    ASSERT_NE(reveal, nullptr);
    QTest::mouseClick(reveal, Qt::LeftButton);
    ASSERT_EQ(f.desktop->revealed().size(), 1u);
    EXPECT_EQ(f.desktop->revealed().back(), (std::vector<std::filesystem::path>{"/home/ada/bern"}));

    auto* quickActions = view->findChild<QWidget*>(QStringLiteral("reconnect"));
    // Casting a null pointer gives null, so the assertion after it covers both a missing widget
    // and one of another type.
    auto* reconnect = qobject_cast<QToolButton*>(quickActions);
    ASSERT_NE(reconnect, nullptr);
    ASSERT_TRUE(reconnect->isEnabled());
    QTest::mouseClick(reconnect, Qt::LeftButton);
    EXPECT_EQ(reconnects, 1);
}

// The restore section: the progress row only while running, the banner for
// an outcome, nothing while idle or confirming.
TEST_F(RepoListViewTest, RestoreSectionFollowsThePhase) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    sm::RestoreSuccess success;
    success.repoID = "a";
    success.restored = "s1";
    success.timeLabel = "10:42";
    struct Case {
        const char* name;
        sm::RestorePhase phase;
        bool section;
        bool progress;
    };
    const std::vector<Case> cases = {
        {"idle", sm::RestorePhase::idle(), false, false},
        {"confirming", sm::RestorePhase::confirming(sm::RestoreIntent{}, "10:42"), false, false},
        {"running", sm::RestorePhase::running(sm::RestoreIntent{}, "10:42"), true, true},
        {"succeeded", sm::RestorePhase::succeeded(success), true, false},
        {"not synced", sm::RestorePhase::notSynced("Restored on this Mac, but it hasn't synced yet."), true, false},
        {"failed", sm::RestorePhase::failed("disk full"), true, false},
    };
    // A single view goes through the phases in this order, so the step from running to succeeded
    // also checks that the progress row disappears while the section stays.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.store->restorePhase.set(c.phase);
        settle();
        EXPECT_EQ(shown(*view, "restore"), c.section);
        // The divider is a widget of its own and must follow the section; left visible in the idle
        // phase it would draw a line with nothing under it.
        EXPECT_EQ(shown(*view, "restore-divider"), c.section);
        EXPECT_EQ(shown(*view, "restoring"), c.progress);
    }
}

// The drive-key panel's close stops a coasting timeline before it returns
// to the main list.
TEST(RepoListViewRecoverDriveKey, CloseStopsTheTimelineMomentumThenClosesThePanel) {
    orvel::test_support::offscreenApplication();
    orvel::test_support::TimelineStoreFixture fixture;
    fixture.list({orvel::test_support::listedRepo("r1", false)});
    fixture.open("r1", orvel::test_support::milestonePage("m", 101));
    fixture.store->scrubTimeline(0.5);
    fixture.store->startTimelineMomentum(3.0);
    // Makes sure that the timeline really coasts. Otherwise the check that it has stopped, further
    // down, would hold without the close having done anything.
    ASSERT_EQ((*fixture.store->timelineMotion)->phase, sm::TimelineScrubMotion::Phase::coasting);
    fixture.store->overlay.set(Overlay::recoverDriveKey("/Volumes/x"));
    std::function<void()> close;
    RepoListViewEnvironment environment;
    environment.recoverDriveKey = [&close](auto, std::string path, std::function<void()> onClose, QWidget* parent) {
        close = std::move(onClose);
        return stand(parent, "recover-key " + path);
    };
    RepoListView view(fixture.store, environment);
    // The overlay was set before the view was made, so the constructor already builds the panel
    // and hands over the callback; nothing needs to settle first.
    ASSERT_TRUE(close);
    std::optional<sm::TimelineScrubMotion::Phase> phaseWhenClosed;
    // Records the phase at the very moment the overlay is cleared. Looking only after close()
    // would show that both things happened but not that the momentum stopped first. The
    // subscription is kept in a variable so that it lasts through the call.
    const auto closing = fixture.store->overlay.subscribe([&](const std::optional<Overlay>& overlay) {
        if (!overlay) phaseWhenClosed = (*fixture.store->timelineMotion)->phase;
    });
    close();
    EXPECT_EQ(*fixture.store->overlay, std::nullopt);
    // Empty if the overlay was never cleared, and reading the value below would then be undefined.
    ASSERT_TRUE(phaseWhenClosed.has_value());
    EXPECT_NE(*phaseWhenClosed, sm::TimelineScrubMotion::Phase::coasting);
    // The task is checked besides the phase, since one left running could still move the timeline
    // after the panel has gone.
    EXPECT_EQ(fixture.store->timelineMomentumTask, nullptr);
}

// While the onboarding sheet covers the dropdown, Escape is the sheet's
// button wherever the keyboard is: on a control of the sheet, on the
// dropdown itself, or nowhere after the control that had it was deleted
// (the dropdown takes it back, into the sheet).
TEST_F(RepoListViewTest, EscapeIsTheSheetsButtonWhereverTheKeyboardIs) {
    // Becomes null by itself when the button is deleted, by a case below or along with its view,
    // so it never points to a dead widget. Each new view's factory call fills it again.
    QPointer<QPushButton> sheetControl;
    environment.onboarding.encryptNewDrive = [&sheetControl](auto, QWidget* parent) {
        sheetControl = new QPushButton(QStringLiteral("sheet-encrypt"), parent);
        return sheetControl.data();
    };
    struct Case {
        const char* name;
        std::function<void(RepoListView&)> placeKeyboard;
    };
    const Case cases[] = {
        {"a control of the sheet", [&](RepoListView&) { sheetControl->setFocus(Qt::TabFocusReason); }},
        {"the dropdown itself", [](RepoListView& view) { view.setFocus(Qt::OtherFocusReason); }},
        {"a deleted control of the sheet",
         [&](RepoListView&) {
             sheetControl->setFocus(Qt::TabFocusReason);
             // Deletes the button while it has the focus, which leaves the keyboard with no
             // widget. The rest of the sheet stays up, and deleting a child also takes it out of
             // its parent.
             delete sheetControl.data();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture fixture;
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        settleBoth(fixture);
        ASSERT_TRUE(view->onboardingSheet()->isPresented()) << "an empty list raises the sheet";
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        ASSERT_NE(sheetControl, nullptr);
        c.placeKeyboard(*view);
        // Gives the dropdown the turn it needs to take the keyboard back after the deletion; the
        // assertion below would otherwise find no focused widget.
        settleBoth(fixture);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        // Sent to whichever widget has the focus at that point, as a real key press would be, and
        // not to the sheet directly, which would hide a focus left in the wrong place.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        settleBoth(fixture);
        // Both sides are checked: the store's flag, which would raise the sheet again if it stayed
        // set, and the sheet itself.
        EXPECT_FALSE(*fixture.store->showOnboarding);
        EXPECT_FALSE(view->onboardingSheet()->isPresented());
    }
}

}  // namespace repo_list_view_tests
