// What the dropdown reads in each of its states, element by element, with
// a screenshot of each, and the order rows that move or arrive are read and
// reached with Tab.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBarTests/RepoListView/RepoListViewTesting.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace repo_list_view_tests {

// Screenshots of the dropdown's states, each with its accessibility table.
TEST_F(RepoListViewTest, StatesDrawnWithTheirAccessibleElements) {
    // This test asks only that certain names are present and saves the pictures. The exact order
    // is left to the next test.
    const std::string product = sm::Brand::productName();
    struct Case {
        std::string name;
        // Run twice for each case, before and after the view is shown, so it must set whole values
        // and not add to what is there.
        std::function<void(SyncStore&)> set;
        std::vector<std::string> names;  // accessible names that must be present
    };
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
             // The restart notice needs both the hook's answer and an unreachable worker, so the
             // case sets the two together.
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
        // A store of its own for each case, so that projects, errors or a restore phase from one
        // case cannot turn up in the next. The environment is shared.
        StoreFixture fixture;
        c.set(*fixture.store);
        fixture.settle();
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        // Settling the store and running Qt's events take turns, because either can leave work for
        // the other. Three rounds are run before the case is set again.
        for (int i = 0; i < 3; ++i) {
            fixture.settle();
            QApplication::processEvents();
        }
        // Showing the view starts the store, and a start without a worker changes the projects'
        // states and the last error. Setting the case again puts its own values back before the
        // picture is taken.
        c.set(*fixture.store);
        for (int i = 0; i < 3; ++i) {
            fixture.settle();
            QApplication::processEvents();
        }
        std::vector<std::string> names;
        for (const auto& element : orvel::test_support::accessibleElements(*view)) names.push_back(element.name);
        for (const std::string& wanted : c.names) {
            // The wanted name is printed on failure, as the iterator comparison alone would not
            // say which one is missing.
            EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
        }
        orvel::test_support::saveWidgetScreenshot(*view, c.name);
        // The hook is static and would carry over into the next case. The checks in this loop do
        // not leave it early, so the line is reached even after a failure.
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
    }
}

