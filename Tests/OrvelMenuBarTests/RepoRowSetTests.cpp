// The project rows of a list kept across status snapshots: a row is made only
// for a new project, given a new value only when its project changed, and
// dropped when its project is gone; the order follows the snapshot.
#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoRowSet.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace repo_row_set_tests {

using orvel::orvel_menu_bar::RepoRow;
using orvel::orvel_menu_bar::RepoRowSet;
using orvel::sync_model::RepoStatus;
using orvel::sync_model::RepoSyncState;
using orvel::sync_model::UnixTime;

constexpr UnixTime snapshotTime{1'000'000.0};

// A project by identifier; `behind` sets it one commit behind.
RepoStatus projectFor(const std::string& id, bool behind = false) {
    RepoStatus repo;
    repo.repoID = id;
    repo.name = "name of " + id;
    repo.localPath = "/home/ada/" + id;
    repo.state = behind ? RepoSyncState::behind(1, "Studio Mac") : RepoSyncState::live();
    return repo;
}

// The list the rows belong to, and what happened to them.
struct Holder {
    QWidget widget;
    RepoRowSet set;
    std::vector<std::string> dropped;

    RepoRowSet::Update apply(const std::vector<RepoStatus>& repos) {
        return set.apply(
            repos, snapshotTime,
            [this](const RepoStatus& repo) { return new RepoRow(repo, {}, {}, {}, {}, snapshotTime, &widget); },
            [this](RepoRow& row) { dropped.push_back(row.repo().repoID); });
    }
    // The rows the widget still holds (a row has no meta-object of its own
    // to find it by).
    std::size_t rowsHeld() const {
        std::size_t held = 0;
        for (QObject* child : widget.children()) held += dynamic_cast<RepoRow*>(child) != nullptr ? 1 : 0;
        return held;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> shown;
        for (const RepoRow* row : set.rows()) shown.push_back(row->repo().repoID);
        return shown;
    }
};

class RepoRowSetTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// From a first snapshot of three projects, what each next snapshot makes,
// updates, drops and whether the order changed.
TEST_F(RepoRowSetTest, EachSnapshotTouchesOnlyTheRowsItChanges) {
    const std::vector<RepoStatus> first{projectFor("a"), projectFor("b"), projectFor("c")};
    struct Case {
        const char* name;
        std::vector<RepoStatus> next;
        int made;
        int updated;
        std::vector<std::string> dropped;
        bool reordered;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {"the same again", first, 0, 0, {}, false, {"a", "b", "c"}},
        {"one project changes", {projectFor("a"), projectFor("b", true), projectFor("c")}, 0, 1, {}, false,
         {"a", "b", "c"}},
        {"another order", {projectFor("c"), projectFor("a"), projectFor("b")}, 0, 0, {}, true, {"c", "a", "b"}},
        {"one added", {projectFor("a"), projectFor("b"), projectFor("c"), projectFor("d")}, 1, 0, {}, true,
         {"a", "b", "c", "d"}},
        {"one gone", {projectFor("a"), projectFor("c")}, 0, 0, {"b"}, true, {"a", "c"}},
        {"all gone", {}, 0, 0, {"a", "b", "c"}, true, {}},
        {"named twice", {projectFor("a"), projectFor("b"), projectFor("a", true), projectFor("c")}, 1, 0, {}, true,
         {"a", "b", "a", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Holder holder;
        holder.apply(first);
        const std::vector<RepoRow*> before = holder.set.rows();
        const std::vector<std::string> idsBefore = holder.ids();
        const RepoRowSet::Update update = holder.apply(c.next);
        EXPECT_EQ(update.made, c.made);
        EXPECT_EQ(update.updated, c.updated);
        EXPECT_EQ(update.removed, static_cast<int>(c.dropped.size()));
        EXPECT_EQ(holder.dropped, c.dropped);
        EXPECT_EQ(update.reordered, c.reordered);
        EXPECT_EQ(holder.ids(), c.ids);
        // Every project shown before is shown by the same row, with the
        // snapshot's value.
        const std::vector<RepoRow*> after = holder.set.rows();
        for (std::size_t i = 0; i < c.next.size(); ++i) EXPECT_EQ(after[i]->repo(), c.next[i]);
        for (std::size_t i = 0; i < before.size(); ++i) {
            const std::string& id = idsBefore[i];
            const bool gone = std::find(c.dropped.begin(), c.dropped.end(), id) != c.dropped.end();
            if (!gone) {
                EXPECT_EQ(holder.set.find(id), before[i]) << id;
            }
        }
        EXPECT_EQ(holder.rowsHeld(), c.next.size()) << "dropped rows are deleted";
    }
}

// A project named twice keeps both its rows from one snapshot to the next,
// each given its own value.
TEST_F(RepoRowSetTest, AProjectNamedTwiceKeepsBothRows) {
    Holder holder;
    holder.apply({projectFor("a"), projectFor("a", true)});
    const std::vector<RepoRow*> rows = holder.set.rows();
    const RepoRowSet::Update update = holder.apply({projectFor("a", true), projectFor("a")});
    EXPECT_EQ(update.made, 0);
    EXPECT_EQ(update.updated, 2);
    EXPECT_FALSE(update.reordered);
    EXPECT_EQ(holder.set.rows(), rows);
    EXPECT_EQ(rows[0]->repo(), projectFor("a", true));
    EXPECT_EQ(rows[1]->repo(), projectFor("a"));
}

}  // namespace repo_row_set_tests
