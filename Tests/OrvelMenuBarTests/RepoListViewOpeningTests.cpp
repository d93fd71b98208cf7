// The dropdown's opening with many projects: the rows in view are made
// first, the others once the dropdown has painted, and in the end every
// project has its row, in the projects' order, each one accessible element.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelSyncModel/RepoStatus.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace repo_list_view_opening_tests {

using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::RepoListViewEnvironment;
using orvel::orvel_menu_bar::RepoRow;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

std::vector<sm::RepoStatus> projects(int first, int count) {
    std::vector<sm::RepoStatus> repos;
    for (int i = first; i < first + count; ++i) {
        const std::string id = "p" + std::to_string(i);
        repos.push_back(sm::RepoStatus{id, "Project " + std::to_string(i), "/home/ada/" + id, sm::RepoSyncState::live(),
                                       std::nullopt, false, false});
    }
    return repos;
}

std::vector<std::string> rowIDs(const RepoListView& view) {
    std::vector<std::string> ids;
    for (const RepoRow* row : view.repoRows()) ids.push_back(row->repo().repoID);
    return ids;
}

std::vector<std::string> ids(const std::vector<sm::RepoStatus>& repos) {
    std::vector<std::string> result;
    for (const auto& repo : repos) result.push_back(repo.repoID);
    return result;
}

class RepoListViewOpening : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }

    StoreFixture f;
};

TEST_F(RepoListViewOpening, RowsInViewComeFirstAndTheOthersOnceTheDropdownHasPainted) {
    const auto repos = projects(0, 500);
    f.store->repos.set(repos);
    RepoListViewEnvironment environment;
    environment.availableHeight = [] { return 700; };
    RepoListView view(f.store, environment);

    // Made at once: the first projects, in order, as many as fill the view.
    const auto first = rowIDs(view);
    ASSERT_GT(first.size(), 0u);
    EXPECT_LT(first.size(), 100u);
    const auto all = ids(repos);
    EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(first.size())));

    // Shown and painted (the store's tasks not yet run): the rows reach past
    // the bottom of the scrolling middle, so nothing in view is missing.
    view.show();
    for (int round = 0; round < 5; ++round) QApplication::processEvents();
    EXPECT_EQ(view.repoRows().size(), first.size()) << "the others wait for a later turn";
    const QWidget* viewport = view.scrollArea()->viewport();
    const RepoRow* last = view.repoRows().back();
    EXPECT_GE(last->mapTo(viewport, QPoint(0, last->height())).y(), viewport->height());

    // The next turns make the others, in order, each row a shown widget that
    // accessibility tools read (its name first, then its state; the store,
    // started by the showing, found no worker, so the projects are offline).
    f.settle();
    QApplication::processEvents();
    EXPECT_EQ(rowIDs(view), ids(repos));
    for (RepoRow* row : view.repoRows()) {
        SCOPED_TRACE(row->repo().repoID);
        ASSERT_TRUE(row->isVisibleTo(&view));
        const auto elements = orvel::test_support::accessibleElements(*row);
        ASSERT_GE(elements.size(), 2u);
        EXPECT_EQ(elements[0], (orvel::test_support::AccessibleElement{QAccessible::StaticText, row->repo().name}));
        EXPECT_EQ(elements[1], (orvel::test_support::AccessibleElement{QAccessible::StaticText,
                                                                        row->repo().state.presentation().text}));
    }

    // Once painted, projects that arrive get their rows at once, and a
    // control of a row keeps the keyboard focus meanwhile.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QToolButton* focused = view.repoRows()[3]->actionButtons().front();
    focused->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(focused->hasFocus());
    auto more = repos;
    const auto added = projects(500, 40);
    more.insert(more.begin() + 1, added.begin(), added.end());
    f.store->repos.set(more);
    f.settle();
    EXPECT_EQ(rowIDs(view), ids(more));
    EXPECT_TRUE(focused->hasFocus());
}

}  // namespace repo_list_view_opening_tests
