// The controls of the rows and of the list: reveal hands on only a safe
// absolute path, each row's controls act on its own project and More on the
// first, and the row and quick-action controls run their actions.

#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/ControlRow.hpp"
#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBarTests/RepoListView/RepoListViewTesting.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace repo_list_view_tests {

TEST_F(RepoListViewTest, RevealHandsOnOnlyAnAbsolutePathWithoutDotComponents) {
    struct Case {
        std::string localPath;
        bool revealed;
    };
    // A closing slash is no dot component, so "/home/ada/atlas/" passes while "/home/ada/./" does
    // not. The last path holds a NUL; its length is given as 14 (9 for "/home/ada", 1 for the NUL,
    // 4 for "/etc") because a plain literal would end at the NUL and become the acceptable
    // "/home/ada".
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
        // The project keeps its id and changes only its path. The row is looked up after settling,
        // so that the click meets the row drawn for this path.
        f.store->repos.set({project("a", "Atlas", c.localPath)});
        settle();
        // The desktop's record grows over the whole loop, so each case counts only what its own
        // click added: one entry or none.
        const auto before = f.desktop->revealed().size();
        ASSERT_EQ(view->repoRows().size(), 1u);
        // Through the row's own button.
        QToolButton* reveal = view->repoRows()[0]->button(sm::RepoRowAction::revealInFinder());
        // The button is expected for refused paths as well; the table tests what a click leads to,
        // not whether the control is there.
        ASSERT_NE(reveal, nullptr);
        QTest::mouseClick(reveal, Qt::LeftButton);
        ASSERT_EQ(f.desktop->revealed().size() - before, c.revealed ? 1u : 0u);
        if (c.revealed) {
            // Each reveal is recorded as a list of paths. It must hold this one path as given,
            // closing slash included, since filesystem paths with and without it compare unequal.
            EXPECT_EQ(f.desktop->revealed().back(), (std::vector<std::filesystem::path>{c.localPath}));
        }
    }
    // A project gone since its row was drawn is left alone.
    const auto before = f.desktop->revealed().size();
    // Called directly because no row exists for this id, as when a click arrives after its project
    // has left the list.
    view->revealProject("gone");
    view->encryptProject("gone");
    EXPECT_EQ(f.desktop->revealed().size(), before);
    EXPECT_EQ(*f.store->overlay, std::nullopt);
}

TEST_F(RepoListViewTest, ControlsActOnTheirProjectAndMoreOnTheFirst) {
    auto conflicted = project("b", "Bern", "/home/ada/bern");
    // The second project is in conflict, the state in which its row is asked for the resolve
    // button further down.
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
    // Each overlay carries "a" although "b" is listed too and is the one in conflict: More goes by
    // position, not by state.
    const std::vector<MoreCase> more = {
        {"Reviews", Overlay::reviews("a")},
        {"Search this project", Overlay::search("a")},
        {"Repo settings & trust", Overlay::settings("a")},
    };
    for (const MoreCase& c : more) {
        SCOPED_TRACE(c.title);
        orvel::orvel_menu_bar::ControlRow* row = nullptr;
        // The rows are told apart by title among all descendants of the view. Without a match the
        // pointer stays null and the assertion below stops the test before the click.
        for (QWidget* child : view->findChildren<QWidget*>()) {
            auto* control = dynamic_cast<orvel::orvel_menu_bar::ControlRow*>(child);
            if (control && control->title().toStdString() == c.title) row = control;
        }
        ASSERT_NE(row, nullptr);
        row->click();
        EXPECT_EQ(*f.store->overlay, c.opened);
        // Closed again before the next case, so that no case can pass on an overlay its
        // predecessor left open.
        f.store->overlay.set(std::nullopt);
        settle();
    }

    // A row's controls act on its own project.
    orvel::orvel_menu_bar::RepoRow* second = view->repoRows().at(1);
    // Confirms that list order is row order; otherwise the checks on "b" below would prove nothing
    // about the row's own project.
    ASSERT_EQ(second->repo().repoID, "b");
    QToolButton* resolve = second->button(sm::RepoRowAction::resolveConflicts());
    ASSERT_NE(resolve, nullptr);
    resolve->click();
    EXPECT_EQ(*f.store->overlay, Overlay::resolveConflicts("b"));
    // The same row pointer is used after this settle, so the test relies on the row widget living
    // through an overlay's opening and closing.
    f.store->overlay.set(std::nullopt);
    settle();
    QToolButton* timeTravel = second->button(sm::RepoRowAction::timeTravel());
    ASSERT_NE(timeTravel, nullptr);
    timeTravel->click();
    EXPECT_EQ(*f.store->overlay, Overlay::timeTravel("b"));
}

// Rows 1, 4 and 5 of the action table, through their controls.
TEST_F(RepoListViewTest, RowAndQuickActionControlsRunTheirActions) {
    int reconnects = 0;
    // The environment is filled in before the view is made. The counter is captured by reference
    // and declared ahead of the view, so it outlives it.
    environment.reconnect = [&reconnects] { ++reconnects; };
    environment.quickActions.bundle = orvel::platform::bundle::BundleInfo(
        orvel::platform::json::Json{{"ORVEL_API_BASE_URL", "https://api.example.com"}});
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    auto view = shownView();
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    settle();
    // Taken only after the list was set again and settled, so the pointer belongs to the rows now
    // on show.
    orvel::orvel_menu_bar::RepoRow* second = view->repoRows().at(1);

    // The answer has to be scripted before the click, because the click is what makes the call.
    f.scripted->script("sync.pull", sm::RepoSyncState::live());
    QToolButton* sync = second->button(sm::RepoRowAction::syncNow());
    ASSERT_NE(sync, nullptr);
    QTest::mouseClick(sync, Qt::LeftButton);
    settle();
    const auto pulls = f.scripted->calls("sync.pull");
    ASSERT_EQ(pulls.size(), 1u);
    // The call count alone would not show which row acted; the argument ties the pull to the
    // second project.
    EXPECT_EQ(pulls[0].arguments["repoID"], "b");

    QToolButton* reveal = second->button(sm::RepoRowAction::revealInFinder());
    ASSERT_NE(reveal, nullptr);
    QTest::mouseClick(reveal, Qt::LeftButton);
    ASSERT_EQ(f.desktop->revealed().size(), 1u);
    EXPECT_EQ(f.desktop->revealed().back(), (std::vector<std::filesystem::path>{"/home/ada/bern"}));

    auto* quickActions = view->findChild<QWidget*>(QStringLiteral("reconnect"));
    auto* reconnect = qobject_cast<QToolButton*>(quickActions);
    // Null both when nothing has this object name and when the widget found is no tool button, so
    // one assertion covers the two.
    ASSERT_NE(reconnect, nullptr);
    // A disabled button ignores mouse clicks, so this separates a control that is switched off
    // from one whose action does not run.
    ASSERT_TRUE(reconnect->isEnabled());
    QTest::mouseClick(reconnect, Qt::LeftButton);
    EXPECT_EQ(reconnects, 1);
}

}  // namespace repo_list_view_tests
