/*
 * Checks how a repository list and its onboarding guide turn plain state into what the user sees
 * and can do. Sync state goes in and row actions with a primary choice come out; add, remove and
 * snapshot events go in and a new list comes out. The onboarding half turns a few facts into three
 * ordered steps, then decides from list, checklist and suppression whether the sheet shows. The
 * reducers work on values, so a test chains calls by passing one result into the next. The Finder
 * drive message is shared state: its first use fixes the product name, so that test depends on the
 * order of its own calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::repo_rows_and_onboarding_tests {
namespace {

// Builds a status from an id, a name and a state, live by default. The path is built from
// status.name because the name parameter has already been moved from at that point; reading the
// parameter there would give an unspecified string.
RepoStatus repo(std::string repoID, std::string name, RepoSyncState state = RepoSyncState::live()) {
    RepoStatus status;
    status.repoID = std::move(repoID);
    status.name = std::move(name);
    status.localPath = "/Users/me/" + status.name;
    status.state = std::move(state);
    return status;
}

// Reduces a list to its names, so an order check fails with a short readable message rather than
// whole statuses.
std::vector<std::string> names(const std::vector<RepoStatus>& list) {
    std::vector<std::string> out;
    for (const auto& status : list) out.push_back(status.name);
    return out;
}

// Pins the four actions together with their raw values and visible texts. The raw value is also
// the lookup key, so renaming one changes what fromRawValue accepts.
TEST(RepoRowAction, CasesInOrderWithTheirTexts) {
    struct Case {
        RepoRowAction action;
        std::string raw, title, symbol, labelForNotes;
    };
    // Row order matters here: row i is compared with allCases[i], so a new action has to be added
    // at the same position in both places.
    const std::vector<Case> cases = {
        {RepoRowAction::syncNow(), "syncNow", "Sync now", "arrow.clockwise", "Sync notes now"},
        {RepoRowAction::resolveConflicts(), "resolveConflicts", "Resolve conflicts",
         "exclamationmark.arrow.triangle.2.circlepath", "Resolve conflicts in notes"},
        {RepoRowAction::timeTravel(), "timeTravel", "Time-travel", "clock", "Open time-travel for notes"},
        {RepoRowAction::revealInFinder(), "revealInFinder", "Reveal in Finder", "folder", "Reveal notes in Finder"},
    };
    // Fatal on purpose: the loop indexes allCases by the table's size, and a shorter allCases
    // would be read past its end.
    ASSERT_EQ(RepoRowAction::allCases.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(RepoRowAction::allCases[i], c.action) << c.raw;
        EXPECT_EQ(c.action.rawValue(), c.raw);
        EXPECT_EQ(c.action.title(), c.title);
        EXPECT_EQ(c.action.symbolName(), c.symbol);
        EXPECT_EQ(c.action.accessibilityLabel("notes"), c.labelForNotes);
        // Closes the round trip: the text that rawValue gave for an action must lead back to that
        // same action.
        EXPECT_EQ(RepoRowAction::fromRawValue(c.raw), c.action);
    }
    // The name goes in as it is, nothing added between the parts.
    EXPECT_EQ(RepoRowAction::syncNow().accessibilityLabel(""), "Sync  now");
    // Non-ASCII names must come through byte for byte, with no escaping or case change.
    EXPECT_EQ(RepoRowAction::timeTravel().accessibilityLabel("Café ✓"), "Open time-travel for Café ✓");
    // Near misses must all fail, since the lookup compares the whole text exactly. The list covers
    // the empty text, wrong case, a title instead of a raw value, leading and trailing whitespace,
    // a trailing newline, and a mere prefix of revealInFinder.
    for (const char* raw : {"", "syncnow", "SyncNow", "sync now", " syncNow", "syncNow ", "timeTravel\n", "reveal"}) {
        EXPECT_EQ(RepoRowAction::fromRawValue(raw), std::nullopt) << raw;
    }
}

// Whole RepoRowActions values are compared, so the order of the buttons counts as well as their
// presence and the primary one.
TEST(RepoRowActionReducer, ActionsAndPrimaryByState) {
    const auto sync = RepoRowAction::syncNow();
    const auto resolve = RepoRowAction::resolveConflicts();
    const auto travel = RepoRowAction::timeTravel();
    const auto reveal = RepoRowAction::revealInFinder();
    struct Case {
        RepoSyncState state;
        RepoRowActions expected;
    };
    // Three groups come out of the six states. Behind, live and offline offer sync as the primary
    // action; a conflict puts resolve in its place; syncing and local-only keep just time travel
    // and reveal, with no primary at all. So conflict(2) gives resolve, travel, reveal, with
    // resolve as primary.
    const std::vector<Case> cases = {
        {RepoSyncState::behind(3, "laptop"), {{sync, travel, reveal}, sync}},
        {RepoSyncState::live(), {{sync, travel, reveal}, sync}},
        {RepoSyncState::offline(), {{sync, travel, reveal}, sync}},
        {RepoSyncState::conflict(2), {{resolve, travel, reveal}, resolve}},
        {RepoSyncState::syncing(), {{travel, reveal}, std::nullopt}},
        {RepoSyncState::localOnly(), {{travel, reveal}, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RepoRowActionReducer::actions(c.state), c.expected) << c.state.tag();
    }
    // Asks through contains what the table checked through equality. An absent primary has to go
    // together with sync missing from the list, otherwise a row could still offer a sync while one
    // is running.
    const auto syncing = RepoRowActionReducer::actions(RepoSyncState::syncing());
    EXPECT_FALSE(syncing.primary.has_value());
    EXPECT_FALSE(syncing.contains(sync));
    EXPECT_TRUE(syncing.contains(travel));
    EXPECT_FALSE(RepoRowActionReducer::actions(RepoSyncState::conflict(1)).contains(sync));
}

// Adding works as insert or replace by id, while removing filters by id. Neither looks at the name
// to find its target.
TEST(RepoListReducer, AddAndRemove) {
    const auto a = repo("a", "alpha");
    const auto b = repo("b", "beta");
    // Shares its id with the first status but differs in name and state, so a replacement can be
    // told apart from an untouched entry.
    const auto a2 = repo("a", "alpha-two", RepoSyncState::conflict(1));
    const auto c = repo("c", "gamma");
    struct Case {
        const char* what;
        std::vector<RepoStatus> list;
        RepoListAction action;
        std::vector<RepoStatus> expected;
    };
    // Add and remove treat duplicates differently. Adding a2 to {b, a, c, a} replaces the entry at
    // index 1 and leaves the one at index 3, giving {b, a2, c, a}; removing id "a" from {a, b, a2,
    // c} drops both matches and gives {b, c}. An unknown id appends on add and changes nothing on
    // remove.
    const std::vector<Case> cases = {
        {"add to empty", {}, RepoListAction::addRepo(a), {a}},
        {"new id appended", {a, b}, RepoListAction::addRepo(c), {a, b, c}},
        {"known id replaced in place", {a, b}, RepoListAction::addRepo(a2), {a2, b}},
        {"only the first of two replaced, nothing appended", {b, a, c, a}, RepoListAction::addRepo(a2), {b, a2, c, a}},
        {"remove every match", {a, b, a2, c}, RepoListAction::removeRepo("a"), {b, c}},
        {"remove unknown id", {a, b}, RepoListAction::removeRepo("zzz"), {a, b}},
        {"remove matches the id, not the name", {a, b}, RepoListAction::removeRepo("alpha"), {a, b}},
        {"remove from empty", {}, RepoListAction::removeRepo("a"), {}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(RepoListReducer::apply(k.list, k.action), k.expected) << k.what;
    }
}

// Equality covers the kind of action and the full status it carries, not just the repository id.
TEST(RepoListAction, EqualByCaseAndWholePayload) {
    const auto a = repo("a", "alpha");
    // The copy differs in state alone, which is enough to make two add actions unequal.
    auto aBusy = a;
    aBusy.state = RepoSyncState::syncing();
    EXPECT_EQ(RepoListAction::addRepo(a), RepoListAction::addRepo(a));
    EXPECT_NE(RepoListAction::addRepo(a), RepoListAction::addRepo(aBusy));
    EXPECT_EQ(RepoListAction::removeRepo("a"), RepoListAction::removeRepo("a"));
    EXPECT_NE(RepoListAction::removeRepo("a"), RepoListAction::removeRepo("b"));
    // Both sides refer to id "a", so the kind of action is what keeps them apart.
    EXPECT_NE(RepoListAction::addRepo(repo("a", "a")), RepoListAction::removeRepo("a"));
}

// Reconciling drops later duplicates, the reverse of addRepo, where the incoming status wins over
// the one already listed.
TEST(RepoListReducer, ReconcileKeepsTheFirstOfEachIdInSnapshotOrder) {
    const auto a = repo("a", "alpha");
    const auto b = repo("b", "beta");
    const auto aNewer = repo("a", "alpha-newer", RepoSyncState::syncing());
    // The second "a" comes last and is dropped although it has a different name and state:
    // position decides, not content.
    EXPECT_EQ(RepoListReducer::reconcile({a, b, aNewer}), (std::vector<RepoStatus>{a, b}));
    // Here alpha-newer comes before alpha, so it is the one kept. From {b, aNewer, a, b} the first
    // b and the first "a" remain, in the order in which they appeared.
    EXPECT_EQ(names(RepoListReducer::reconcile({b, aNewer, a, b})),
              (std::vector<std::string>{"beta", "alpha-newer"}));
    EXPECT_TRUE(RepoListReducer::reconcile({}).empty());
    // The snapshot alone decides: a previous list leaves no trace.
    auto displayed = RepoListReducer::apply({a, b}, RepoListAction::addRepo(repo("c", "gamma")));
    // The earlier list held a, b and the added c. Reconcile receives just the snapshot {b}, so a
    // and c disappear without any remove action.
    displayed = RepoListReducer::reconcile({b});
    EXPECT_EQ(displayed, (std::vector<RepoStatus>{b}));
}

// Extracts the done flags in step order, so the gating table can compare them as one row.
std::vector<bool> doneFlags(const OnboardingChecklist& checklist) {
    std::vector<bool> out;
    for (const auto& step : checklist.steps) out.push_back(step.done);
    return out;
}

// Pins ids, titles, texts and order for the initial facts, where nothing has been done yet.
TEST(OnboardingChecklist, StepsTextsInOrder) {
    const auto checklist = OnboardingChecklist::from(OnboardingFacts::initial);
    // Must stop the test on failure, because the checks below index three steps directly.
    ASSERT_EQ(checklist.steps.size(), 3u);
    EXPECT_EQ(checklist.steps[0],
              (OnboardingChecklist::Step{
                  "add", "Add a project",
                  "Pick a folder on your Mac (or clone from Quillbank). Orvel starts versioning it instantly.", false}));
    // The escaped bytes are the UTF-8 form of an em dash. A hex escape takes in as many hex digits
    // as follow it, so the space after the last byte is what ends it; a letter such as "a" placed
    // there would be read as part of the number.
    EXPECT_EQ(checklist.steps[1],
              (OnboardingChecklist::Step{"edit", "Make an edit",
                                         "Change a file in the project. Orvel snapshots it automatically "
                                         "\xE2\x80\x94 no commit, no stage.",
                                         false}));
    EXPECT_EQ(checklist.steps[2],
              (OnboardingChecklist::Step{
                  "run", "See your first run",
                  "Open the timeline. Your edits show up as a milestone you can travel back to.", false}));
    EXPECT_EQ(checklist.currentStep(), checklist.steps[0]);
    EXPECT_FALSE(checklist.isComplete());
    EXPECT_FALSE(checklist.finderDriveAvailable);
    EXPECT_EQ(OnboardingFacts::initial, (OnboardingFacts{0, false, false, false}));
}

// A step counts as done only if the steps before it are done too, whatever the later facts say.
TEST(OnboardingChecklist, StepsAreDoneInOrderOnly) {
    struct Case {
        OnboardingFacts facts;
        std::vector<bool> done;
        std::optional<std::string> current;
    };
    // With facts {2, false, true, false} the run fact is set, but the edit is missing, so the
    // flags are {true, false, false} and "edit" stays current. A count of 0 or -1 means no project
    // and blocks all three steps; any positive count, up to INT64_MAX, satisfies the first. The
    // last fact, the Finder drive, moves no step.
    const std::vector<Case> cases = {
        {{0, false, false, false}, {false, false, false}, "add"},
        {{0, true, true, true}, {false, false, false}, "add"},
        {{-1, true, true, false}, {false, false, false}, "add"},
        {{1, false, false, false}, {true, false, false}, "edit"},
        {{2, false, true, false}, {true, false, false}, "edit"},
        {{1, true, false, false}, {true, true, false}, "run"},
        {{1, true, true, false}, {true, true, true}, std::nullopt},
        {{INT64_MAX, true, true, true}, {true, true, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto checklist = OnboardingChecklist::from(c.facts);
        EXPECT_EQ(doneFlags(checklist), c.done) << c.facts.repoCount;
        const auto current = checklist.currentStep();
        // Maps the optional step to its optional id, so a finished checklist compares as nullopt
        // instead of dereferencing a missing step.
        EXPECT_EQ(current ? std::optional<std::string>(current->id) : std::nullopt, c.current);
        // Completion and the current step have to agree: the checklist is complete exactly when no
        // step is left to point at.
        EXPECT_EQ(checklist.isComplete(), !c.current.has_value());
        EXPECT_EQ(checklist.finderDriveAvailable, c.facts.finderDriveAvailable);
    }
    // With no steps nothing is open, so an empty checklist counts as complete and has no current
    // step.
    EXPECT_TRUE(OnboardingChecklist({}, false).isComplete());
    EXPECT_EQ(OnboardingChecklist({}, false).currentStep(), std::nullopt);
}

// The label spells out the state in words, because the symbol alone would not tell a screen reader
// whether the step is done.
TEST(OnboardingChecklist, StepSymbolAndLabel) {
    const OnboardingChecklist::Step done{"add", "Add a project", "", true};
    const OnboardingChecklist::Step open{"run", "See your first run", "", false};
    EXPECT_EQ(done.symbolName(), "checkmark.circle.fill");
    EXPECT_EQ(open.symbolName(), "circle");
    EXPECT_EQ(done.accessibilityLabel(), "Add a project: done");
    EXPECT_EQ(open.accessibilityLabel(), "See your first run: not yet");
}

TEST(OnboardingChecklist, FinderDriveStatusNamesTheProductAsFirstBuilt) {
    // The message is built once, on first use; only this test uses it.
    const platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    const std::string unavailable =
        "The Finder drive isn't mounted yet. Your synced folder and menu bar still work. "
        "If it doesn't appear, check Drive in Finder in Quillbank Setup.";
    // This call has to come before the bundle is renamed below, since it is the one that fixes the
    // name in the text.
    EXPECT_EQ(OnboardingChecklist::finderDriveUnavailableMessage(), unavailable);

    const auto without = OnboardingChecklist::from({1, true, false, false});
    // Returns a changed copy. The original is const and is compared again afterwards, and
    // switching the flag back must give a value equal to it.
    const auto with = without.withFinderDriveAvailable(true);
    EXPECT_EQ(with.steps, without.steps);
    EXPECT_TRUE(with.finderDriveAvailable);
    EXPECT_EQ(with.finderDriveStatusDetail(), "Virtual Finder drive is available.");
    EXPECT_EQ(without.finderDriveStatusDetail(), unavailable);
    EXPECT_EQ(with.withFinderDriveAvailable(false), without);

    // Overrides the first bundle while that one is still in scope. The name is now "Other", yet
    // the message must still say Quillbank.
    const platform::bundle::ScopedMainBundle renamed{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Other"}})};
    EXPECT_EQ(OnboardingChecklist::finderDriveUnavailableMessage(), unavailable);
    // Comparing addresses shows that both calls return a reference to the same stored string, not
    // two equal copies.
    EXPECT_EQ(&OnboardingChecklist::finderDriveUnavailableMessage(),
              &OnboardingChecklist::finderDriveUnavailableMessage());
}

// One call of the reducer per row. It has no memory of its own: what happened before is carried
// entirely by the presentation passed in.
TEST(OnboardingSheetReducer, Table) {
    using P = OnboardingSheetPresentation;
    struct Case {
        const char* what;
        bool reposEmpty, checklistComplete;
        P current;
        bool suppress;
        P expected;
    };
    // The three flags read, in order, as sheet showing, already presented, and opened
    // automatically. A first run goes from {false, false, false} to {true, true, true}; once
    // closed it is {false, true, false}, and the second flag keeps it from opening again. A
    // complete checklist also sets that flag, but merely having projects does not.
    const std::vector<Case> cases = {
        // Without suppression.
        {"first run opens automatically", true, false, {false, false, false}, false, {true, true, true}},
        {"applying again changes nothing", true, false, {true, true, true}, false, {true, true, true}},
        {"closed after presenting once stays closed", true, false, {false, true, false}, false, {false, true, false}},
        {"complete checklist: stays closed, counted as presented", true, true, {false, false, false}, false,
         {false, true, false}},
        {"projects present: nothing opens", false, false, {false, false, false}, false, {false, false, false}},
        {"user-opened sheet stays user-opened", true, false, {true, false, false}, false, {true, true, false}},
        {"user-opened sheet with projects stays", false, false, {true, true, false}, false, {true, true, false}},
        {"complete closes an automatic sheet", false, true, {true, true, true}, false, {false, true, false}},
        {"complete closes a user sheet", true, true, {true, false, false}, false, {false, true, false}},
        // With suppression: only a user-opened sheet stays.
        {"suppressed automatic sheet closes and is forgotten", true, false, {true, true, true}, true,
         {false, false, false}},
        {"suppressed user sheet stays", true, true, {true, true, false}, true, {true, true, false}},
        {"suppressed and not showing: unchanged", true, false, {false, true, true}, true, {false, true, true}},
        {"suppressed, nothing yet: no automatic opening", true, false, {false, false, false}, true,
         {false, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OnboardingSheetReducer::apply(c.reposEmpty, c.checklistComplete, c.current, c.suppress), c.expected)
            << c.what;
    }
}

// Suppression clears the presented flag of an automatic sheet as well as hiding it. Were that flag
// kept, the last call would see a sheet already presented and leave it closed.
TEST(OnboardingSheetReducer, SuppressedAutomaticSheetOpensAgainLater) {
    const auto opened = OnboardingSheetReducer::apply(true, false, {}, false);
    EXPECT_EQ(opened, (OnboardingSheetPresentation{true, true, true}));
    const auto suppressed = OnboardingSheetReducer::apply(true, false, opened, true);
    EXPECT_EQ(suppressed, (OnboardingSheetPresentation{false, false, false}));
    EXPECT_EQ(OnboardingSheetReducer::apply(true, false, suppressed, false), opened);
}

}  // namespace
}  // namespace orvel::sync_model::repo_rows_and_onboarding_tests
