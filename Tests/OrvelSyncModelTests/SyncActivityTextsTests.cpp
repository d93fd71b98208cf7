/*
 * Pins the exact strings SyncActivity produces for sync progress and for the last finished sync,
 * and how SignalOnHeadChange turns a list of repositories into a signal decision and an anchor
 * string. The text tests pass every time in explicitly, measured from one fixed instant, so
 * results don't depend on the clock. Small builders make activities and repository states, and
 * tables pair them with the expected output. The anchor tests compare whole strings,
 * control-character separators included, so a change to the format or the ordering fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "OrvelSyncModel/SignalOnHeadChange.hpp"
#include "OrvelSyncModel/SyncActivity.hpp"

namespace orvel::sync_model::sync_activity_texts_tests {
namespace {

using namespace std::string_literals;

constexpr double base = 1741944413.0;

TEST(SyncActivityTexts, Ago) {
    struct Case {
        double seconds;
        std::string expected;
    };
    // The interval is cut down to whole seconds, then to the largest unit that fits: 59.9 gives
    // 59s, while 60 gives 1m and 86399 is still 23h (82800 s make 23 hours, the remainder is
    // dropped). Anything under 5 seconds, negative intervals included, reads as "just now".
    const std::vector<Case> cases = {
        {4.9, "just now"},  {5, "5s ago"},       {59.9, "59s ago"},   {60, "1m ago"},
        {3599, "59m ago"},  {3600, "1h ago"},    {86399, "23h ago"},  {86400, "1d ago"},
        {0, "just now"},    {-3600, "just now"}, {172800 * 5, "10d ago"},
        {1e300, "106751991167300d ago"},  // held at the largest whole number of seconds
        {std::numeric_limits<double>::infinity(), "106751991167300d ago"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncActivity::ago(UnixTime{base}, UnixTime{base + c.seconds}), c.expected) << c.seconds;
    }
    EXPECT_EQ(SyncActivity::ago(UnixTime{base + 10}, UnixTime{base}), "just now");  // from later than to
    EXPECT_EQ(SyncActivity::ago(UnixTime{std::numeric_limits<double>::infinity()},
                                UnixTime{std::numeric_limits<double>::infinity()}),
              "just now");  // an undefined interval reads as 0
}

TEST(SyncActivityTexts, Elapsed) {
    struct Case {
        double seconds;
        std::string expected;
    };
    // Minutes are the largest unit here, so an hour stays "60m 0s"; 125.7 drops its fraction and
    // splits into 2 * 60 + 5. Negative intervals clamp to 0s. The 1e300 row is held at
    // 9223372036854775807 seconds, which is 153722867280912930 minutes and 7 seconds.
    const std::vector<Case> cases = {
        {59, "59s"},      {60, "1m 0s"},  {125.7, "2m 5s"},  {3600, "60m 0s"},
        {-1, "0s"},       {0.9, "0s"},    {-1e300, "0s"},    {1e300, "153722867280912930m 7s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncActivity::elapsed(UnixTime{base}, UnixTime{base + c.seconds}), c.expected) << c.seconds;
    }
}

TEST(SyncActivityTexts, FileCount) {
    EXPECT_EQ(SyncActivity::fileCount(1), "1 file");
    EXPECT_EQ(SyncActivity::fileCount(0), "0 files");
    EXPECT_EQ(SyncActivity::fileCount(2), "2 files");
    // Only exactly 1 takes the singular; a negative count is printed as it stands, with the
    // plural.
    EXPECT_EQ(SyncActivity::fileCount(-1), "-1 files");
}

// Builds an activity with a transfer under way and no last event.
SyncActivity active(SyncDirection direction, std::optional<SyncActivity::Phase> phase, std::optional<std::int64_t> files,
                    std::optional<double> startedAgo) {
    SyncActivity activity;
    activity.direction = direction;
    activity.phase = phase;
    activity.files = files;
    activity.filesDone = 1;  // plays no part in the texts
    // An absent start differs from a start 0 seconds ago: the first leaves the elapsed part out,
    // the second shows "0s". A negative value puts the start after base.
    if (startedAgo) activity.startedAt = UnixTime{base - *startedAgo};
    return activity;
}

// Leaves the direction unset, so presentation falls through to the last event.
SyncActivity lastOnly(SyncDirection direction, std::int64_t files, double secondsAgo) {
    SyncActivity activity;
    activity.lastEvent = SyncActivityEvent{direction, files, 1200, UnixTime{base - secondsAgo}};
    return activity;
}

TEST(SyncActivityTexts, PresentationTable) {
    using P = SyncActivity::Presentation;
    using Phase = SyncActivity::Phase;
    struct Case {
        std::string name;
        SyncActivity activity;
        std::optional<P> expected;
    };
    // Pulling shows the file count whenever there is one, whatever the phase. Sending shows it
    // only while pushing: the scanning row has 4 files yet reads "Saving changes", the same as
    // with no phase. The longer sentence never counts files being sent. Running transfers use the
    // elapsed format, so a start at base reads "started 0s ago", not "just now".
    const std::vector<Case> cases = {
        {"nothing", SyncActivity{}, std::nullopt},
        {"down, 3 files", active(SyncDirection::down, std::nullopt, 3, std::nullopt),
         P{"arrow.down.circle", "Pulling 3 files\u2026", "Sync in progress: receiving 3 files."}},
        {"down ignores the phase", active(SyncDirection::down, Phase::pushing, std::nullopt, 5),
         P{"arrow.down.circle", "Pulling\u2026 \u00B7 5s", "Sync in progress: receiving files, started 5s ago."}},
        {"up scanning", active(SyncDirection::up, Phase::scanning, 4, 65),
         P{"arrow.up.circle", "Saving changes\u2026 \u00B7 1m 5s", "Sync in progress: sending changes, started 1m 5s ago."}},
        {"up without phase", active(SyncDirection::up, std::nullopt, std::nullopt, std::nullopt),
         P{"arrow.up.circle", "Saving changes\u2026", "Sync in progress: sending changes."}},
        {"up pushing one file", active(SyncDirection::up, Phase::pushing, 1, std::nullopt),
         P{"arrow.up.circle", "Pushing 1 file\u2026", "Sync in progress: sending changes."}},
        {"up pushing without count", active(SyncDirection::up, Phase::pushing, std::nullopt, 0),
         P{"arrow.up.circle", "Pushing\u2026 \u00B7 0s", "Sync in progress: sending changes, started 0s ago."}},
        {"start in the future", active(SyncDirection::down, Phase::pulling, 2, -30),
         P{"arrow.down.circle", "Pulling 2 files\u2026 \u00B7 0s",
           "Sync in progress: receiving 2 files, started 0s ago."}},
        {"received 1 file", lastOnly(SyncDirection::down, 1, 30),
         P{"checkmark.circle", "\u2193 1 file \u00B7 30s ago", "Last sync: received 1 file, 30s ago."}},
        {"sent 0 files", lastOnly(SyncDirection::up, 0, 2),
         P{"checkmark.circle", "\u2191 0 files \u00B7 just now", "Last sync: sent 0 files, just now."}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.activity.presentation(UnixTime{base}), c.expected) << c.name;

    // A transfer under way wins over the last finished one.
    SyncActivity both = active(SyncDirection::down, std::nullopt, 3, std::nullopt);
    both.lastEvent = SyncActivityEvent{SyncDirection::up, 9, 1, UnixTime{base}};
    EXPECT_EQ(both.presentation(UnixTime{base})->text, "Pulling 3 files\u2026");
}

// Varies only the identifier and the state, the two inputs the anchor is built from; the rest is
// fixed filler.
RepoStatus repo(std::string id, RepoSyncState state) {
    return RepoStatus{std::move(id), "name", "/path", std::move(state), std::nullopt, false, false};
}

TEST(SignalOnHeadChange, Decide) {
    using SignalOnHeadChange::Decision;
    // An empty snapshot never signals and hands the previous value back unchanged, even when that
    // value is empty.
    EXPECT_EQ(SignalOnHeadChange::decide("old", {}), (Decision{false, "old"}));
    EXPECT_EQ(SignalOnHeadChange::decide("", {}), (Decision{false, ""}));
    EXPECT_EQ(SignalOnHeadChange::decide("old", {repo("a", RepoSyncState::live())}), (Decision{true, "1"}));
    // A stored value equal to the sentinel still signals: what counts is that the snapshot has a
    // repository, not that the value changed.
    EXPECT_EQ(SignalOnHeadChange::decide("1", {repo("a", RepoSyncState::live())}), (Decision{true, "1"}));
    EXPECT_EQ(SignalOnHeadChange::seenSentinel, "1");
}

TEST(SignalOnHeadChange, AnchorKeys) {
    struct Case {
        std::string name;
        std::vector<RepoStatus> snapshot;
        std::optional<std::string> expected;
    };
    // Each repository is written as identifier, state tag and detail separated by \x02, and
    // repositories are joined by \x01. A state without detail keeps its trailing \x02. Literals
    // are split where a hex digit follows an escape, because "\x02behind" would read "be" as part
    // of the escape.
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"live a", {repo("a", RepoSyncState::live())}, "a\x02live\x02"s},
        {"behind has four parts", {repo("r", RepoSyncState::behind(3, "studio"))}, "r\x02" "behind\x02" "3\x02studio"s},
        {"conflict count", {repo("r", RepoSyncState::conflict(-2))}, "r\x02" "conflict\x02-2"s},
        {"local tag", {repo("r", RepoSyncState::localOnly())}, "r\x02local\x02"s},
        {"sorted and joined",
         {repo("b", RepoSyncState::offline()), repo("a", RepoSyncState::syncing())},
         "a\x02syncing\x02\x01" "b\x02offline\x02"s},
    };
    for (const auto& c : cases) EXPECT_EQ(SignalOnHeadChange::anchor(c.snapshot), c.expected) << c.name;

    // Name, path, activity and capabilities do not enter the anchor.
    SyncActivity sending;
    sending.direction = SyncDirection::up;
    RepoStatus dressed{"a", "other", "/elsewhere", RepoSyncState::live(), sending, true, true};
    EXPECT_EQ(SignalOnHeadChange::anchor({dressed}), SignalOnHeadChange::anchor({repo("a", RepoSyncState::live())}));
}

TEST(SignalOnHeadChange, AnchorIsTheSameInAnyOrder) {
    // "e\u0301" composes to U+00E9, which orders after "f" though its first
    // byte alone ("e") would order before it; U+00E9 itself is spelt both ways.
    std::vector<RepoStatus> snapshot = {
        repo("f", RepoSyncState::live()),
        repo("e\u0301", RepoSyncState::behind(2, "m")),
        repo("\u00E9", RepoSyncState::behind(2, "m")),
        repo("Z", RepoSyncState::conflict(1)),
        repo("a", RepoSyncState::live()),
        repo("\xFF", RepoSyncState::offline()),  // not UTF-8: ordered by its bytes
    };
    // next_permutation visits every order only when it starts from the lowest one, so this sort
    // must use the same comparison as the loop below. The six identifiers differ in their bytes,
    // which gives 720 orders.
    std::sort(snapshot.begin(), snapshot.end(), [](const auto& l, const auto& r) { return l.repoID < r.repoID; });
    const auto first = SignalOnHeadChange::anchor(snapshot);
    // Stops the test here if there is no anchor, since the value is dereferenced below.
    ASSERT_TRUE(first.has_value());
    const std::string expected = "Z\x02" "conflict\x02" "1\x01"s + "a\x02live\x02\x01"s + "f\x02live\x02\x01"s +
                                 "e\u0301\x02" "behind\x02" "2\x02m\x01"s + "\u00E9\x02" "behind\x02" "2\x02m\x01"s +
                                 "\xFF\x02offline\x02"s;
    EXPECT_EQ(*first, expected);
    do {
        EXPECT_EQ(SignalOnHeadChange::anchor(snapshot), first);
    } while (std::next_permutation(snapshot.begin(), snapshot.end(),
                                   [](const auto& l, const auto& r) { return l.repoID < r.repoID; }));
}

}  // namespace
}  // namespace orvel::sync_model::sync_activity_texts_tests
