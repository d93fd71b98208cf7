/*
 * Pins down the value types behind the timeline and status display: the texts for each sync state,
 * the rules a milestone record enforces on construction, the cache of line diffs, the selection to
 * restore and the scrubber state. The records correct inconsistent input instead of rejecting it,
 * for instance by limiting an index or dropping a field that has nothing to describe. The diff
 * cache is the one type here that changes in place, and even its reads have an effect, so the
 * order of calls matters in its tests.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

namespace orvel::sync_model::presentation_records_tests {
namespace {

// Counts below 1 are shown as 1, so behind(0) reads like behind(1) and conflict(-3) like
// conflict(1). The number also selects the wording: a single conflict has the short title without
// a count, three have "3 conflicts", and "commit" becomes "commits".
TEST(RepoSyncStatePresentation, Table) {
    struct Case {
        RepoSyncState state;
        StatusPresentation expected;
    };
    const std::vector<Case> cases = {
        {RepoSyncState::behind(1, "studio"),
         {"arrow.down.circle", "1 behind \u00B7 studio", "Behind by 1 commit from studio. Click to sync.",
          StatusColorHint::warning}},
        {RepoSyncState::behind(0, "studio"),
         {"arrow.down.circle", "1 behind \u00B7 studio", "Behind by 1 commit from studio. Click to sync.",
          StatusColorHint::warning}},
        {RepoSyncState::behind(12, ""),
         {"arrow.down.circle", "12 behind \u00B7 ", "Behind by 12 commits from . Click to sync.", StatusColorHint::warning}},
        {RepoSyncState::conflict(1),
         {"exclamationmark.triangle.fill", "Conflict", "1 conflict need resolution. Open the resolver.",
          StatusColorHint::critical}},
        {RepoSyncState::conflict(-3),
         {"exclamationmark.triangle.fill", "Conflict", "1 conflict need resolution. Open the resolver.",
          StatusColorHint::critical}},
        {RepoSyncState::conflict(3),
         {"exclamationmark.triangle.fill", "3 conflicts", "3 conflicts need resolution. Open the resolver.",
          StatusColorHint::critical}},
        {RepoSyncState::live(),
         {"checkmark.circle.fill", "Live", "In sync. Up to date with all machines.", StatusColorHint::neutral}},
        {RepoSyncState::syncing(),
         {"arrow.triangle.2.circlepath", "Syncing\u2026", "Syncing. Transferring changes now.", StatusColorHint::info}},
        {RepoSyncState::localOnly(),
         {"tray.and.arrow.up", "Queued locally",
          "Saved locally and queued for sync. No coordinator is available right now.", StatusColorHint::info}},
        {RepoSyncState::offline(),
         {"bolt.horizontal.circle", "Offline",
          "Offline. Showing last known state; the daemon or coordinator is unreachable.", StatusColorHint::muted}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.presentation(), c.expected) << c.state.tag();
}

// Severity ranks the states, with offline below a conflict and syncing below being behind. The
// machine name is part of a state's identity, so two states with the same count can differ. Raw
// names must match in case, and an unknown one gives no value.
TEST(RepoSyncStatePresentation, TagsSeverityAndEquality) {
    EXPECT_EQ(RepoSyncState::localOnly().tag(), "local");
    EXPECT_LT(RepoSyncState::offline().severity(), RepoSyncState::conflict(1).severity());
    EXPECT_LT(RepoSyncState::syncing().severity(), RepoSyncState::behind(1, "m").severity());
    EXPECT_NE(RepoSyncState::behind(2, "a"), RepoSyncState::behind(2, "b"));
    EXPECT_TRUE(RepoSyncState::conflict(0).needsAttention());
    EXPECT_FALSE(SyncActivity{}.isActive());
    EXPECT_EQ(statusColorHintFromRaw("warning"), StatusColorHint::warning);
    EXPECT_EQ(statusColorHintFromRaw("Warning"), std::nullopt);
}

// Only the basic fields are set, so each test adds just the optional ones it checks.
TimelineMilestone::Fields base() {
    TimelineMilestone::Fields f;
    f.snapshotID = "s";
    f.label = "L";
    f.timestamp = UnixTime{1};
    return f;
}

// The total of changed paths cannot be below the number of paths listed: with three paths, 2
// becomes 3, a missing total becomes 3 and 10 stays 10. Without a list, the total and the
// truncated flag have nothing to describe and are cleared. The flag is not derived from the
// numbers, so 3 of 10 paths stays unmarked if the input says so.
TEST(TimelineMilestoneRecord, ConstructorKeepsItsInvariants) {
    struct Case {
        std::optional<std::vector<std::string>> paths;
        std::optional<std::int64_t> total;
        bool truncated;
        std::optional<std::int64_t> expectedTotal;
        bool expectedTruncated;
    };
    const std::vector<std::string> three = {"a", "b", "c"};
    const std::vector<Case> cases = {
        {three, 2, false, 3, false},
        {three, std::nullopt, true, 3, true},
        {three, 10, false, 10, false},
        {std::nullopt, 5, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto f = base();
        f.changedPaths = c.paths;
        f.changedPathsTotal = c.total;
        f.changedPathsTruncated = c.truncated;
        const TimelineMilestone m(f);
        EXPECT_EQ(m.changedPathsTotal(), c.expectedTotal);
        EXPECT_EQ(m.changedPathsTruncated(), c.expectedTruncated);
    }
    // The diff text governs its companions. Text without a kind gets the whole-file kind, while a
    // kind and a truncated flag without text are both dropped.
    auto withDiff = base();
    withDiff.contentDiff = "d";
    EXPECT_EQ(TimelineMilestone(withDiff).contentDiffKind(), TimelineMilestoneContentDiffKind::wholeFileReplacement);
    auto kindOnly = base();
    kindOnly.contentDiffKind = TimelineMilestoneContentDiffKind::wholeFileReplacement;
    kindOnly.contentDiffTruncated = true;
    EXPECT_EQ(TimelineMilestone(kindOnly).contentDiffKind(), std::nullopt);
    EXPECT_FALSE(TimelineMilestone(kindOnly).contentDiffTruncated());
}

// Parsing is an exact match: a capital letter or a trailing space is enough for the result to be
// empty.
TEST(TimelineMilestoneRecord, RawValuesAreExact) {
    EXPECT_EQ(recallFidelityFromRaw("Exact"), std::nullopt);
    EXPECT_EQ(milestoneChangeStatusFromRaw("modified"), MilestoneChangeStatus::modified);
    EXPECT_EQ(lineDiffSkipReasonFromRaw("non-utf8"), LineDiffSkipReason::nonUtf8);
    EXPECT_EQ(lineDiffSkipReasonFromRaw("non-utf8 "), std::nullopt);
    EXPECT_EQ(lineDiffTruncationFromRaw("MAX-FILES"), std::nullopt);
    EXPECT_EQ(contentDiffKindFromRaw("whole-file-replacement"), TimelineMilestoneContentDiffKind::wholeFileReplacement);
}

// The omitted count serves as a marker that tells two diffs for the same snapshot apart.
MilestoneLineDiff diffFor(const std::string& snapshot, std::int64_t omitted = 0) {
    return MilestoneLineDiff{snapshot, std::nullopt, {}, omitted, false, {}};
}

// The cache holds 32 diffs. The 33rd store pushes out "s0", the oldest, from both the order list
// and the map, which must stay the same size.
TEST(MilestoneLineDiffCache, EvictsTheLeastRecentlyUsed) {
    MilestoneLineDiffCache cache;
    for (int i = 0; i < 33; ++i) cache.store("r", diffFor("s" + std::to_string(i)));
    EXPECT_EQ(cache.recent.size(), 32u);
    EXPECT_EQ(cache.byKey.size(), 32u);
    EXPECT_EQ(cache.diff("r", "s0"), std::nullopt);
    EXPECT_TRUE(cache.diff("r", "s1").has_value());

    MilestoneLineDiffCache lru;
    lru.store("r", diffFor("A"));
    lru.store("r", diffFor("B"));
    // This read is what saves "A": it moves behind "B" in the order of use. The 31 stores that
    // follow bring the count to 2 + 31 = 33, so one entry has to go, and that is now "B".
    ASSERT_TRUE(lru.diff("r", "A").has_value());
    for (int i = 0; i < 31; ++i) lru.store("r", diffFor("x" + std::to_string(i)));
    EXPECT_TRUE(lru.diff("r", "A").has_value());
    EXPECT_EQ(lru.diff("r", "B"), std::nullopt);
}

// A miss must leave the order of use untouched. Storing an existing key replaces the diff without
// adding an entry, and moves the key to the back, where the most recently used one sits.
TEST(MilestoneLineDiffCache, MissesAndRestoresAndDrops) {
    MilestoneLineDiffCache cache;
    cache.store("r", diffFor("A"));
    cache.store("r", diffFor("B"));
    const auto before = cache.recent;
    EXPECT_EQ(cache.diff("r", "zzz"), std::nullopt);
    EXPECT_EQ(cache.recent, before);

    cache.store("r", diffFor("A", 7));
    EXPECT_EQ(cache.byKey.size(), 2u);
    EXPECT_EQ(cache.recent.back(), MilestoneLineDiffCache::key("r", "A"));
    EXPECT_EQ(cache.diff("r", "A")->omittedFiles, 7);

    MilestoneLineDiffCache prefixes;
    prefixes.store("a", diffFor("1"));
    prefixes.store("ab", diffFor("1"));
    prefixes.store("a", diffFor("2"));
    // Dropping a project removes all of its diffs, here two, but must not match on a bare prefix:
    // "ab" begins with "a" and has to survive.
    prefixes.drop("a");
    EXPECT_EQ(prefixes.recent, std::vector<std::string>{MilestoneLineDiffCache::key("ab", "1")});
    EXPECT_EQ(prefixes.byKey.size(), 1u);
}

}  // namespace
}  // namespace orvel::sync_model::presentation_records_tests

#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"

namespace orvel::sync_model::presentation_records_tests {
namespace {

// The name is the last part of the path that is not empty, so "docs/guide/" gives "guide" and "/"
// gives an empty name. A folder's path always ends in a slash, added if missing, so "src" and
// "src/" select the same. The whole project has no path list at all, which differs from an empty
// list.
TEST(RestoreSelection, NamesAndPaths) {
    struct Case {
        RestoreSelection selection;
        std::string name;
        std::optional<std::vector<std::string>> paths;
    };
    using V = std::vector<std::string>;
    const std::vector<Case> cases = {
        {RestoreSelection::folder("docs/guide/"), "guide", V{"docs/guide/"}},
        {RestoreSelection::folder("src/"), "src", V{"src/"}},
        {RestoreSelection::folder("src"), "src", V{"src/"}},
        {RestoreSelection::file("a.txt"), "a.txt", V{"a.txt"}},
        {RestoreSelection::deletedFile("x//y"), "y", V{"x//y"}},
        {RestoreSelection::file("/"), "", V{"/"}},
        {RestoreSelection::project(), "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.selection.name(), c.name) << c.selection.path();
        EXPECT_EQ(c.selection.paths(), c.paths) << c.selection.path();
    }
    const RestoreIntent intent{"r", "s", "Tuesday 10:00", "before-restore @ 2025-03-14T09:26:53Z",
                               RestoreSelection::project(), false, std::nullopt};
    EXPECT_EQ(intent.confirmationSentence(),
              "Set files to Tuesday 10:00. Your current work is saved as checkpoint before-restore @ "
              "2025-03-14T09:26:53Z, so this can be undone.");
}

// The requested index is limited to the milestones given: with four of them 9 becomes 3 and -2
// becomes 0, and no request selects the last. The state is at the present only on that last index.
TEST(TimelineScrubberState, ClampsTheSelection) {
    std::vector<TimelineMilestone> four;
    for (int i = 0; i < 4; ++i) {
        TimelineMilestone::Fields f;
        f.snapshotID = "s" + std::to_string(i);
        four.emplace_back(f);
    }
    struct Case {
        std::optional<std::ptrdiff_t> requested;
        std::ptrdiff_t selected;
        bool atPresent;
    };
    for (const auto& c : std::vector<Case>{{9, 3, true}, {-2, 0, false}, {std::nullopt, 3, true}, {1, 1, false}}) {
        const TimelineScrubberState state("r", "R", four, c.requested);
        EXPECT_EQ(state.selectedIndex(), c.selected);
        EXPECT_EQ(state.isAtPresent(), c.atPresent);
        EXPECT_EQ(state.selected()->snapshotID(), "s" + std::to_string(c.selected));
    }
    // With no milestones both indexes fall back to 0, which points at nothing, so the accessors
    // return null and callers have to check.
    const TimelineScrubberState empty("r", "R", {}, 5);
    EXPECT_EQ(empty.hereIndex(), 0);
    EXPECT_EQ(empty.selectedIndex(), 0);
    EXPECT_EQ(empty.selected(), nullptr);
    EXPECT_EQ(empty.here(), nullptr);
    EXPECT_EQ(TimelineScrubberState("r", "R", four, 3).scrubbed(-7).selectedIndex(), 0);
}

}  // namespace
}  // namespace orvel::sync_model::presentation_records_tests
