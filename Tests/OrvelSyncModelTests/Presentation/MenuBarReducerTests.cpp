/*
 * Checks how the statuses of several repos are folded into one state for the menu bar.
 * MenuBarReducer::aggregate keeps the most pressing state and a count per state, from which the
 * summary line is built. MenuBarIconReducer::state weighs the same list against three flags and
 * yields idle, attention or a transfer with its progress, and that result supplies the
 * accessibility label. The remaining tests build states and progress by hand, to reach roundings
 * and fractions directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"

namespace orvel::sync_model::menu_bar_reducer_tests {
namespace {

// Two of these already exceed the signed 64-bit range, so a plain integer sum over repos would
// overflow.
constexpr std::int64_t maxCount = std::numeric_limits<std::int64_t>::max();

// One id fills the first two fields and the end of the path, and both trailing flags stay false,
// so cases differ only in state and activity. The id is used three times and therefore must not be
// moved from.
RepoStatus repo(std::string id, RepoSyncState state, std::optional<SyncActivity> activity = std::nullopt) {
    return RepoStatus{id, id, "/p/" + id, std::move(state), std::move(activity), false, false};
}

// Neither count is checked here, so cases can pass an absent, negative or oversized value straight
// to the reducer.
SyncActivity transfer(SyncDirection direction, std::optional<std::int64_t> files,
                      std::optional<std::int64_t> filesDone) {
    SyncActivity activity;
    activity.direction = direction;
    activity.files = files;
    activity.filesDone = filesDone;
    return activity;
}

// Only the past event has a direction; the activity's own is left unset. A reducer that looked at
// the event would take this finished work for a running transfer.
SyncActivity idleWithLastEvent() {
    SyncActivity activity;
    activity.lastEvent = SyncActivityEvent{SyncDirection::up, 3, 10, UnixTime{5}};
    return activity;
}

TEST(MenuBarAggregate, FoldsProjects) {
    struct Case {
        std::string name;
        std::vector<RepoStatus> repos;
        RepoSyncState representative;
        // std::less<> allows lookups by string-like keys without building a std::string. The
        // comparator is part of the map's type, so it has to match the type of the aggregate's
        // counts for the comparison below to compile.
        std::map<std::string, std::int64_t, std::less<>> counts;
        std::string summary;
    };
    // The summary lists states from most to least pressing: conflict, offline, local, behind,
    // syncing, live. The representative is the first one present in that order. On a tie the
    // earlier repo wins with its whole payload: behind(3, "studio") stays although a later repo is
    // behind by 9. With no repos the state is live, but the text says "no repos".
    const std::vector<Case> cases = {
        {"none", {}, RepoSyncState::live(), {}, "no repos"},
        {"four states",
         {repo("a", RepoSyncState::live()), repo("b", RepoSyncState::syncing()),
          repo("c", RepoSyncState::behind(3, "studio")), repo("d", RepoSyncState::offline())},
         RepoSyncState::offline(),
         {{"live", 1}, {"syncing", 1}, {"behind", 1}, {"offline", 1}},
         "1 offline, 1 behind, 1 syncing, 1 live"},
        {"ties keep the first",
         {repo("a", RepoSyncState::conflict(2)), repo("b", RepoSyncState::conflict(7))},
         RepoSyncState::conflict(2),
         {{"conflict", 2}},
         "2 conflict"},
        {"two behind keep the first one's count and machine",
         {repo("a", RepoSyncState::behind(3, "studio")), repo("b", RepoSyncState::behind(9, "laptop"))},
         RepoSyncState::behind(3, "studio"),
         {{"behind", 2}},
         "2 behind"},
        {"a worse state after two behind",
         {repo("a", RepoSyncState::behind(1, "m1")), repo("b", RepoSyncState::behind(9, "m2")),
          repo("c", RepoSyncState::localOnly())},
         RepoSyncState::localOnly(),
         {{"behind", 2}, {"local", 1}},
         "1 queued locally, 2 behind"},
        {"every row in its order",
         {repo("a", RepoSyncState::live()), repo("b", RepoSyncState::localOnly()), repo("c", RepoSyncState::syncing()),
          repo("d", RepoSyncState::conflict(1)), repo("e", RepoSyncState::behind(2, "x")),
          repo("f", RepoSyncState::offline())},
         RepoSyncState::conflict(1),
         {{"live", 1}, {"local", 1}, {"syncing", 1}, {"conflict", 1}, {"behind", 1}, {"offline", 1}},
         "1 conflict, 1 offline, 1 queued locally, 1 behind, 1 syncing, 1 live"},
    };
    for (const auto& c : cases) {
        const MenuBarAggregate aggregate = MenuBarReducer::aggregate(c.repos);
        EXPECT_EQ(aggregate.representative, c.representative) << c.name;
        EXPECT_EQ(aggregate.counts, c.counts) << c.name;
        // The total counts repos, not distinct states, so two conflicts give one map entry and a
        // total of 2.
        EXPECT_EQ(aggregate.total, static_cast<std::int64_t>(c.repos.size())) << c.name;
        EXPECT_EQ(aggregate.summaryLine(), c.summary) << c.name;
        EXPECT_EQ(aggregate.presentation(), c.representative.presentation()) << c.name;
    }
}

TEST(MenuBarAggregate, SummaryIgnoresUnknownKeysAndEmptyCounts) {
    // The summary takes only the keys it knows and skips those with a zero count. The total of 6
    // plays no part in the text.
    const MenuBarAggregate aggregate{RepoSyncState::live(), {{"weird", 4}, {"live", 0}, {"syncing", 2}}, 6};
    EXPECT_EQ(aggregate.summaryLine(), "2 syncing");
    // With no usable key left the text falls back to "no repos", even though the total is 4. The
    // outer parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((MenuBarAggregate{RepoSyncState::live(), {{"weird", 4}}, 4}).summaryLine(), "no repos");
}

TEST(MenuBarIconReducer, StateTable) {
    struct Case {
        std::string name;
        std::vector<RepoStatus> repos;
        // The table's values are positional, so they must keep this order, which is also the order
        // in which state() receives them.
        bool unreachable, authExpired, pendingRestart;
        MenuBarIconState expected;
        std::string label;
    };
    const auto live = RepoSyncState::live();
    // Attention comes first. An unreachable service outranks an expired sign-in and a conflict,
    // and a pending restart changes its message but does nothing while the service is reachable.
    // An expired sign-in or a conflict hides a running transfer. Shares are summed over repos,
    // with each done count capped at its own total: 5 of 10 and 12 of 10 give 15 / 20 = 0.75,
    // where the uncapped sum would give 0.85. One transfer with a missing or zero total, or a
    // missing or negative done count, makes the combined progress indeterminate. Idle activities
    // are left out and do not have that effect.
    const std::vector<Case> cases = {
        {"nothing", {}, false, false, false, MenuBarIconState::idle(), "Synced. Nothing is transferring."},
        {"unreachable and expired",
         {repo("a", RepoSyncState::conflict(1))},
         true,
         true,
         false,
         MenuBarIconState::attention("sync is not running"),
         "Needs attention: sync is not running."},
        {"unreachable, expired and restart pending",
         {},
         true,
         true,
         true,
         MenuBarIconState::attention("restart your Mac to finish updating"),
         "Restart your Mac to finish updating. Quillbank was updated. Sync is paused until you restart, and your "
         "files are safe."},
        {"restart pending alone", {repo("a", live)}, false, false, true, MenuBarIconState::idle(),
         "Synced. Nothing is transferring."},
        {"sign-in expired",
         {repo("a", live, transfer(SyncDirection::up, 1, 0))},
         false,
         true,
         false,
         MenuBarIconState::attention("sign-in expired"),
         "Needs attention: sign-in expired."},
        {"conflict beats a transfer",
         {repo("a", live, transfer(SyncDirection::up, 10, 5)), repo("b", RepoSyncState::conflict(3))},
         false,
         false,
         false,
         MenuBarIconState::attention("conflict needs resolution"),
         "Needs attention: conflict needs resolution."},
        {"up and down sum their files",
         {repo("a", live, transfer(SyncDirection::up, 10, 5)), repo("b", live, transfer(SyncDirection::down, 10, 12))},
         false,
         false,
         false,
         MenuBarIconState::transfer(SyncDirection::up, MenuBarTransferProgress::determinate(0.75)),
         "Sending changes, 75 percent of files done."},
        {"no file count",
         {repo("a", live, transfer(SyncDirection::down, std::nullopt, 2))},
         false,
         false,
         false,
         MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::indeterminate()),
         "Receiving changes now."},
        {"zero files",
         {repo("a", live, transfer(SyncDirection::down, 4, 1)), repo("b", live, transfer(SyncDirection::down, 0, 0))},
         false,
         false,
         false,
         MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::indeterminate()),
         "Receiving changes now."},
        {"negative done",
         {repo("a", live, transfer(SyncDirection::up, 4, -1))},
         false,
         false,
         false,
         MenuBarIconState::transfer(SyncDirection::up, MenuBarTransferProgress::indeterminate()),
         "Sending changes now."},
        {"done absent",
         {repo("a", live, transfer(SyncDirection::up, 4, std::nullopt))},
         false,
         false,
         false,
         MenuBarIconState::transfer(SyncDirection::up, MenuBarTransferProgress::indeterminate()),
         "Sending changes now."},
        {"idle activities are not transfers",
         {repo("a", live, idleWithLastEvent()), repo("b", live, SyncActivity{})},
         false,
         false,
         false,
         MenuBarIconState::idle(),
         "Synced. Nothing is transferring."},
        {"only an idle activity beside a transfer is skipped",
         {repo("a", live, idleWithLastEvent()), repo("b", live, transfer(SyncDirection::down, 3, 0))},
         false,
         false,
         false,
         MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::determinate(0.0)),
         "Receiving changes, 0 percent of files done."},
    };
    for (const auto& c : cases) {
        const MenuBarIconState state = MenuBarIconReducer::state(c.repos, c.unreachable, c.authExpired, c.pendingRestart);
        EXPECT_EQ(state, c.expected) << c.name;
        EXPECT_EQ(state.accessibilityLabel(), c.label) << c.name;
    }
}

TEST(MenuBarIconState, PercentRoundsHalvesAwayFromZero) {
    struct Case {
        double fraction;
        std::string label;
    };
    // 0.005 is exactly half a percent and must round up to 1; rounding halves to even would give
    // 0. The neighbour 0.004 is 0.4 percent and stays at 0.
    const std::vector<Case> cases = {
        {0.005, "Receiving changes, 1 percent of files done."},
        {2.0 / 3.0, "Receiving changes, 67 percent of files done."},
        {0.0, "Receiving changes, 0 percent of files done."},
        {1.0, "Receiving changes, 100 percent of files done."},
        {0.004, "Receiving changes, 0 percent of files done."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::determinate(c.fraction))
                      .accessibilityLabel(),
                  c.label)
            << c.fraction;
    }
}

TEST(MenuBarIconState, ShareOutsideItsRangeStillSpeaks) {
    // A hand-built share outside 0...1 reads at the nearest end instead of an
    // undefined conversion.
    EXPECT_EQ(MenuBarIconState::transfer(SyncDirection::up, MenuBarTransferProgress::determinate(1e300))
                  .accessibilityLabel(),
              "Sending changes, 100 percent of files done.");
    // NaN has no nearest end, and every ordered comparison with it is false, so a plain clamp can
    // let it through. It must read as 0 percent.
    EXPECT_EQ(MenuBarIconState::transfer(SyncDirection::up,
                                         MenuBarTransferProgress::determinate(std::numeric_limits<double>::quiet_NaN()))
                  .accessibilityLabel(),
              "Sending changes, 0 percent of files done.");
}

TEST(MenuBarIconReducer, HugeWorkerCountsNeitherOverflowNorSkewTheShare) {
    const auto live = RepoSyncState::live();
    struct Case {
        std::string name;
        std::vector<RepoStatus> repos;
        double fraction;
    };
    // Capping an overflowing total at the maximum would also be wrong. In the first case it gives
    // maxCount / maxCount = 1.0 instead of 0.5. In the last, four halves make the total overflow
    // at the third repo while the done count, two halves, still fits, so a capped total would
    // again put the share near 1.
    const std::vector<Case> cases = {
        {"two maximal totals",
         {repo("a", live, transfer(SyncDirection::up, maxCount, maxCount)),
          repo("b", live, transfer(SyncDirection::up, maxCount, 0))},
         0.5},
        {"done above a maximal total is capped",
         {repo("a", live, transfer(SyncDirection::down, maxCount, maxCount)),
          repo("b", live, transfer(SyncDirection::down, maxCount, maxCount)),
          repo("c", live, transfer(SyncDirection::down, maxCount, maxCount))},
         1.0},
        {"done overflows only after total",
         {repo("a", live, transfer(SyncDirection::down, maxCount / 2, 0)),
          repo("b", live, transfer(SyncDirection::down, maxCount / 2, maxCount / 2)),
          repo("c", live, transfer(SyncDirection::down, maxCount / 2, maxCount / 2)),
          repo("d", live, transfer(SyncDirection::down, maxCount / 2, 0))},
         0.5},
    };
    for (const auto& c : cases) {
        const MenuBarIconState state = MenuBarIconReducer::state(c.repos, false, false, false);
        // The case is asserted before progress() is read, and the fraction before it is
        // dereferenced. A failed assertion ends the test, so later rows do not run.
        ASSERT_EQ(state.stateCase(), MenuBarIconState::Case::transfer) << c.name;
        ASSERT_TRUE(state.progress().fraction().has_value()) << c.name;
        // Compared with a small tolerance, since counts this large cannot all be held exactly in a
        // double.
        EXPECT_DOUBLE_EQ(*state.progress().fraction(), c.fraction) << c.name;
    }
}

TEST(MenuBarTransferProgress, Equality) {
    EXPECT_EQ(MenuBarTransferProgress::determinate(0.5), MenuBarTransferProgress::determinate(0.5));
    EXPECT_NE(MenuBarTransferProgress::determinate(0.5), MenuBarTransferProgress::determinate(0.25));
    // Nothing done yet is a known share and is spoken as 0 percent; an unknown share has no number
    // at all. The two must stay distinct.
    EXPECT_NE(MenuBarTransferProgress::determinate(0.0), MenuBarTransferProgress::indeterminate());
    EXPECT_EQ(MenuBarTransferProgress::indeterminate(), MenuBarTransferProgress::indeterminate());
    // The reason text takes part in equality, so a change of reason alone counts as a new state.
    EXPECT_NE(MenuBarIconState::attention("a"), MenuBarIconState::attention("b"));
}

}  // namespace
}  // namespace orvel::sync_model::menu_bar_reducer_tests
