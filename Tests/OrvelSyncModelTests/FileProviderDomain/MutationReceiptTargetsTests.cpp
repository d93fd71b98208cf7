/*
 * Checks how AliasStore records the result of a mutation against a target taken beforehand. A
 * target is a snapshot of one revision, held by an alias or by the stable receipt, plus snapshots
 * of companions that should move with it. Recording compares the primary snapshot with the store:
 * a match is replaced, a revision that moved on is left alone, and a binding that is gone throws
 * conflictingBinding. A companion is written only when the primary matched and the companion
 * itself is still current. Many tests compare the store's text before and after a call to show
 * that a refused call wrote nothing.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/FileProviderDomain/AliasStoreTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::mutation_receipt_targets_tests {
namespace {

using testing::aliasErrorOf;
using testing::AliasCase;
using testing::AliasStore;
using testing::AliasStoreContainer;
using testing::fileID;
using testing::item;
using test_support::ForkedChild;
using Entry = CallbackAliasEntry;
using State = CallbackAliasEntryState;
using Target = FileProviderCallbackAliasStore::MutationReceiptTarget;
using Snapshot = MutationReceiptSnapshot;
using Kind = MutationReceiptKind;
using Receipts = FileProviderIdentifierMap<std::string>;

// The logical identifier most tests bind to. Other digits given to item() make different logical
// identifiers, while fileID() makes the callback identifiers that serve as alias keys.
const std::string L = item('1');
const std::string kRoot(AliasStore::rootContainerIdentifier);

// GoogleTest builds a new fixture for each test, but the table tests reuse one container for all
// their rows, so each row has to replace the whole store.
class MutationReceiptTargets : public ::testing::Test {
protected:
    AliasStore::ContainerURL url() const { return container.url(); }
    // Puts the aliases and stable receipts in place.
    void given(std::map<std::string, Entry> aliases, std::optional<Receipts> stable = std::nullopt) {
        // Starts from an empty Store instead of loading the present one, so aliases and receipts
        // of an earlier call do not survive. The table loops and the tests that call given() twice
        // depend on that.
        FileProviderCallbackAliasStore::Store store;
        for (auto& [key, entry] : aliases) store.aliases.emplace(key, entry);
        // Without an argument the receipts stay nullopt, which means there is no receipt map at
        // all.
        store.stableReceipts = std::move(stable);
        container.save(store);
    }
    // Builds a committed entry. The argument order differs from Entry's, where the proposal comes
    // first: boundTo(L, "x") gives {nullopt, L, "x", committed}. A pending entry is the opposite
    // shape, with a proposal and neither a bound identifier nor a revision.
    static Entry boundTo(const std::string& logicalID, std::optional<std::string> revision,
                         std::optional<std::string> proposal = std::nullopt) {
        return Entry{std::move(proposal), logicalID, std::move(revision), State::committed};
    }
    // Loads on every call. Tests that check or edit several fields together keep one result in a
    // local.
    FileProviderCallbackAliasStore::Store stored() const { return container.load(); }
    AliasStoreContainer container;
};

// Covers which side becomes the primary and which the companion, for the three ways of taking a
// target.
TEST_F(MutationReceiptTargets, EveryTargetShape) {
    struct Case {
        const char* name;
        std::map<std::string, Entry> aliases;
        std::optional<Receipts> stable;
        // Receives the container URL as an argument, so the lambdas in the table need no captures.
        std::function<Target(const AliasStore::ContainerURL&)> take;
        Target expected;
    };
    // For uniqueMutationReceiptTarget a stable receipt wins: with L at "s" and one alias at "x",
    // the primary is L at "s" and the alias is the companion. An alias bound to item('2') does not
    // count. Without a stable receipt the single alias becomes the primary, and the companion
    // records that no receipt existed (nullopt). Two aliases beside a stable receipt give no
    // companions, since neither is the obvious one. A pending alias is not bound yet, so it leaves
    // the bare stable target.
    const std::vector<Case> cases = {
        {"alias target (mutationReceiptTarget)",
         {{fileID(1), boundTo(L, "x")}},
         Receipts{{L, "s"}},
         [](const auto& url) { return *AliasStore::mutationReceiptTarget(fileID(1), L, url); },
         Target{fileID(1), L, "x", Kind::privateAlias, {Snapshot{L, "s", Kind::stableLogicalID}}}},
        {"alias target without stable receipt",
         {{fileID(1), boundTo(L, std::nullopt)}},
         std::nullopt,
         [](const auto& url) { return *AliasStore::mutationReceiptTarget(fileID(1), L, url); },
         Target{fileID(1), L, std::nullopt, Kind::privateAlias, {Snapshot{L, std::nullopt, Kind::stableLogicalID}}}},
        {"stable target with one alias",
         {{fileID(1), boundTo(L, "x")}, {fileID(2), boundTo(item('2'), "y")}},
         Receipts{{L, "s"}},
         [](const auto& url) { return AliasStore::uniqueMutationReceiptTarget(L, url); },
         Target{L, L, "s", Kind::stableLogicalID, {Snapshot{fileID(1), "x", Kind::privateAlias}}}},
        {"stable target with two aliases: no companions",
         {{fileID(1), boundTo(L, "x")}, {fileID(2), boundTo(L, "y")}},
         Receipts{{L, "s"}},
         [](const auto& url) { return AliasStore::uniqueMutationReceiptTarget(L, url); },
         Target{L, L, "s", Kind::stableLogicalID, {}}},
        {"bare stable target",
         {{fileID(1), Entry{L, std::nullopt, std::nullopt, State::pending}}},
         std::nullopt,
         [](const auto& url) { return AliasStore::uniqueMutationReceiptTarget(L, url); },
         Target{L, L, std::nullopt, Kind::stableLogicalID, {}}},
        {"single-alias target",
         {{fileID(1), boundTo(L, "x")}},
         std::nullopt,
         [](const auto& url) { return AliasStore::uniqueMutationReceiptTarget(L, url); },
         Target{fileID(1), L, "x", Kind::privateAlias, {Snapshot{L, std::nullopt, Kind::stableLogicalID}}}},
        {"creation without callback identifier: the unique target",
         {{fileID(1), boundTo(L, "x")}},
         std::nullopt,
         [](const auto& url) { return AliasStore::createMutationReceiptTarget(std::nullopt, L, url); },
         Target{fileID(1), L, "x", Kind::privateAlias, {Snapshot{L, std::nullopt, Kind::stableLogicalID}}}},
        {"creation for a pending alias proposed L",
         {{fileID(1), Entry{L, std::nullopt, std::nullopt, State::pending}}},
         Receipts{{L, "s"}},
         [](const auto& url) { return AliasStore::createMutationReceiptTarget(fileID(1), L, url); },
         Target{fileID(1), L, std::nullopt, Kind::privateAlias, {Snapshot{L, "s", Kind::stableLogicalID}}}},
        {"creation for an alias bound to L",
         {{fileID(1), boundTo(L, "x", item('9'))}},
         std::nullopt,
         [](const auto& url) { return AliasStore::createMutationReceiptTarget(fileID(1), L, url); },
         Target{fileID(1), L, "x", Kind::privateAlias, {Snapshot{L, std::nullopt, Kind::stableLogicalID}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        given(c.aliases, c.stable);
        // Has to come after given(), which itself rewrites the store.
        const std::string before = container.storeText();
        EXPECT_EQ(c.take(url()), c.expected);
        EXPECT_EQ(container.storeText(), before);  // targets only read
    }
}

// The throwing lookups refuse when the choice is ambiguous or the alias belongs to another
// identifier. The optional-returning lookup at the end reports the same kinds of mismatch as
// nullopt.
TEST_F(MutationReceiptTargets, TargetsThatCannotBeTaken) {
    struct Case {
        const char* name;
        std::map<std::string, Entry> aliases;
        std::optional<Receipts> stable;
        std::function<void()> take;
    };
    // The returned lambda runs later, from the table, so it holds its own copy of callbackID. The
    // identifier asked for is L in every row that uses it, and only the stored alias varies.
    const auto target = [this](std::optional<std::string> callbackID) {
        return [this, callbackID] { (void)AliasStore::createMutationReceiptTarget(callbackID, L, url()); };
    };
    // Two aliases at "x" and "y" with no stable receipt leave no way to pick a primary. The same
    // two aliases are acceptable once a stable receipt exists, as EveryTargetShape shows. For a
    // named callback identifier, a pending alias is judged by its proposal and a committed one by
    // its binding.
    const std::vector<Case> cases = {
        {"two aliases bound to L and no stable receipt",
         {{fileID(1), boundTo(L, "x")}, {fileID(2), boundTo(L, "y")}},
         std::nullopt,
         [this] { (void)AliasStore::uniqueMutationReceiptTarget(L, url()); }},
        {"creation without callback identifier and two aliases",
         {{fileID(1), boundTo(L, "x")}, {fileID(2), boundTo(L, "y")}},
         std::nullopt,
         target(std::nullopt)},
        {"creation for an alias proposed another identifier",
         {{fileID(1), Entry{item('2'), std::nullopt, std::nullopt, State::pending}}},
         std::nullopt,
         target(fileID(1))},
        {"creation for an alias bound to another identifier",
         {{fileID(1), boundTo(item('2'), "x", item('3'))}},
         std::nullopt,
         target(fileID(1))},
        {"creation for a callback identifier without alias", {}, std::nullopt, target(fileID(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        given(c.aliases, c.stable);
        const std::string before = container.storeText();
        EXPECT_EQ(aliasErrorOf(c.take), AliasCase::conflictingBinding);
        EXPECT_EQ(container.storeText(), before);  // never creates an alias
    }
    // Replaces the last row's store. Both entries miss one half of what is needed: fileID(1) is
    // committed but to item('2'), fileID(2) concerns L but is still pending.
    given({{fileID(1), boundTo(item('2'), "x")}, {fileID(2), Entry{L, std::nullopt, std::nullopt, State::pending}}});
    EXPECT_EQ(AliasStore::mutationReceiptTarget(fileID(1), L, url()), std::nullopt);  // bound elsewhere
    EXPECT_EQ(AliasStore::mutationReceiptTarget(fileID(2), L, url()), std::nullopt);  // pending
    EXPECT_EQ(AliasStore::mutationReceiptTarget(fileID(3), L, url()), std::nullopt);  // missing
}

// Taking a target creates no file. The first successful recording does.
TEST_F(MutationReceiptTargets, WithoutStoreTheStableTargetCreatesTheReceiptOnce) {
    const Target target = AliasStore::uniqueMutationReceiptTarget(L, url());
    EXPECT_EQ(target, (Target{L, L, std::nullopt, Kind::stableLogicalID, {}}));
    EXPECT_FALSE(container.hasStoreFile());
    // The target's nullopt revision means "no receipt yet", which still holds here, so recording
    // is allowed and creates the entry.
    EXPECT_TRUE(AliasStore::recordSuccessfulMutation(target, L, "R", url()));
    EXPECT_EQ(stored().stableReceipts, (Receipts{{L, "R"}}));
    // The receipt is now R, not none: the same target is stale.
    const std::string before = container.storeText();
    EXPECT_FALSE(AliasStore::recordSuccessfulMutation(target, L, "R2", url()));
    EXPECT_EQ(container.storeText(), before);
}

// Both snapshots still hold: the alias is at "X" and L has no stable receipt. The alias therefore
// goes from "X" to "R", and the companion's nullopt lets the stable receipt be created at "R".
TEST_F(MutationReceiptTargets, SingleAliasTargetSetsTheAliasAndCreatesTheStableReceipt) {
    given({{fileID(1), boundTo(L, "X", item('7'))}});
    const Target target = AliasStore::uniqueMutationReceiptTarget(L, url());
    EXPECT_TRUE(AliasStore::recordSuccessfulMutation(target, L, "R", url()));
    const auto store = stored();
    // Only the revision changes. The proposal item('7') must survive, although it differs from the
    // bound identifier L.
    EXPECT_EQ(store.aliases.at(fileID(1)), boundTo(L, "R", item('7')));
    EXPECT_EQ(store.stableReceipts, (Receipts{{L, "R"}}));
}

// The reverse of the single-alias case: the stable receipt goes from "S" to "R" as the primary,
// and the alias goes from "X" to "R" as its companion.
TEST_F(MutationReceiptTargets, StableTargetWithOneAliasUpdatesBoth) {
    given({{fileID(1), boundTo(L, "X")}}, Receipts{{L, "S"}});
    const Target target = AliasStore::uniqueMutationReceiptTarget(L, url());
    EXPECT_TRUE(AliasStore::recordSuccessfulMutation(target, L, "R", url()));
    EXPECT_EQ(stored().aliases.at(fileID(1)).revision, "R");
    EXPECT_EQ(stored().stableReceipts, (Receipts{{L, "R"}}));
}

TEST_F(MutationReceiptTargets, StaleCompanionIsSkippedWhileThePrimaryIsRecorded) {
    given({{fileID(1), boundTo(L, "X")}}, Receipts{{L, "S"}});
    const Target target = AliasStore::uniqueMutationReceiptTarget(L, url());
    // Removing and binding again leaves the alias on the same key and the same logical identifier.
    // Its revision alone differs from the snapshot ("other" against "X"), so this is a stale
    // companion and not a conflict.
    AliasStore::removeCallback(fileID(1), url());
    AliasStore::bind(fileID(1), L, std::string("other"), url());  // the companion moved on
    // True speaks for the primary only. It does not promise that the companions were written.
    EXPECT_TRUE(AliasStore::recordSuccessfulMutation(target, L, "R", url()));
    EXPECT_EQ(stored().stableReceipts, (Receipts{{L, "R"}}));
    EXPECT_EQ(stored().aliases.at(fileID(1)).revision, "other");
}

// Arguments: container. Records "newer" for fileID(1) of L through a target
// of its own.
const ForkedChild::RegisterRole recordNewerRole(
    "mutation receipt: record newer", [](const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        // at() throws when the path argument is missing, so the role cannot run on an empty path.
        const AliasStore::ContainerURL url = std::filesystem::path(arguments.at(0));
        // Takes and records in one step, so the snapshot is fresh. Dereferencing the result relies
        // on the parent having bound fileID(1) to L before it started the child. Exit code 0 means
        // recorded, 1 means stale.
        return AliasStore::recordSuccessfulMutation(*AliasStore::mutationReceiptTarget(fileID(1), L, url), L, "newer",
                                                    url)
                   ? 0
                   : 1;
    });

TEST_F(MutationReceiptTargets, TargetTakenBeforeAnotherProcessRecordedIsStale) {
    given({{fileID(1), boundTo(L, "X")}}, Receipts{{L, "S"}});
    // Has to be taken before the child starts, because this is the snapshot that the child's
    // recording makes stale.
    const Target target = *AliasStore::mutationReceiptTarget(fileID(1), L, url());
    ForkedChild other("mutation receipt: record newer", {container.path().string()});
    // Waiting makes the order certain: the child has finished before this process records. Without
    // its recording the target would still be current and the checks below would mean nothing.
    ASSERT_EQ(other.wait(), 0);
    const std::string afterOther = container.storeText();
    EXPECT_FALSE(AliasStore::recordSuccessfulMutation(target, L, "mine", url()));
    EXPECT_EQ(container.storeText(), afterOther);
    EXPECT_EQ(stored().aliases.at(fileID(1)).revision, "newer");
}

// The primary decides for the whole target: when it is stale, no companion is written, however
// current it is.
TEST_F(MutationReceiptTargets, StaleAliasTargetLeavesItsStillCurrentCompanionAlone) {
    given({{fileID(1), boundTo(L, "X")}}, Receipts{{L, "S"}});
    const Target target = *AliasStore::mutationReceiptTarget(fileID(1), L, url());
    // Edits the store directly instead of recording, because recording would move the stable
    // receipt along with the alias. Now the primary snapshot "X" is stale while the companion
    // snapshot "S" still matches.
    auto store = stored();
    store.aliases.at(fileID(1)).revision = "Y";  // the alias moved on, the stable receipt did not
    container.save(store);
    const std::string before = container.storeText();
    EXPECT_FALSE(AliasStore::recordSuccessfulMutation(target, L, "R", url()));
    EXPECT_EQ(container.storeText(), before);
    EXPECT_EQ(stored().stableReceipts, (Receipts{{L, "S"}}));
}

// Separates a conflict from staleness. A newer revision on the same binding makes recording return
// false, but a primary whose alias is missing, pending or bound to something else throws.
TEST_F(MutationReceiptTargets, PrimaryThatNoLongerNamesTheBindingConflicts) {
    struct Case {
        const char* name;
        std::map<std::string, Entry> aliases;
        Target target;
    };
    // Written by hand, since the store would not hand out such a target for these stores. It has
    // no companions, so only the check of the primary is in play.
    const Target aliasTarget{fileID(1), L, "X", Kind::privateAlias, {}};
    // The alias bound elsewhere keeps revision "X", so comparing revisions alone would accept it.
    // Likewise the last row's nullopt matches the missing receipt, and it fails because a stable
    // target must name the logical identifier itself, not item('2') for L.
    const std::vector<Case> cases = {
        {"alias gone", {}, aliasTarget},
        {"alias pending", {{fileID(1), Entry{L, std::nullopt, std::nullopt, State::pending}}}, aliasTarget},
        {"alias bound elsewhere", {{fileID(1), boundTo(item('2'), "X")}}, aliasTarget},
        {"alias key that is not a callback identifier", {}, Target{item('3'), L, "X", Kind::privateAlias, {}}},
        {"stable target naming another identifier", {}, Target{item('2'), L, std::nullopt, Kind::stableLogicalID, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        given(c.aliases);
        const std::string before = container.storeText();
        EXPECT_EQ(aliasErrorOf([&] { AliasStore::recordSuccessfulMutation(c.target, L, "R", url()); }),
                  AliasCase::conflictingBinding);
        EXPECT_EQ(container.storeText(), before);
    }
}

// Bad arguments are reported as malformedStore even though no store exists here.
TEST_F(MutationReceiptTargets, RecordArgumentChecks) {
    const Target stable{L, L, std::nullopt, Kind::stableLogicalID, {}};
    // Has a revision, so the rule that a parent target needs one is met, and the root row fails
    // because the root container takes no parent revision.
    const Target root{kRoot, kRoot, "p", Kind::stableLogicalID, {}};
    const Target parent{item('2'), item('2'), "p", Kind::stableLogicalID, {}};
    // A parent revision can only replace a known earlier one. Recording "P" over this target's
    // nullopt is therefore refused.
    const Target parentWithoutRevision{item('2'), item('2'), std::nullopt, Kind::stableLogicalID, {}};
    const std::optional<Target> none;
    // The arguments of recordSuccessfulCreate are the child target, child identifier, optional
    // parent target, parent identifier, child revision, optional parent revision and container. A
    // parent revision needs a parent target that has a revision and names the same parent.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"mutation of an invalid target identifier",
         [&] { AliasStore::recordSuccessfulMutation(Target{"x", "x", std::nullopt, Kind::stableLogicalID, {}}, "x", "R", url()); }},
        {"mutation for another identifier", [&] { AliasStore::recordSuccessfulMutation(stable, item('2'), "R", url()); }},
        {"mutation with an empty revision", [&] { AliasStore::recordSuccessfulMutation(stable, L, "", url()); }},
        {"create of an invalid child", [&] { AliasStore::recordSuccessfulCreate(stable, "x", none, kRoot, "R", std::nullopt, url()); }},
        {"create under an invalid parent", [&] { AliasStore::recordSuccessfulCreate(stable, L, none, "x", "R", std::nullopt, url()); }},
        {"create with a child target of another identifier",
         [&] { AliasStore::recordSuccessfulCreate(stable, item('2'), none, kRoot, "R", std::nullopt, url()); }},
        {"create with a parent target of another identifier",
         [&] { AliasStore::recordSuccessfulCreate(stable, L, parent, item('3'), "R", std::string("P"), url()); }},
        {"create with an empty child revision",
         [&] { AliasStore::recordSuccessfulCreate(stable, L, none, kRoot, "", std::nullopt, url()); }},
        {"create with a parent revision but no parent target",
         [&] { AliasStore::recordSuccessfulCreate(stable, L, none, kRoot, "R", std::string("P"), url()); }},
        {"create with an empty parent revision",
         [&] { AliasStore::recordSuccessfulCreate(stable, L, parent, item('2'), "R", std::string(), url()); }},
        {"create with a parent revision and a parent target without revision",
         [&] { AliasStore::recordSuccessfulCreate(stable, L, parentWithoutRevision, item('2'), "R", std::string("P"), url()); }},
        {"create with a parent revision for the root container",
         [&] { AliasStore::recordSuccessfulCreate(stable, L, root, kRoot, "R", std::string("P"), url()); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(aliasErrorOf(call), AliasCase::malformedStore) << name;
    }
    // All calls share this container, so a single one that wrote before refusing would leave a
    // file behind.
    EXPECT_FALSE(container.hasStoreFile());
}

TEST_F(MutationReceiptTargets, CreateUnderTheRootRecordsOnlyTheChild) {
    // With no store and no callback identifier this is the bare stable target, which is why no
    // alias appears afterwards.
    const Target child = AliasStore::createMutationReceiptTarget(std::nullopt, L, url());
    AliasStore::recordSuccessfulCreate(child, L, std::nullopt, kRoot, "R", std::nullopt, url());
    EXPECT_EQ(stored().stableReceipts, (Receipts{{L, "R"}}));
    EXPECT_TRUE(stored().aliases.empty());
}

// The pending alias proposed L, so the creation turns it into a committed binding at "R". The
// child's companion, L's missing stable receipt, is created at "R", and the parent's receipt goes
// from "P0" to "P1" in the same call.
TEST_F(MutationReceiptTargets, CreateCommitsAPendingAliasAndRecordsTheParent) {
    const std::string parentID = item('2');
    given({{fileID(1), Entry{L, std::nullopt, std::nullopt, State::pending}}}, Receipts{{parentID, "P0"}});
    const Target child = AliasStore::createMutationReceiptTarget(fileID(1), L, url());
    const Target parent = AliasStore::uniqueMutationReceiptTarget(parentID, url());
    AliasStore::recordSuccessfulCreate(child, L, parent, parentID, "R", std::string("P1"), url());
    const auto store = stored();
    EXPECT_EQ(store.aliases.at(fileID(1)), boundTo(L, "R", L));
    EXPECT_EQ(store.stableReceipts, (Receipts{{L, "R"}, {parentID, "P1"}}));
}

// A committed alias may lack a proposal. The creation then fills it with the item part of the
// logical identifier: "mount:Drive/" followed by L gives the proposal L, while the binding keeps
// the whole string.
TEST_F(MutationReceiptTargets, CreateForABindingWithoutProposalTakesItFromTheLogicalIdentifier) {
    const std::string mount = "mount:Drive/" + L;
    given({{fileID(1), boundTo(mount, std::nullopt)}});
    const Target child = AliasStore::createMutationReceiptTarget(fileID(1), mount, url());
    AliasStore::recordSuccessfulCreate(child, mount, std::nullopt, kRoot, "R", std::nullopt, url());
    EXPECT_EQ(stored().aliases.at(fileID(1)), boundTo(mount, "R", L));
}

// Child and parent are judged separately when one is merely stale. The child's snapshot says "X"
// but the store has "Y", so the child is passed over without an error and the parent still goes
// from "P0" to "P1".
TEST_F(MutationReceiptTargets, CreateSkipsAStaleChildAndStillRecordsTheParent) {
    const std::string parentID = item('2');
    given({{fileID(1), boundTo(L, "X")}}, Receipts{{parentID, "P0"}});
    const Target child = AliasStore::createMutationReceiptTarget(fileID(1), L, url());
    const Target parent = AliasStore::uniqueMutationReceiptTarget(parentID, url());
    auto store = stored();
    store.aliases.at(fileID(1)).revision = "Y";
    container.save(store);
    AliasStore::recordSuccessfulCreate(child, L, parent, parentID, "R", std::string("P1"), url());
    const auto after = stored();
    EXPECT_EQ(after.aliases.at(fileID(1)).revision, "Y");
    EXPECT_EQ(after.stableReceipts, (Receipts{{parentID, "P1"}}));  // the child's companion untouched too
}

// A conflict, unlike staleness, cancels the whole creation. The child is valid here and would be
// committed by itself, so an unchanged store shows that nothing is saved until the parent has
// passed too.
TEST_F(MutationReceiptTargets, ConflictingParentDropsTheChildsChanges) {
    const std::string parentID = item('2');
    given({{fileID(1), Entry{L, std::nullopt, std::nullopt, State::pending}}, {fileID(2), boundTo(parentID, "P0")}});
    const Target child = AliasStore::createMutationReceiptTarget(fileID(1), L, url());
    // Takes the parent through its alias, so that removing that alias below leaves the target
    // naming a binding that no longer exists.
    const Target parent = *AliasStore::mutationReceiptTarget(fileID(2), parentID, url());
    AliasStore::removeCallback(fileID(2), url());
    const std::string before = container.storeText();
    EXPECT_EQ(aliasErrorOf([&] {
                  AliasStore::recordSuccessfulCreate(child, L, parent, parentID, "R", std::string("P1"), url());
              }),
              AliasCase::conflictingBinding);
    EXPECT_EQ(container.storeText(), before);
}

TEST_F(MutationReceiptTargets, CreateForAnAliasThatLostItsProposalConflicts) {
    given({{fileID(1), Entry{L, std::nullopt, std::nullopt, State::pending}}});
    const Target child = AliasStore::createMutationReceiptTarget(fileID(1), L, url());
    // Same key and still pending, but now proposed for item('5'). The target's nullopt revision
    // would still match, so the proposal is what reveals that the alias is no longer meant for L.
    given({{fileID(1), Entry{item('5'), std::nullopt, std::nullopt, State::pending}}});
    const std::string before = container.storeText();
    EXPECT_EQ(aliasErrorOf([&] { AliasStore::recordSuccessfulCreate(child, L, std::nullopt, kRoot, "R", std::nullopt, url()); }),
              AliasCase::conflictingBinding);
    EXPECT_EQ(container.storeText(), before);
}

}  // namespace
}  // namespace orvel::sync_model::mutation_receipt_targets_tests
