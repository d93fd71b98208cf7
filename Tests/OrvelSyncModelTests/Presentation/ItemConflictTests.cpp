/*
 * Checks how a two-sided edit conflict is turned into choices and then into one action that names
 * a checkpoint. A conflict built from two sides and a list of prior milestones yields options, the
 * reducer turns an option plus that conflict into an action, and the policy derives a target
 * version or an error from the action. The helpers pin item, versions and times to fixed values,
 * so expected actions can be written out in full. Clock and formatter are passed in as callbacks,
 * which keeps the checkpoint name independent of the real time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelSyncModel/Presentation/ItemConflict.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"

namespace orvel::sync_model::item_conflict_tests {
namespace {

// The timestamp is the same for each milestone built here, so an expected order can come from list
// position alone and not from sorting by time.
TimelineMilestone milestone(std::string snapshotID, std::string label) {
    TimelineMilestone::Fields f;
    f.snapshotID = std::move(snapshotID);
    f.label = std::move(label);
    f.timestamp = UnixTime{1700000000};
    return TimelineMilestone(f);
}

// Run identifier and time are fixed because the tests that use this helper vary origin, device and
// version alone.
ConflictSide side(ConflictSide::Origin origin, std::string device, std::string version) {
    return ConflictSide{origin, ConflictProvenance{std::move(device), std::nullopt, std::move(version), UnixTime{1}},
                        "edited"};
}

// The expected actions further down repeat "item-7", "v-mine" and "v-theirs", so a change to these
// literals must be made there too.
ItemConflict conflict(std::vector<TimelineMilestone> prior) {
    return ItemConflict("item-7", "notes.md", side(ConflictSide::Origin::mine, "This Mac", "v-mine"),
                        side(ConflictSide::Origin::theirs, "Studio", "v-theirs"), std::move(prior));
}

// A clock and formatter that count their calls.
struct CountingNamer {
    int clockCalls = 0;
    int formatterCalls = 0;
    std::optional<UnixTime> formatted;

    ConflictResolutionReducer::CheckpointClock clock() {
        return [this] {
            ++clockCalls;
            // 1741944413 seconds is 09:26:53 UTC on 14 March 2025, the moment spelled out in
            // kName; the two must change together.
            return UnixTime{1741944413};
        };
    }
    ConflictResolutionReducer::CheckpointNameFormatter formatter() {
        return [this](UnixTime t) {
            ++formatterCalls;
            formatted = t;
            // Uses the default name format, so the expected kName also pins that format.
            return TimelineReducer::defaultCheckpointName(t);
        };
    }
};

const std::string kName = "before-restore @ 2025-03-14T09:26:53Z";

// An empty run identifier counts as absent, but a single space counts as present because nothing
// is trimmed: " " gives "(run  )" with two spaces before the bracket.
TEST(ConflictProvenanceSentence, DeviceNameWithRunOnlyWhenRunIsPresentAndNotEmpty) {
    struct Case {
        std::optional<std::string> runID;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "Ada’s MacBook"},
        {"", "Ada’s MacBook"},
        {"r-42", "Ada’s MacBook (run r-42)"},
        {" ", "Ada’s MacBook (run  )"},
    };
    for (const auto& c : cases) {
        const ConflictProvenance p{"Ada’s MacBook", c.runID, "v1", UnixTime{0}};
        // The fallback text lets a failure message tell an absent run from an empty one.
        EXPECT_EQ(p.provenanceSentence(), c.expected) << c.runID.value_or("<absent>");
    }
}

// Parsing is exact: a change of case, a leading space or an unknown word gives no origin instead
// of a default.
TEST(ConflictSideOrigin, RawValuesRoundTripAndOtherTextsGiveNothing) {
    EXPECT_EQ(ConflictSide::rawValue(ConflictSide::Origin::mine), "mine");
    EXPECT_EQ(ConflictSide::rawValue(ConflictSide::Origin::theirs), "theirs");
    EXPECT_EQ(ConflictSide::originFromRaw("mine"), ConflictSide::Origin::mine);
    EXPECT_EQ(ConflictSide::originFromRaw("theirs"), ConflictSide::Origin::theirs);
    for (const char* other : {"", "Mine", "THEIRS", " mine", "ours"}) {
        EXPECT_EQ(ConflictSide::originFromRaw(other), std::nullopt) << other;
    }
    // The third element repeats the first, so three inserts leave two entries.
    const std::unordered_set<ConflictSide::Origin> origins = {ConflictSide::Origin::mine, ConflictSide::Origin::theirs,
                                                              ConflictSide::Origin::mine};
    EXPECT_EQ(origins.size(), 2u);
}

// Each refusal has one wrong slot, so the reported case shows which side was rejected. A try block
// is used because the error's case has to be inspected, not just its type.
TEST(ItemConflictInit, SidesWithWrongOriginsAreRefusedWithTypedError) {
    const auto mine = side(ConflictSide::Origin::mine, "a", "1");
    const auto theirs = side(ConflictSide::Origin::theirs, "b", "2");
    try {
        ItemConflict("i", "f", theirs, theirs, {});
        // Reached if the constructor does not throw; FAIL also returns from the test, so the later
        // checks do not run.
        FAIL() << "no error";
    } catch (const ItemConflictError& e) {
        EXPECT_EQ(e.errorCase(), ItemConflictError::Case::mineSideNotMine);
    }
    try {
        ItemConflict("i", "f", mine, mine, {});
        FAIL() << "no error";
    } catch (const ItemConflictError& e) {
        EXPECT_EQ(e.errorCase(), ItemConflictError::Case::theirsSideNotTheirs);
    }
    const ItemConflict ok("i", "f", mine, theirs, {});
    EXPECT_EQ(ok.id(), "i");
}

// Prior versions are offered in reverse list order: A, B, C in the list become C, B, A after the
// two fixed choices. With no prior versions the fixed choices stand alone.
TEST(ItemConflictOptions, FixedChoicesFirstThenPriorVersionsLastFirst) {
    struct Case {
        std::vector<TimelineMilestone> prior;
        std::vector<ConflictResolutionOption> expected;
    };
    using O = ConflictResolutionOption;
    const std::vector<Case> cases = {
        {{}, {O::keepMine(), O::takeTheirs()}},
        {{milestone("s1", "One")}, {O::keepMine(), O::takeTheirs(), O::restorePriorVersion("s1", "One")}},
        {{milestone("A", "a"), milestone("B", "b"), milestone("C", "c")},
         {O::keepMine(), O::takeTheirs(), O::restorePriorVersion("C", "c"), O::restorePriorVersion("B", "b"),
          O::restorePriorVersion("A", "a")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conflict(c.prior).options(), c.expected) << c.prior.size();
    }
}

// An empty label keeps its quotes, so the restore title never collapses to the bare verb.
TEST(ConflictResolutionOptionTexts, TitlesAndSymbols) {
    struct Case {
        ConflictResolutionOption option;
        std::string title;
        std::string symbol;
    };
    using O = ConflictResolutionOption;
    const std::vector<Case> cases = {
        {O::keepMine(), "Keep mine", "person.fill"},
        {O::takeTheirs(), "Take theirs", "person.2.fill"},
        {O::restorePriorVersion("s", "Tuesday’s draft"), "Restore “Tuesday’s draft”", "clock.arrow.circlepath"},
        {O::restorePriorVersion("s", ""), "Restore “”", "clock.arrow.circlepath"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.option.title(), c.title);
        EXPECT_EQ(c.option.symbolName(), c.symbol);
    }
    // The quotes are U+201C and U+201D, byte for byte.
    EXPECT_EQ(O::restorePriorVersion("s", "").title(), "Restore \xE2\x80\x9C\xE2\x80\x9D");
}

// Keep and take actions carry the version of the side that wins, while a restore looks its
// snapshot up in the conflict's milestones. An option whose snapshot is not in that list yields no
// action.
TEST(ConflictResolutionReducer, EachOptionBecomesItsActionWithTheFormattedCheckpointName) {
    struct Case {
        std::string name;
        ConflictResolutionOption option;
        std::optional<ConflictResolutionAction> expected;
    };
    using O = ConflictResolutionOption;
    using A = ConflictResolutionAction;
    const std::vector<Case> cases = {
        {"keep mine", O::keepMine(), A::keepMine("item-7", "v-mine", kName)},
        {"take theirs", O::takeTheirs(), A::takeTheirs("item-7", "v-theirs", kName)},
        {"restore found", O::restorePriorVersion("s2", "Two"), A::restore("item-7", "s2", "Two", kName)},
        // The milestone's label wins over the option's.
        {"label from milestone", O::restorePriorVersion("s2", "stale label"), A::restore("item-7", "s2", "Two", kName)},
        // The first of two milestones with the same snapshot identifier.
        {"first duplicate", O::restorePriorVersion("dup", ""), A::restore("item-7", "dup", "first", kName)},
        {"unknown snapshot", O::restorePriorVersion("nope", "Two"), std::nullopt},
        {"exact text only", O::restorePriorVersion("S2", "Two"), std::nullopt},
    };
    // "dup" occurs twice with different labels, which makes the lookup direction visible: list
    // order finds "first", though options() would list "second" ahead of it.
    const ItemConflict c = conflict(
        {milestone("s1", "One"), milestone("dup", "first"), milestone("s2", "Two"), milestone("dup", "second")});
    for (const auto& tc : cases) {
        // A new namer per case starts the counts at zero and stays alive for the whole call.
        CountingNamer namer;
        EXPECT_EQ(ConflictResolutionReducer::action(tc.option, c, namer.clock(), namer.formatter()), tc.expected)
            << tc.name;
        // Clock and formatter run once each, also when there is no action.
        EXPECT_EQ(namer.clockCalls, 1) << tc.name;
        EXPECT_EQ(namer.formatterCalls, 1) << tc.name;
        // The formatter must receive the clock's value unchanged, not a second reading.
        EXPECT_EQ(namer.formatted, UnixTime{1741944413}) << tc.name;
    }
}

TEST(ConflictResolutionReducer, CheckpointNameIsWhateverTheFormatterReturns) {
    // Clock value 5 passes through the custom formatter and comes out as "cp-5", so the reducer
    // adds no prefix or format of its own. The cast keeps the number to whole digits.
    const auto action = ConflictResolutionReducer::action(
        ConflictResolutionOption::keepMine(), conflict({}), [] { return UnixTime{5}; },
        [](UnixTime t) { return "cp-" + std::to_string(static_cast<int>(t.secondsSince1970)); });
    // Stops the test before the empty optional would be dereferenced.
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(action->presentCheckpointName(), "cp-5");
}

// The sentence names the work that is about to be replaced as the part saved in the checkpoint:
// the incoming change for keep, the user's own version for take, the current work for restore.
TEST(ConflictResolutionAction, CheckpointNameSentenceAndTargetVersionPerCase) {
    struct Case {
        ConflictResolutionAction action;
        std::string checkpoint;
        std::string sentence;
        ConflictResolutionTargetVersion target;
    };
    using A = ConflictResolutionAction;
    const std::vector<Case> cases = {
        {A::keepMine("i1", "v-m", "N1"), "N1",
         "Keep your version. The incoming change is saved as checkpoint N1, so this can be undone.", {"i1", "v-m"}},
        {A::takeTheirs("i2", "v-t", "N2"), "N2",
         "Take the incoming version. Your version is saved as checkpoint N2, so this can be undone.", {"i2", "v-t"}},
        // The label stands without quotes; the snapshot is the target version.
        {A::restore("i3", "snap-9", "Monday — before “cleanup”", "N3"), "N3",
         "Restore Monday — before “cleanup”. Your current work is saved as checkpoint N3, so this can be undone.",
         {"i3", "snap-9"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.action.presentCheckpointName(), c.checkpoint);
        EXPECT_EQ(c.action.confirmationSentence(), c.sentence);
        EXPECT_EQ(ConflictResolutionApplicationPolicy::targetVersion(c.action), c.target);
        // For each of the three kinds of action the policy answers with an error built from the
        // same item and version that targetVersion gives, so the two functions have to agree.
        const auto error = ConflictResolutionApplicationPolicy::unavailableWithoutAuthorizedHistoricalApplication(c.action);
        EXPECT_EQ(error, ConflictResolutionApplicationError::authorizedHistoricalApplicationUnavailable(
                             c.target.itemID, c.target.version));
        EXPECT_EQ(error.itemID(), c.target.itemID);
        EXPECT_EQ(error.version(), c.target.version);
    }
}

// The label "L" and checkpoint name "N" go into the action but not into the text; item and
// snapshot identifier are what the message reports. what() must return the same text as
// errorDescription().
TEST(ConflictResolutionApplicationError, DescriptionNamesItemAndVersionAndNothingElseIsOffered) {
    const auto error = ConflictResolutionApplicationPolicy::unavailableWithoutAuthorizedHistoricalApplication(
        ConflictResolutionAction::restore("docs/a.md", "snap-1", "L", "N"));
    const std::string expected =
        "Cannot apply docs/a.md at version snap-1: no authorized historical-selection and recovery-safe application "
        "workflow is active.";
    EXPECT_EQ(error.errorDescription(), expected);
    EXPECT_EQ(std::string(error.what()), expected);
    EXPECT_EQ(error.errorCase(), ConflictResolutionApplicationError::Case::authorizedHistoricalApplicationUnavailable);
    EXPECT_EQ(error.failureReason(), std::nullopt);
    EXPECT_EQ(error.recoverySuggestion(), std::nullopt);
    EXPECT_EQ(error.helpAnchor(), std::nullopt);
}

}  // namespace
}  // namespace orvel::sync_model::item_conflict_tests
