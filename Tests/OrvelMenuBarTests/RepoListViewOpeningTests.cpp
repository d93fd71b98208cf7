// The dropdown's opening with many projects: the rows in view are made
// first, the others once the dropdown has painted, and in the end every
// project has its row, in the projects' order, each one accessible element.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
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

// The named elements of `view` in reading order.
std::vector<orvel::test_support::AccessibleElement> readingOrder(QWidget& view) {
    std::vector<orvel::test_support::AccessibleElement> named;
    for (auto& element : orvel::test_support::accessibleElements(view)) {
        if (!element.name.empty()) named.push_back(std::move(element));
    }
    return named;
}

// The accessible names of the controls Tab reaches from the search field,
// up to Quit (bounded, for a sheet that keeps Tab inside it).
std::vector<std::string> tabOrder(RepoListView& view) {
    view.activateWindow();
    if (!QTest::qWaitForWindowActive(&view)) return {"window not active"};
    auto* field = view.findChild<QLineEdit*>();
    if (field == nullptr) return {"no search field"};
    field->setFocus(Qt::TabFocusReason);
    std::vector<std::string> reached;
    for (int i = 0; i < 400 && QApplication::focusWidget(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
        reached.push_back(element ? element->text(QAccessible::Name).toStdString() : std::string());
        if (QApplication::focusWidget() == view.quitButton()) break;
    }
    return reached;
}

// Whatever the store publishes between the first paint and the making of
// the other rows, once every row is made the dropdown reads, and Tab goes
// through it, exactly as one that made every row at once; the rows made
// before the paint whose projects are still listed are kept.
TEST_F(RepoListViewOpening, OnceEveryRowIsMadeTheDropdownIsTheOneMadeAtOnce) {
    struct Case {
        const char* name;
        std::function<std::vector<sm::RepoStatus>(std::vector<sm::RepoStatus>)> change;
    };
    const Case cases[] = {
        {"nothing published", [](auto repos) { return repos; }},
        {"a row in view renamed",
         [](auto repos) {
             repos[0].name = "Project 0, renamed";
             return repos;
         }},
        {"the list shrinks to rows in view", [](auto repos) { return decltype(repos)(repos.begin(), repos.begin() + 3); }},
        {"the list reversed",
         [](auto repos) {
             std::reverse(repos.begin(), repos.end());
             return repos;
         }},
        {"waiting projects gone and new ones near the top",
         [](auto repos) {
             repos.erase(repos.begin() + 20, repos.begin() + 40);
             const auto added = projects(100, 2);
             repos.insert(repos.begin() + 1, added.begin(), added.end());
             return repos;
         }},
        {"the list emptied", [](auto) { return std::vector<sm::RepoStatus>{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture fixture;
        fixture.store->repos.set(projects(0, 60));
        RepoListViewEnvironment lazyEnvironment;
        lazyEnvironment.availableHeight = [] { return 300; };
        RepoListView lazy(fixture.store, lazyEnvironment);
        lazy.show();
        for (int round = 0; round < 3; ++round) QApplication::processEvents();
        const std::vector<RepoRow*> early = lazy.repoRows();
        ASSERT_LT(early.size(), 60u) << "rows wait for the turn after the paint";
        std::map<std::string, RepoRow*> earlyByID;
        for (RepoRow* row : early) earlyByID[row->repo().repoID] = row;

        fixture.store->repos.set(c.change(*fixture.store->repos));
        for (int round = 0; round < 3; ++round) {
            fixture.settle();
            QApplication::processEvents();
        }
        const std::vector<sm::RepoStatus>& listed = *fixture.store->repos;
        ASSERT_EQ(rowIDs(lazy), ids(listed));
        for (RepoRow* row : lazy.repoRows()) {
            const auto& repo = *std::find_if(listed.begin(), listed.end(),
                                             [&](const auto& r) { return r.repoID == row->repo().repoID; });
            EXPECT_EQ(row->repo(), repo);
            const auto found = earlyByID.find(repo.repoID);
            if (found != earlyByID.end()) {
                EXPECT_EQ(row, found->second) << "kept: " << repo.repoID;
            }
        }

        RepoListViewEnvironment wholeEnvironment;
        wholeEnvironment.availableHeight = [] { return 100000; };
        RepoListView whole(fixture.store, wholeEnvironment);
        whole.show();
        for (int round = 0; round < 3; ++round) {
            fixture.settle();
            QApplication::processEvents();
        }
        ASSERT_EQ(rowIDs(whole), ids(*fixture.store->repos));
        EXPECT_EQ(readingOrder(lazy), readingOrder(whole));
        EXPECT_EQ(tabOrder(lazy), tabOrder(whole));
        fixture.store->stopLiveUpdates();
    }
}

}  // namespace repo_list_view_opening_tests
