/*
 * Pins down how a timeline window behaves when it holds the loaded milestones out of a possibly
 * larger total. The window normalises its input on construction, and the reducers derive new
 * windows from it by scrubbing, stepping or appending a page. A second reducer pairs a window with
 * a bar position and speed for dragging and coasting. A cache keeps a window per project, and an
 * invalidation check compares two status lists to name the projects that went stale. Positions on
 * the bar are measured against the total, while the selection is limited to what is loaded, so the
 * two differ while pages are missing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"

namespace orvel::sync_model::milestone_window_tests {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// The id also determines the label and the timestamp is fixed, so two milestones built from the
// same id are equal by value. The equality tests below depend on that.
TimelineMilestone milestone(const std::string& id) {
    TimelineMilestone::Fields f;
    f.snapshotID = id;
    f.label = "label " + id;
    f.timestamp = UnixTime{1000};
    return TimelineMilestone(f);
}

// Ids run from prefix0 to prefix(count - 1). A different prefix gives a list that shares no id
// with the default one, which the append and inequality tests need.
std::vector<TimelineMilestone> milestones(int count, const std::string& prefix = "m") {
    std::vector<TimelineMilestone> list;
    for (int i = 0; i < count; ++i) list.push_back(milestone(prefix + std::to_string(i)));
    return list;
}

// Without a next page or a selection the window counts as the final page and selects its last
// milestone. The repository id is fixed to "r", which the cache test uses as its key.
MilestoneWindow window(int loaded, std::int64_t total, std::optional<std::string> nextPage = std::nullopt,
                       std::optional<std::int64_t> selected = std::nullopt) {
    return MilestoneWindow("r", "Repo", milestones(loaded), total, std::move(nextPage), selected);
}

// The index is (total - 1) · fraction, rounded to the nearest with halves going up, then limited
// to 0 through loaded - 1. The scale is the total and not the loaded count: with 5 of 20 loaded,
// 0.1 gives 19 · 0.1 = 1.9 and so index 2, while 1.0 gives 19 and is limited to 4.
TEST(MilestoneWindow, IndexForFraction) {
    struct Case {
        int loaded;
        std::int64_t total;
        double fraction;
        std::int64_t expected;
    };
    // The rows with kMax guard the conversion to an integer. At 1.0 the product is about 9.22e18,
    // which as a double rounds up to 2^63 and no longer fits in 64 signed bits, so the limit has
    // to apply before the conversion. At 1e-18 the product is about 9.2, limited to 4, and at
    // 1e-19 it is about 0.92, which rounds to 1.
    const std::vector<Case> cases = {
        {5, 20, 1.0, 4},      // the far end selects the last loaded milestone
        {5, 20, 0.1, 2},      // 1.9 rounds to 2
        {5, 20, 0.0, 0},
        {4, 4, 0.5, 2},       // 1.5 rounds away from zero
        {3, 3, 0.25, 1},      // 0.5 rounds away from zero
        {4, 4, 0.49, 1},
        {1, 1, 0.7, 0},       // a total of 1 maps everything to 0
        {0, 10, 0.7, 0},      // nothing loaded
        {4, 4, -0.3, 0},
        {4, 4, 1.7, 3},
        {4, 4, -kInf, 0},
        {4, 4, kInf, 3},
        {4, 4, kNaN, 0},      // a position that is not a number selects as 0
        {4, 4, -kNaN, 0},
        {5, kMax, 1.0, 4},    // (total - 1) · f beyond every index stays in range
        {5, kMax, 1e-18, 4},
        {5, kMax, 1e-19, 1},
        {5, kMax, kNaN, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window(c.loaded, c.total).indexForFraction(c.fraction), c.expected)
            << c.loaded << " of " << c.total << " at " << c.fraction;
    }
}

// The total is never below the loaded count, and the requested index is limited to the loaded
// range, with the last milestone as the default. Being fully loaded takes both no next page and a
// count that reaches the total, so 4 of 10 fails it even without a next page. Being at the present
// also needs the last index to be selected.
TEST(MilestoneWindow, ConstructionNormalisesAndDerives) {
    struct Case {
        int loaded;
        std::int64_t total;
        std::optional<std::string> nextPage;
        std::optional<std::int64_t> requested;
        // The trailing underscore marks the expected total, as opposed to the one passed in above.
        std::int64_t total_;
        std::int64_t selected;
        bool fullyLoaded;
        bool atPresent;
    };
    const std::vector<Case> cases = {
        {4, 4, std::nullopt, std::nullopt, 4, 3, true, true},
        {4, 2, std::nullopt, 9, 4, 3, true, true},  // total raised to the count
        {4, 4, std::nullopt, -2, 4, 0, true, false},
        {4, 4, std::nullopt, kMin, 4, 0, true, false},
        {4, 4, std::nullopt, kMax, 4, 3, true, true},
        {4, 10, std::nullopt, std::nullopt, 10, 3, false, false},  // milestones still missing
        {4, 4, "p2", std::nullopt, 4, 3, false, false},           // a next page: never at the present
        {0, 0, std::nullopt, 5, 0, 0, true, true},
        {0, -7, std::nullopt, std::nullopt, 0, 0, true, true},
    };
    for (const auto& c : cases) {
        const MilestoneWindow w = window(c.loaded, c.total, c.nextPage, c.requested);
        EXPECT_EQ(w.total(), c.total_);
        EXPECT_EQ(w.selectedIndex(), c.selected);
        EXPECT_EQ(w.fullyLoaded(), c.fullyLoaded);
        EXPECT_EQ(w.isAtPresent(), c.atPresent);
        EXPECT_EQ(w.hereIndex(), c.loaded == 0 ? 0 : c.loaded - 1);
        // An empty window still reports index 0, but there is no milestone behind it, so
        // selected() is null and must not be dereferenced.
        if (c.loaded == 0) {
            EXPECT_EQ(w.selected(), nullptr);
        } else {
            EXPECT_EQ(w.selected()->snapshotID(), "m" + std::to_string(c.selected));
        }
    }
}

// The fraction is selected / (total - 1), so index 3 of 7 is 3 / 6 = 0.5 whether 7 or only 4
// milestones are loaded. Totals of 0 and 1 give 0.0, since the divisor would be -1 or 0.
TEST(MilestoneWindow, SelectedFraction) {
    EXPECT_DOUBLE_EQ(window(7, 7, std::nullopt, 3).selectedFraction(), 0.5);
    EXPECT_DOUBLE_EQ(window(4, 7, "p", 3).selectedFraction(), 0.5);
    EXPECT_DOUBLE_EQ(window(1, 1).selectedFraction(), 0.0);
    EXPECT_DOUBLE_EQ(window(0, 0).selectedFraction(), 0.0);
    EXPECT_DOUBLE_EQ(window(2, kMax, "p", 0).selectedFraction(), 0.0);
}

// Fetching ahead needs a next page and a selection at most threshold steps before the last loaded
// index. With 30 loaded and a threshold of 10 the border is 29 - 10 = 19, so 19 asks for a page
// and 18 does not.
TEST(MilestoneWindow, ShouldPrefetch) {
    struct Case {
        int loaded;
        std::optional<std::string> nextPage;
        std::int64_t selected;
        std::int64_t threshold;
        bool expected;
    };
    // An empty window with a next page asks for it at once. The two extreme thresholds check that
    // the comparison does not overflow: 29 - kMin does not fit in 64 bits, and a wrapped result
    // could turn the expected false into true.
    const std::vector<Case> cases = {
        {30, std::nullopt, 29, 10, false},
        {30, "p", 18, 10, false},
        {30, "p", 19, 10, true},
        {30, "p", 29, 10, true},
        {30, "p", 29, 0, true},
        {30, "p", 28, 0, false},
        {0, "p", 0, 0, true},
        {30, "p", 0, kMax, true},
        {30, "p", 29, kMin, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window(c.loaded, 100, c.nextPage, c.selected).shouldPrefetch(c.threshold), c.expected)
            << c.selected << " within " << c.threshold;
    }
}

// Changing the selection must not copy the list of milestones, so windows derived this way point
// at the same storage. Equality still looks at the contents, so a window built separately can be
// equal without sharing.
TEST(MilestoneWindow, MovingTheSelectionSharesTheMilestonesAndEqualityIsByValue) {
    const MilestoneWindow original = window(5, 9, std::string("p2"), 1);
    struct Case {
        const char* name;
        MilestoneWindow moved;
        std::int64_t selected;
    };
    // The window has 5 of 9 loaded with index 1 selected. Scrubbing to 0.5 gives 8 · 0.5 = 4, a
    // step of 2 gives 3, and both the step of 40 and the request for -3 are limited to the loaded
    // range.
    const std::vector<Case> cases = {
        {"a scrub", MilestoneWindowReducer::scrub(original, 0.5), 4},
        {"a step", MilestoneWindowReducer::step(original, 2), 3},
        {"a step past the end", MilestoneWindowReducer::step(original, 40), 4},
        {"another selection", original.selecting(-3), 0},
        {"a copy", original, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.moved.sharesMilestonesWith(original));
        EXPECT_EQ(c.moved.selectedIndex(), c.selected);
        // Comparing addresses proves that the very same vector is returned, which equal contents
        // alone would not.
        EXPECT_EQ(&c.moved.loaded(), &original.loaded());
        EXPECT_EQ(c.moved.total(), 9);
        EXPECT_EQ(c.moved.nextPage(), std::optional<std::string>("p2"));
    }
    // Windows built apart hold their own milestones, equal by value.
    const MilestoneWindow twin = window(5, 9, std::string("p2"), 1);
    EXPECT_FALSE(twin.sharesMilestonesWith(original));
    EXPECT_EQ(twin, original);
    // The selection is part of the value: after one step the milestones are the same but the
    // windows differ.
    EXPECT_NE(MilestoneWindowReducer::step(twin, 1), original);
    EXPECT_NE(MilestoneWindow("r", "Repo", milestones(5, "x"), 9, std::string("p2"), 1), original);
    // A page appended makes new milestones, leaving the old window as it was.
    const MilestoneWindow appended =
        MilestoneWindowReducer::appendPage(original, MilestonePage{milestones(2, "n"), 9, std::nullopt});
    EXPECT_FALSE(appended.sharesMilestonesWith(original));
    EXPECT_EQ(original.loaded().size(), 5u);
    EXPECT_EQ(appended.loaded().size(), 7u);
    // A window moved from reads as empty rather than failing.
    MilestoneWindow from = original;
    // The source is a copy of the original and shares its milestones, so moving from it must leave
    // the original intact. Afterwards the source has no list of its own, and its accessors have to
    // cope with that.
    const MilestoneWindow to = std::move(from);
    EXPECT_EQ(to, original);
    EXPECT_EQ(from.selected(), nullptr);  // NOLINT(bugprone-use-after-move): what a moved-from window reads
    EXPECT_TRUE(from.loaded().empty());    // NOLINT(bugprone-use-after-move)
}

// A first load selects the last milestone of the page. Revalidating takes the earlier index and
// limits it to the new page, so 99 becomes 4 and -1 becomes 0, and with no earlier index it
// selects the last one too.
TEST(MilestoneWindowReducer, InitialAndRevalidate) {
    const MilestonePage page{milestones(5), 40, "p2"};
    const MilestoneWindow first = MilestoneWindowReducer::initial("r", "Repo", page);
    EXPECT_EQ(first, MilestoneWindow("r", "Repo", milestones(5), 40, "p2", 4));
    EXPECT_EQ(MilestoneWindowReducer::revalidate("r", "Repo", page, 2).selectedIndex(), 2);
    EXPECT_EQ(MilestoneWindowReducer::revalidate("r", "Repo", page, 99).selectedIndex(), 4);
    EXPECT_EQ(MilestoneWindowReducer::revalidate("r", "Repo", page, -1).selectedIndex(), 0);
    EXPECT_EQ(MilestoneWindowReducer::revalidate("r", "Repo", page, std::nullopt).selectedIndex(), 4);
    EXPECT_EQ(MilestoneWindowReducer::initial("r", "Repo", MilestonePage{milestones(3), 1, std::nullopt}).total(), 3);
}

// Milestones whose id the window already holds are skipped, and the new ones go behind the old, so
// the selected index keeps pointing at the same milestone.
TEST(MilestoneWindowReducer, AppendPageAddsOnlyNewMilestonesAndKeepsTheSelection) {
    const MilestoneWindow w("r", "Repo", {milestone("a"), milestone("b"), milestone("c")}, 3, "p2", 1);
    // The page overlaps the window, repeats an item of its own and reports less than the new count.
    const MilestonePage page{{milestone("c"), milestone("d"), milestone("d"), milestone("e")}, 2, std::nullopt};
    // Only "c" is dropped, because ids are compared with the window and not within the page, so
    // "d" stays twice. That makes 3 + 3 = 6 milestones, and the reported total of 2 is raised to
    // 6.
    const MilestoneWindow appended = MilestoneWindowReducer::appendPage(w, page);
    std::vector<std::string> ids;
    for (const auto& m : appended.loaded()) ids.push_back(m.snapshotID());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "d", "e"}));
    EXPECT_EQ(appended.total(), 6);
    EXPECT_EQ(appended.nextPage(), std::nullopt);
    EXPECT_EQ(appended.selectedIndex(), 1);
    EXPECT_EQ(appended.selected()->snapshotID(), "b");
    EXPECT_EQ(appended.repoID(), "r");
    EXPECT_EQ(appended.repoName(), "Repo");

    // A reported total above the new count is taken as it is: 4 are loaded and the total becomes
    // 50.
    const MilestoneWindow more = MilestoneWindowReducer::appendPage(w, MilestonePage{{milestone("x")}, 50, "p3"});
    EXPECT_EQ(more.total(), 50);
    EXPECT_EQ(more.nextPage(), "p3");

    // Appending to an empty window keeps index 0, unlike a first load, which would select the last
    // milestone, index 2.
    const MilestoneWindow empty("r", "Repo", {}, 0, "p1");
    const MilestoneWindow filled = MilestoneWindowReducer::appendPage(empty, MilestonePage{milestones(3), 3, "p2"});
    EXPECT_EQ(filled.selectedIndex(), 0);
    EXPECT_EQ(filled.loaded().size(), 3U);
}

// A step moves by any signed distance and is limited to the loaded range, here at most 5 of 9. The
// rows with kMax and kMin start from indexes where a plain addition such as 2 + kMax would
// overflow, so the limit cannot simply be applied to the sum.
TEST(MilestoneWindowReducer, StepStopsAtEitherEnd) {
    struct Case {
        int loaded;
        std::int64_t from;
        std::int64_t steps;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {5, 1, -3, 0}, {5, 4, 3, 4}, {5, 2, 1, 3}, {0, 0, 4, 0}, {0, 0, -4, 0},
        {5, 2, kMax, 4}, {5, 2, kMin, 0}, {5, 4, kMax, 4}, {5, 0, kMin, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MilestoneWindowReducer::step(window(c.loaded, 9, "p", c.from), c.steps).selectedIndex(), c.expected)
            << c.from << " by " << c.steps;
    }
}

TEST(MilestoneWindowReducer, ScrubSelectsTheNearestLoadedMilestone) {
    const MilestoneWindow scrubbed = MilestoneWindowReducer::scrub(window(5, 20, "p", 0), 0.1);
    EXPECT_EQ(scrubbed.selectedIndex(), 2);
    EXPECT_EQ(scrubbed.total(), 20);
    EXPECT_EQ(scrubbed.nextPage(), "p");
    EXPECT_EQ(MilestoneWindowReducer::scrub(window(5, 20, "p", 2), kNaN).selectedIndex(), 0);
    EXPECT_EQ(MilestoneWindowReducer::scrub(window(0, 0), 0.5).selectedIndex(), 0);
}

// A restore is offered only when a milestone is selected and the window is not at the present. The
// clock and the naming function are passed in, which makes the checkpoint name predictable here.
TEST(MilestoneWindowReducer, RestoreIntent) {
    int clockReads = 0;
    // Counting the reads shows that the clock is consulted only when there is an intent to build.
    const auto clock = [&] { ++clockReads; return UnixTime{1741944413}; };
    const auto name = [](UnixTime t) { return TimelineReducer::defaultCheckpointName(t); };

    EXPECT_EQ(MilestoneWindowReducer::restoreIntent(window(4, 4), clock, name), std::nullopt);
    EXPECT_EQ(MilestoneWindowReducer::restoreIntent(window(0, 0), clock, name), std::nullopt);
    EXPECT_EQ(clockReads, 0);

    // Pages still missing: the last loaded milestone can be restored to.
    const auto last = MilestoneWindowReducer::restoreIntent(window(4, 4, "p2"), clock, name);
    // Stops the test here if there is no intent, since the value is dereferenced below.
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(clockReads, 1);
    RestoreIntent expected;
    expected.repoID = "r";
    expected.targetSnapshotID = "m3";
    expected.targetLabel = "label m3";
    expected.presentCheckpointName = "before-restore @ 2025-03-14T09:26:53Z";
    EXPECT_EQ(*last, expected);

    EXPECT_EQ(MilestoneWindowReducer::restoreIntent(window(4, 4, std::nullopt, 1), clock, name)->targetSnapshotID,
              "m1");
    // This window is not at the present, as a page is missing, but it has nothing selected and so
    // gives no intent. The count below stays at 2 for the same reason.
    EXPECT_EQ(MilestoneWindowReducer::restoreIntent(window(0, 3, "p"), clock, name), std::nullopt);
    EXPECT_EQ(clockReads, 2);
}

using Phase = TimelineScrubMotion::Phase;

TEST(TimelineScrubMotion, DragFollowsThePointerAndSelectsTheNearestMilestone) {
    EXPECT_EQ(TimelineScrubMotion::dragging(1.4), (TimelineScrubMotion{1.0, 0, Phase::dragging}));
    EXPECT_EQ(TimelineScrubMotion::dragging(kNaN), (TimelineScrubMotion{0.0, 0, Phase::dragging}));
    const TimelineScrubUpdate update = TimelineScrubMotionReducer::drag(window(5, 5), 0.3);
    EXPECT_EQ(update.motion, (TimelineScrubMotion{0.3, 0, Phase::dragging}));
    EXPECT_EQ(update.window.selectedIndex(), 1);
    EXPECT_EQ(TimelineScrubMotionReducer::drag(window(5, 5, std::nullopt, 0), 7.0).window.selectedIndex(), 4);
    EXPECT_EQ(TimelineScrubMotionReducer::idle(window(7, 7, std::nullopt, 3)),
              (TimelineScrubMotion{0.5, 0, Phase::idle}));
}

// On release the size of the velocity decides: from 0.015 upwards, in either direction, the bar
// coasts with the velocity limited to 3.0, and below that it goes idle on the selected milestone.
// A velocity that is not a number counts as no movement.
TEST(TimelineScrubMotion, StartMomentum) {
    struct Case {
        double velocity;
        TimelineScrubMotion expected;
    };
    // Five milestones: the release position 0.3 selects index 1, at 0.25.
    const std::vector<Case> cases = {
        {0.01, {0.25, 0, Phase::idle}},
        {5, {0.3, 3.0, Phase::coasting}},
        {-0.02, {0.3, -0.02, Phase::coasting}},
        {0.015, {0.3, 0.015, Phase::coasting}},
        {-kInf, {0.3, -3.0, Phase::coasting}},
        {kNaN, {0.25, 0, Phase::idle}},
    };
    for (const auto& c : cases) {
        // The 42 in the released motion must leave no trace: the result depends on the velocity
        // passed in.
        const TimelineScrubUpdate update = TimelineScrubMotionReducer::startMomentum(
            window(5, 5), TimelineScrubMotion{0.3, 42, Phase::dragging}, c.velocity);
        EXPECT_EQ(update.motion, c.expected) << c.velocity;
        EXPECT_EQ(update.window.selectedIndex(), 1) << c.velocity;
    }
}

TEST(TimelineScrubMotion, AdvanceCoastsWithExponentialDecay) {
    const TimelineScrubUpdate coasting{window(11, 11, std::nullopt, 5), TimelineScrubMotion{0.5, 1.0, Phase::coasting}};
    const TimelineScrubUpdate next = TimelineScrubMotionReducer::advance(coasting, 0.25);
    EXPECT_EQ(next.motion.phase, Phase::coasting);
    EXPECT_NEAR(next.motion.fraction, 0.658, 0.0005);
    EXPECT_NEAR(next.motion.velocity, 0.368, 0.0005);
    EXPECT_EQ(next.window.selectedIndex(), 7);  // 6.58 rounds to 7

    // Time that is zero, negative or not a number returns the state unchanged, so the position
    // cannot run backwards.
    for (double elapsed : {0.0, -1.0, kNaN}) {
        EXPECT_EQ(TimelineScrubMotionReducer::advance(coasting, elapsed), coasting) << elapsed;
    }
    // Only a coasting motion advances. A drag keeps its position and its window even if it carries
    // a velocity.
    const TimelineScrubUpdate resting{window(11, 11), TimelineScrubMotion{0.5, 1.0, Phase::dragging}};
    EXPECT_EQ(TimelineScrubMotionReducer::advance(resting, 0.25), resting);
}

TEST(TimelineScrubMotion, CoastingEndsAtAnEndOfTheBarOrBelowTheStopSpeed) {
    struct Case {
        const char* name;
        MilestoneWindow window;
        TimelineScrubMotion motion;
        double elapsed;
        std::int64_t selected;
        double fraction;
    };
    // Starting at 0.9 with speed 3.0, one second adds about 0.74 and passes the end. The result
    // snaps to the selected milestone and not to the end of the bar, so 5 of 20 loaded gives 4 /
    // 19. In the slow row 0.016 decays to about 0.01497 within a sixtieth of a second, just under
    // the limit of 0.015.
    const std::vector<Case> cases = {
        {"past 1.0, fully loaded", window(5, 5, std::nullopt, 2), {0.9, 3.0, Phase::coasting}, 1.0, 4, 1.0},
        {"past 1.0, pages missing", window(5, 20, "p", 2), {0.9, 3.0, Phase::coasting}, 1.0, 4, 4.0 / 19.0},
        {"past 0.0", window(5, 5, std::nullopt, 2), {0.1, -3.0, Phase::coasting}, 1.0, 0, 0.0},
        {"below the stop speed", window(5, 5, std::nullopt, 2), {0.5, 0.016, Phase::coasting}, 1.0 / 60, 2, 0.5},
        {"a position that is not a number", window(5, 5, std::nullopt, 2), {kNaN, 1.0, Phase::coasting}, 0.1, 0,
         0.0},
        {"an endless speed", window(5, 5, std::nullopt, 2), {0.5, kInf, Phase::coasting}, 0.1, 4, 1.0},
    };
    for (const auto& c : cases) {
        const TimelineScrubUpdate next = TimelineScrubMotionReducer::advance({c.window, c.motion}, c.elapsed);
        EXPECT_EQ(next.motion.phase, Phase::idle) << c.name;
        EXPECT_EQ(next.motion.velocity, 0) << c.name;
        EXPECT_DOUBLE_EQ(next.motion.fraction, c.fraction) << c.name;
        EXPECT_EQ(next.window.selectedIndex(), c.selected) << c.name;
    }
}

TEST(TimelineScrubMotion, SnapAndCancelJumpOntoTheSelectedMilestone) {
    const TimelineScrubUpdate dragging{window(5, 5, std::nullopt, 0), TimelineScrubMotion{0.6, 0, Phase::dragging}};
    const TimelineScrubUpdate expected{window(5, 5, std::nullopt, 2), TimelineScrubMotion{0.5, 0, Phase::idle}};
    EXPECT_EQ(TimelineScrubMotionReducer::snap(dragging), expected);
    EXPECT_EQ(TimelineScrubMotionReducer::cancel(dragging), expected);
}

// Windows are keyed by the repository id they carry, so the second store replaces the first.
// Dropping an unknown id changes nothing, and a cache emptied by a drop equals a new one.
TEST(MilestoneWindowCache, StoresReplacesAndDrops) {
    MilestoneWindowCache cache;
    EXPECT_EQ(cache.window("r"), std::nullopt);
    EXPECT_EQ(cache.lookup("r"), MilestoneWindowCache::Lookup::fetch());
    cache.store(window(3, 3));
    cache.store(window(5, 9, "p"));
    EXPECT_EQ(cache.window("r"), window(5, 9, "p"));
    EXPECT_EQ(cache.lookup("r"), MilestoneWindowCache::Lookup::cached(window(5, 9, "p")));
    EXPECT_EQ(cache.lookup("r").lookupCase, MilestoneWindowCache::Lookup::Case::cached);
    cache.drop("other");
    EXPECT_TRUE(cache.window("r").has_value());
    cache.drop("r");
    EXPECT_EQ(cache.lookup("r").lookupCase, MilestoneWindowCache::Lookup::Case::fetch);
    EXPECT_EQ(cache, MilestoneWindowCache{});
}

// Sets no activity, so a status from here has no finished transfer unless a test adds one.
RepoStatus repo(const std::string& id, RepoSyncState state = RepoSyncState::live()) {
    RepoStatus status;
    status.repoID = id;
    status.name = "Name " + id;
    status.localPath = "/home/u/" + id;
    status.state = std::move(state);
    return status;
}

SyncActivity finished(double at, SyncDirection direction = SyncDirection::up, std::int64_t files = 3) {
    SyncActivity activity;
    activity.lastEvent = SyncActivityEvent{direction, files, 120, UnixTime{at}};
    return activity;
}

// A project is stale when it disappears or when its name, path, state or last finished transfer
// changes. The order of the lists does not matter, and a project that is only in the incoming list
// is not reported.
TEST(TimelineCacheInvalidation, StaleProjects) {
    struct Case {
        const char* name;
        std::vector<RepoStatus> previous;
        std::vector<RepoStatus> incoming;
        std::set<std::string> expected;
    };
    // Takes the status by value, so each row changes its own copy and the shared ones stay as they
    // are.
    const auto with = [](RepoStatus status, auto change) {
        change(status);
        return status;
    };
    const RepoStatus a = repo("a");
    const RepoStatus b = repo("b", RepoSyncState::behind(2, "studio"));
    const RepoStatus aDone = with(a, [](RepoStatus& s) { s.activity = finished(1741944413.25); });
    // Live and syncing count as the same state, so the start of a transfer does not discard a
    // window, but its finish does. Zero and minus zero compare equal although they can print
    // differently, so a comparison of formatted times has to treat them as one. If an id occurs
    // twice in the incoming list, its first entry is used.
    const std::vector<Case> cases = {
        {"unchanged", {a, b}, {b, a}, {}},
        {"a project disappears", {a, b}, {b}, {"a"}},
        {"a new project", {a}, {a, b}, {}},
        {"live to syncing", {a}, {with(a, [](RepoStatus& s) { s.state = RepoSyncState::syncing(); })}, {}},
        {"live to offline", {a}, {with(a, [](RepoStatus& s) { s.state = RepoSyncState::offline(); })}, {"a"}},
        {"live to local", {a}, {with(a, [](RepoStatus& s) { s.state = RepoSyncState::localOnly(); })}, {"a"}},
        {"behind by another count", {b}, {repo("b", RepoSyncState::behind(3, "studio"))}, {"b"}},
        {"behind from another machine", {b}, {repo("b", RepoSyncState::behind(2, "laptop"))}, {"b"}},
        {"conflicts change", {repo("a", RepoSyncState::conflict(1))}, {repo("a", RepoSyncState::conflict(2))}, {"a"}},
        {"renamed", {a}, {with(a, [](RepoStatus& s) { s.name = "Other"; })}, {"a"}},
        {"moved", {a}, {with(a, [](RepoStatus& s) { s.localPath = "/elsewhere"; })}, {"a"}},
        {"a transfer finishes", {a}, {aDone}, {"a"}},
        {"the last transfer changes", {aDone}, {with(a, [](RepoStatus& s) { s.activity = finished(1741944414); })},
         {"a"}},
        {"the last transfer's direction changes", {aDone},
         {with(a, [](RepoStatus& s) { s.activity = finished(1741944413.25, SyncDirection::down); })}, {"a"}},
        {"the last transfer's file count changes", {aDone},
         {with(a, [](RepoStatus& s) { s.activity = finished(1741944413.25, SyncDirection::up, 4); })}, {"a"}},
        {"a transfer starts and progresses", {aDone},
         {with(aDone,
               [](RepoStatus& s) {
                   // Writing through the pointer needs an activity to be present, which is why
                   // this row starts from the finished status. The last event stays untouched, so
                   // nothing becomes stale.
                   s.activity->direction = SyncDirection::down;
                   s.activity->files = 10;
                   s.activity->filesDone = 4;
                   s.activity->startedAt = UnixTime{1741944500};
               })},
         {}},
        {"the feature flags change", {a},
         {with(a,
               [](RepoStatus& s) {
                   s.pathRestore = true;
                   s.lineDiff = true;
               })},
         {}},
        {"the two zeros are one time", {with(a, [](RepoStatus& s) { s.activity = finished(0.0); })},
         {with(a, [](RepoStatus& s) { s.activity = finished(-0.0); })}, {}},
        {"the first incoming entry decides", {a}, {with(a, [](RepoStatus& s) { s.name = "Other"; }), a}, {"a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimelineCacheInvalidation::repoIDs(c.previous, c.incoming), c.expected) << c.name;
    }
}

// The parts are name, path, state and last transfer, separated by bars. The state carries its
// details, such as the count and machine when behind, and a lone dash stands for no finished
// transfer.
TEST(TimelineCacheInvalidation, Fingerprint) {
    RepoStatus status = repo("b", RepoSyncState::behind(2, "studio"));
    EXPECT_EQ(TimelineCacheInvalidation::fingerprint(status), "Name b|/home/u/b|behind:2:studio|-");
    status.state = RepoSyncState::conflict(4);
    status.activity = finished(1741944413.25, SyncDirection::down, 7);
    EXPECT_EQ(TimelineCacheInvalidation::fingerprint(status), "Name b|/home/u/b|conflict:4|1741944413.25|down|7");
    // The state text is shared by syncing and live, which keeps the fingerprint equal when a
    // project switches between the two.
    status.state = RepoSyncState::syncing();
    EXPECT_EQ(TimelineCacheInvalidation::fingerprint(status),
              "Name b|/home/u/b|in-flight-or-live|1741944413.25|down|7");
}

}  // namespace
}  // namespace orvel::sync_model::milestone_window_tests