// The exact reading order of each screenshot's state.
TEST_F(RepoListViewTest, EachStateReadsAsItsAccessibleTable) {
    using E = orvel::test_support::AccessibleElement;
    using Elements = std::vector<E>;
    // Names are built from the brand instead of written out, so the tables hold for whatever
    // product name the build has.
    const std::string p = sm::Brand::productName();
    // Puts the sections one after another. Each table below can then be read as the dropdown from
    // top to bottom, and a section that does not show is simply left out.
    const auto join = [](std::initializer_list<Elements> parts) {
        Elements all;
        for (const Elements& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Elements search = {{QAccessible::EditableText, "Search the drive, historical deletion records, and the timeline"}};
    // These buttons and the search field before them are read in each of the states below,
    // whatever the connection or the projects.
    const Elements quick = {
        {QAccessible::Button, "Transfer history \u2014 completed uploads and downloads"},
        {QAccessible::Button, "Sync now \u2014 converge every project"},
        {QAccessible::Button, "Timeline \u2014 inspect file history, or restore the whole project to an earlier point"},
        {QAccessible::Button, "Open the " + p + " drive folder in Finder"},
        {QAccessible::Button, "Reconnect " + p + " \u2014 refresh this Mac's sign-in and drive credential"},
        {QAccessible::Button, "Free up local space \u2014 drive files stay in " + p + " and re-download when opened"},
        {QAccessible::Button, "Open the " + p + " panel \u2014 settings, permissions, and teams"},
    };
    // Part of each table except the restart one, since no worker answers in these tests even when
    // a case does not say so itself.
    const Elements daemonDown = {
        {QAccessible::StaticText, "Background sync is not running. The drive may be stale until it restarts."},
        {QAccessible::Button, "Restart background sync now"}};
    const Elements emptyState = {
        {QAccessible::StaticText, "No projects yet \u2014 add one to start versioning it automatically."},
        {QAccessible::StaticText, "encrypt-new-drive"},
        {QAccessible::StaticText, "recover-drive"},
        {QAccessible::Button, "Add a project from a folder on this Mac"},
        {QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"}};
    // A project row reads as a group followed by its parts. row("Atlas") begins with "Atlas: In
    // sync. Up to date with all machines." and ends with "Reveal Atlas in Finder".
    const auto row = [](const std::string& name) {
        return Elements{{QAccessible::Grouping, name + ": In sync. Up to date with all machines."},
                        {QAccessible::StaticText, name},
                        {QAccessible::StaticText, "Live"},
                        {QAccessible::Button, "Sync " + name + " now"},
                        {QAccessible::Button, "Open time-travel for " + name},
                        {QAccessible::Button, "Reveal " + name + " in Finder"}};
    };
    // The same two names as at the end of the empty state: the compact form looks different but
    // reads alike. A table has one or the other, or neither while a restart is pending.
    const Elements compactAdd = {{QAccessible::Button, "Add a project from a folder on this Mac"},
                                 {QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"}};
    // Appears only in the tables that have projects.
    const Elements more = {{QAccessible::StaticText, "More"},
                           {QAccessible::Button, "Review a teammate's run \u2014 approve or request changes"},
                           {QAccessible::Button, "Search this project's timeline"},
                           {QAccessible::Button, "Per-repo settings and secret-broker status"}};
    const Elements quit = {{QAccessible::Button, "Quit " + p}};
    const auto header = [&](const std::string& label) { return Elements{{QAccessible::StaticText, label}}; };
    const auto error = [](const std::string& text) { return Elements{{QAccessible::StaticText, text}}; };
    // The error left by the failed start, expected wherever a case sets no error of its own. The
    // apostrophe is the typographic one, so a plain ' would not match.
    const std::string unreachable = "The " + p + " daemon isn\u2019t reachable \u2014 is it running?";
    // The header's label depends on there being projects: with an empty list it stays in sync
    // although no worker answers, and with projects listed it says offline.
    const std::string inSync = p + " sync: In sync. Up to date with all machines.";
    const std::string offline =
        p + " sync: Offline. Showing last known state; the daemon or coordinator is unreachable.";

    struct Case {
        std::string name;
        std::function<void(SyncStore&)> set;
        // Compared as a whole, so an element that is extra, missing or out of place fails the
        // case.
        Elements table;
    };
    // The restart case is the shortest table: its notice stands in for the daemon-down row, the
    // empty state and the error, and only the search, the quick buttons and Quit remain around it.
    const std::vector<Case> cases = {
        {"empty", [](SyncStore&) {},
         join({header(inSync), search, quick, daemonDown, emptyState, error(unreachable), quit})},
        {"three demonstration projects",
         [](SyncStore& s) {
             // The demonstration notice is read directly after the header. The drive rows come
             // before the daemon-down row and the project rows after it.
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
             // A running restore is read as a single element, between the add controls and the
             // error.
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
        c.set(*fixture.store);
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        // The start fails (no worker): every project is marked offline and
        // the failure becomes the last error; the case is set again over it.
        settleBoth(fixture);
        // With three projects, the failed start has marked them offline and this puts the in-sync
        // values back. That is why the table has rows that read "In sync" under a header that says
        // offline. The empty case changes nothing here and keeps the error from the start.
        c.set(*fixture.store);
        settleBoth(fixture);
        EXPECT_EQ(dropdownElements(*view), c.table);
        // The next case expects the daemon-down row, and a hook left in place would turn that into
        // the restart notice.
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
    }
}

// Rows that move or arrive are read, and reached with Tab, in the order
// shown; Tab goes through the list top to bottom and ends at Quit.
TEST_F(RepoListViewTest, MovedAndNewRowsAreReadAndReachedInTheirOrder) {
    // Makes each project from its name alone: "Atlas" gets the id "A" and the path "/p/Atlas". The
    // names need different first letters, because rows are kept by project id.
    const auto listed = [](std::initializer_list<const char*> names) {
        std::vector<sm::RepoStatus> repos;
        for (const char* name : names) repos.push_back(project(std::string(1, name[0]), name, std::string("/p/") + name));
        return repos;
    };
    f.store->repos.set(listed({"Atlas", "Bern", "Cairo"}));
    auto view = shownView();
    // A sheet over the list would take over the reading and the Tab key, and the checks below
    // would then say nothing about the rows.
    ASSERT_FALSE(view->onboardingSheet()->isPresented());
    // One change covers both kinds: Dune is new and goes to the front, while Cairo moves ahead of
    // Atlas and Bern, whose rows already exist.
    f.store->repos.set(listed({"Dune", "Cairo", "Atlas", "Bern"}));
    settle();

    std::vector<std::string> rowsRead;
    std::vector<std::string> drivesRead;
    for (const auto& element : namedElements(*view)) {
        // Project rows are the elements with the grouping role, and the part before the colon is
        // the name: "Dune: In sync." and so on gives "Dune".
        if (element.role == QAccessible::Grouping) rowsRead.push_back(element.name.substr(0, element.name.find(':')));
        if (element.name.starts_with("drive-row ")) drivesRead.push_back(element.name);
    }
    // The project rows and the drive rows are separate lists of widgets, so each has to be put in
    // the new order on its own.
    EXPECT_EQ(rowsRead, (std::vector<std::string>{"Dune", "Cairo", "Atlas", "Bern"}));
    EXPECT_EQ(drivesRead, (std::vector<std::string>{"drive-row D plaintext", "drive-row C plaintext",
                                                    "drive-row A plaintext", "drive-row B plaintext"}));

    // Qt reports a focus widget only in an active window, and the walk below depends on it.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* field = view->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // The search field stands above all the rows, so the walk from here passes each of them on its
    // way down to Quit.
    field->setFocus(Qt::TabFocusReason);
    std::vector<std::string> reached;
    // The bound ends the walk if Tab goes round without meeting Quit. "Quit" is then missing from
    // the result and the comparison fails instead of the test hanging.
    for (int i = 0; i < 60 && QApplication::focusWidget(); ++i) {
        // The key goes to whichever widget has the focus, so this follows the order a user gets,
        // including anything a widget does with Tab itself.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const std::string name = QApplication::focusWidget()->accessibleName().toStdString();
        // Each project row has one button named like "Sync Dune now", so a row adds one entry. The
        // row's other buttons are passed over, and so is the button that syncs every project.
        if (name.starts_with("Sync ") && name.ends_with(" now") && name != "Sync now \u2014 converge every project") {
            reached.push_back(name);
        }
        // "Fix" is just this test's short word for the daemon-down row's button. It proves that
        // the row is reached before the projects.
        if (name == "Restart background sync now") reached.push_back("Fix");
        if (QApplication::focusWidget() == view->quitButton()) {
            reached.push_back("Quit");
            break;
        }
    }
    // An exact list, so a row that is skipped, visited twice or still at its old place in the Tab
    // chain fails.
    EXPECT_EQ(reached, (std::vector<std::string>{"Fix", "Sync Dune now", "Sync Cairo now", "Sync Atlas now",
                                                 "Sync Bern now", "Quit"}));
}

}  // namespace repo_list_view_tests
