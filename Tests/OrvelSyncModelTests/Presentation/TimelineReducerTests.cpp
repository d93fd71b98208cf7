/*
 * Checks what is prepared before a project is restored to an earlier milestone: the name of the
 * checkpoint that keeps the present, and the intent built from the scrubber's state. The clock and
 * the formatter are passed in as counting lambdas, so the tests can tell not only what the result
 * is but also whether and how often each was called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"

namespace orvel::sync_model::timeline_reducer_tests {
namespace {

TEST(TimelineReducerCheckpointName, InternetDateTimeInUtcWithWholeSeconds) {
    struct Case {
        double seconds;
        std::string expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions are dropped towards the past, not towards zero: 1741944413.999 stays at second 53,
    // while -0.5 falls into the last second of 1969. The dates include leap days in 2000 and 2024,
    // and 2100, which has none. Times out of range are clamped to the first or last four-digit
    // year, and NaN gives the epoch.
    const std::vector<Case> cases = {
        {1741944413, "before-restore @ 2025-03-14T09:26:53Z"},
        {1741944413.999, "before-restore @ 2025-03-14T09:26:53Z"},
        {0, "before-restore @ 1970-01-01T00:00:00Z"},
        {-0.5, "before-restore @ 1969-12-31T23:59:59Z"},
        {-1, "before-restore @ 1969-12-31T23:59:59Z"},
        {951782400, "before-restore @ 2000-02-29T00:00:00Z"},
        {1709251199, "before-restore @ 2024-02-29T23:59:59Z"},
        {4107542400, "before-restore @ 2100-03-01T00:00:00Z"},
        {253402300799, "before-restore @ 9999-12-31T23:59:59Z"},
        {-62167219200, "before-restore @ 0000-01-01T00:00:00Z"},
        // Beyond four-digit years, and non-finite times, keep the shape.
        {1e300, "before-restore @ 9999-12-31T23:59:59Z"},
        {inf, "before-restore @ 9999-12-31T23:59:59Z"},
        {-inf, "before-restore @ 0000-01-01T00:00:00Z"},
        {std::nan(""), "before-restore @ 1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimelineReducer::defaultCheckpointName(UnixTime{c.seconds}), c.expected) << c.seconds;
    }
}

// Entry i has id "c" + i, label "label " + i and time 1000 + i, so a test can tell from the id
// which index was chosen; a count of 0 gives an empty list.
std::vector<TimelineMilestone> milestones(int count) {
    std::vector<TimelineMilestone> list;
    for (int i = 0; i < count; ++i) {
        TimelineMilestone::Fields f;
        f.snapshotID = "c" + std::to_string(i);
        f.label = "label " + std::to_string(i);
        f.timestamp = UnixTime{1000.0 + i};
        list.emplace_back(f);
    }
    return list;
}

TEST(TimelineReducerRestoreIntent, NothingAtThePresentAndTheClockIsNotRead) {
    int clockReads = 0;
    int formats = 0;
    const auto clock = [&] { ++clockReads; return UnixTime{5}; };
    const auto formatter = [&](UnixTime) { ++formats; return std::string("x"); };
    // Index 3 is the last of four milestones, which is the present. Passing no index has the same
    // outcome, and an empty list has nothing to restore with or without an index.
    const std::vector<TimelineScrubberState> states = {
        TimelineScrubberState("r", "R", milestones(4)), TimelineScrubberState("r", "R", milestones(4), 3),
        TimelineScrubberState("r", "R", {}), TimelineScrubberState("r", "R", {}, 2)};
    for (const auto& state : states) {
        EXPECT_EQ(TimelineReducer::restoreIntent(state, clock, formatter), std::nullopt);
    }
    // The state is checked first, so a call that yields no intent never touches the clock or the
    // formatter.
    EXPECT_EQ(clockReads, 0);
    EXPECT_EQ(formats, 0);
}

TEST(TimelineReducerRestoreIntent, WholeProjectIntentForTheSelectedMilestone) {
    int clockReads = 0;
    std::vector<UnixTime> formatted;
    const auto clock = [&] { ++clockReads; return UnixTime{1741944413}; };
    const auto formatter = [&](UnixTime t) {
        formatted.push_back(t);
        return TimelineReducer::defaultCheckpointName(t);
    };
    // Index 1 of four is neither the first nor the last, so a wrong default would show in the id
    // and label.
    const auto intent = TimelineReducer::restoreIntent(TimelineScrubberState("repo-1", "Docs", milestones(4), 1), clock,
                                                       formatter);
    ASSERT_TRUE(intent.has_value());
    RestoreIntent expected;
    expected.repoID = "repo-1";
    expected.targetSnapshotID = "c1";
    expected.targetLabel = "label 1";
    expected.presentCheckpointName = "before-restore @ 2025-03-14T09:26:53Z";
    expected.selection = RestoreSelection::project();
    expected.willRemove = false;
    expected.confirmationName = std::nullopt;
    EXPECT_EQ(*intent, expected);
    // The clock is read once and the formatter gets that same reading, so the name cannot mix two
    // times.
    EXPECT_EQ(clockReads, 1);
    EXPECT_EQ(formatted, std::vector<UnixTime>{UnixTime{1741944413}});
    // An index below the range is clamped: -5 selects c0. This stands after the count checks
    // because it calls the clock and formatter again.
    EXPECT_EQ(TimelineReducer::restoreIntent(TimelineScrubberState("repo-1", "Docs", milestones(4), -5), clock,
                                             formatter)
                  ->targetSnapshotID,
              "c0");
}

}  // namespace
}  // namespace orvel::sync_model::timeline_reducer_tests
