// The dropdown's height within the screen: five hundred projects keep Quit
// reachable, a panel that grows or shrinks gets the height it needs and
// scrolls past the screen's, and so does the onboarding sheet.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBarTests/RepoListView/RepoListViewTesting.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace repo_list_view_tests {

TEST_F(RepoListViewTest, FiveHundredProjectsStayWithinTheScreenWithQuitReachable) {
    // Set before the view is shown. Five hundred rows in 700 pixels would leave 1.4 pixels each,
    // so the list cannot fit without scrolling.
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
    // The button's corner is mapped into the view's coordinates, since its own geometry is
    // relative to its parent. The whole button has to lie inside, not just a part that could be
    // clicked.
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
        // A row's spoken name starts with the project's name and a colon, so the part before the
        // first colon is kept. Without a colon, find answers npos and substr keeps the whole name.
        if (element.role == QAccessible::Grouping) rowsRead.push_back(element.name.substr(0, element.name.find(':')));
    }
    std::vector<std::string> names;
    for (const auto& repo : repos) names.push_back(repo.name);
    // Comparing the vectors checks number and order together: a row missing, doubled or out of
    // place fails.
    EXPECT_EQ(rowsRead, names);
    const std::string p = sm::Brand::productName();
    // Answers the element's position, or the size of the list when it is absent. No row can start
    // beyond that size, so an absent element also fails the less-than check below.
    const auto at = [&](const E& wanted) { return std::find(read.begin(), read.end(), wanted) - read.begin(); };
    const auto firstRow = std::find_if(read.begin(), read.end(), [](const E& e) { return e.role == QAccessible::Grouping; }) - read.begin();
    EXPECT_LT(at({QAccessible::Button, "Open the " + p + " panel \u2014 settings, permissions, and teams"}), firstRow);
    // Role and name are both compared, and the slice runs to the very end, so nothing may follow
    // Quit.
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
    // With margins of zero this scrolls just far enough to bring the row in. The events are then
    // processed before its position is read.
    scroll->ensureWidgetVisible(last, 0, 0);
    QApplication::processEvents();
    // Measured against the viewport, the window onto the scrolled content, so containment means
    // that the entire row can be seen.
    const QPoint top = last->mapTo(scroll->viewport(), QPoint(0, 0));
    EXPECT_TRUE(scroll->viewport()->rect().contains(QRect(top, last->size())));
    orvel::test_support::saveWidgetScreenshot(*view, "dropdown-500-projects");
}

// A panel that grows once its load arrives, after the dropdown was drawn,
// gets the height it needs; past the screen's height it scrolls; when it
// shrinks again the dropdown follows.
TEST_F(RepoListViewTest, PanelsGetTheHeightTheyNeedWithinTheScreen) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    f.store->overlay.set(Overlay::reviews("a"));
    settle();
    // Taken while the reviews are still pending. It is the baseline for the growth below and for
    // the return to the same height at the end.
    const int pendingHeight = view->height();
    QScrollArea* scroll = view->scrollArea();
    // Builds a loaded list of the given length, so that only the number of reviews differs between
    // the steps.
    const auto reviews = [](int count) {
        std::vector<sm::ReviewSummary> list;
        for (int i = 0; i < count; ++i) {
            list.push_back(sm::ReviewSummary{"r" + std::to_string(i), "", "Review " + std::to_string(i), "open", false});
        }
        return sm::DesktopSurfaceReducer::ReviewsRender::list(list);
    };

    f.store->reviewsRender.set(reviews(12));
    settle();
    EXPECT_GT(view->height(), pendingHeight);
    EXPECT_LE(view->height(), screenHeight);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "twelve reviews fit on the screen";
    // A hidden scroll bar alone could also mean content cut off, so the viewport must be at least
    // as tall as the content asks to be.
    EXPECT_GE(scroll->viewport()->height(), scroll->widget()->sizeHint().height());
    orvel::test_support::saveWidgetScreenshot(*view, "dropdown-reviews-loaded");

    f.store->reviewsRender.set(reviews(80));
    settle();
    EXPECT_LE(view->height(), screenHeight);
    // Together with the upper bound above, this pins the height close to the screen's: at most the
    // inset at top and bottom and 40 pixels more may be left unused.
    EXPECT_GE(view->height(), screenHeight - 2 * RepoListView::inset - 40) << "the panel takes the screen's height";
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    // While the panel is open it has the dropdown to itself: neither the header nor Quit is shown.
    EXPECT_FALSE(shown(*view, "header"));
    EXPECT_FALSE(view->quitButton()->isVisibleTo(view.get()));

    f.store->reviewsRender.set(sm::DesktopSurfaceReducer::ReviewsRender::pending());
    settle();
    // Equality, not merely a smaller height: none of the growth may remain once the content is
    // short again.
    EXPECT_EQ(view->height(), pendingHeight);

    // A panel made elsewhere, taller than the screen, scrolls too.
    environment.timelineScrubber = [](auto, std::string, QWidget* parent) {
        // At 3000 pixels the minimum height alone exceeds the screen, so the panel cannot be
        // squeezed to fit and has to scroll.
        QWidget* tall = stand(parent, "tall timeline");
        tall->setMinimumHeight(3000);
        return tall;
    };
    // A new view is made because the factory was put into the environment after the first one was
    // built. It shows the same store, whose overlay then moves from the reviews to the timeline.
    auto other = shownView();
    f.store->overlay.set(Overlay::timeTravel("a"));
    settle();
    // The object name shows that the panel on display is the one the factory made.
    EXPECT_EQ(other->overlayPanel()->objectName().toStdString(), "tall timeline");
    EXPECT_LE(other->height(), screenHeight);
    EXPECT_TRUE(other->scrollArea()->verticalScrollBar()->isVisible());
}

// The onboarding sheet covers the dropdown: a short dropdown grows to the
// height the sheet needs, within the screen.
TEST_F(RepoListViewTest, OnboardingSheetGetsTheHeightItNeeds) {
    // Both factories are set before any view is built, and each returns a plain named widget in
    // place of the real drive panels.
    environment.onboarding.encryptNewDrive = [](auto, QWidget* parent) { return stand(parent, "sheet-encrypt"); };
    environment.onboarding.recoverDrive = [](auto, QWidget* parent) { return stand(parent, "sheet-recover"); };
    struct Case {
        std::string name;
        int screen;
    };
    for (const Case& c : std::vector<Case>{{"dropdown-onboarding-sheet", 900}, {"dropdown-onboarding-small-screen", 300}}) {
        SCOPED_TRACE(c.name);
        screenHeight = c.screen;
        // Each case has its own store with no projects set, which is what raises the sheet. The
        // view is declared after the fixture and so is destroyed before it.
        StoreFixture fixture;
        auto view = std::make_unique<RepoListView>(fixture.store, environment);
        view->show();
        settleBoth(fixture);
        orvel::orvel_menu_bar::OnboardingSheet* sheet = view->onboardingSheet();
        ASSERT_TRUE(sheet->isPresented()) << "an empty list raises the sheet";
        // The height a sheet needs can depend on its width, so it is asked for at the width the
        // dropdown has.
        const int needed = sheet->heightForWidth(RepoListView::dropdownWidth);
        EXPECT_EQ(sheet->geometry(), view->rect());
        EXPECT_LE(view->height(), c.screen);
        // For a sheet that needs 500, the 900 screen demands at least 500, while the 300 screen
        // demands at least 300 and, with the limit above, exactly 300.
        EXPECT_GE(view->height(), std::min(needed, c.screen));
        orvel::test_support::saveWidgetScreenshot(*view, c.name);
    }
}

}  // namespace repo_list_view_tests
