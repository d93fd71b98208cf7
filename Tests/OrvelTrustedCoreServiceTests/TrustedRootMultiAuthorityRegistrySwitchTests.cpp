// The staged authority switch: the coordinate states and their moves,
// staging, commit and abort refusals, retained resources, cutover evidence
// and epochs.

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <stdexcept>

#include "AuthorityRegistryTestSupport.hpp"

namespace orvel::authority_registry_test {
namespace registry_switch_tests {

using Case = TrustedUnifiedActivationError::Case;

// A registry with authorities A, B and C of (acct, main) registered.
struct SwitchFixture {
    // Members are destroyed in reverse order, so the registry goes before the collaborators and
    // the root it was opened with.
    RegistryRootFixture root;
    RegistryTestCollaborators with;
    std::unique_ptr<TrustedRootMultiAuthorityRegistry> registry;

    // Three registrations use up revisions 1 to 3, so the first switch operation of a test takes
    // revision 4. A test that needs another verifier has to pass it in here, because the registry
    // is opened at once.
    explicit SwitchFixture(RegistryTestCollaborators collaborators = {}) : with(std::move(collaborators)) {
        registry = root.open(with);
        for (const char* id : {"A", "B", "C"}) registerUnsigned(*registry, registryDescriptor(id), std::string("reg-") + id);
    }

    // Stages on (acct, main) with a well-formed preflight of the target, leaving the expected
    // authority, the target and the operation ID as the things a test can get wrong.
    TrustedUnifiedAuthorityRegistryReceipt stage(const std::optional<std::string>& expected, const std::string& target,
                                                 const std::string& operationID) {
        return registry->stageAuthoritySwitch("acct", "main", expected, target, registryPreflight(target), operationID);
    }
    // Builds the evidence from the same preflight that stage uses for this target, so the digests
    // agree. The caller must name the retained resources when the previous authority has bindings;
    // with none the default is enough.
    TrustedUnifiedAuthorityRegistryReceipt commit(const std::string& stagedOperationID, const std::string& target,
                                                  const std::string& operationID,
                                                  std::vector<std::string> retained = {}) {
        return registry->commitAuthoritySwitch(
            "acct", "main", registryEvidence(stagedOperationID, registryPreflight(target), std::move(retained)),
            operationID);
    }
    TrustedUnifiedAuthorityRegistryReceipt abort(const std::string& stagedOperationID, const std::string& operationID) {
        return registry->abortAuthoritySwitch("acct", "main", stagedOperationID, operationID);
    }
    // Reads the stored state and not the registry object, so it shows what was really written.
    std::optional<TrustedRegistryPendingSwitch> pending() const {
        const auto state = root.stored();
        // The key of a coordinate puts the length before each part: "acct" and "main" have four
        // characters each, which gives 4:acct4:main.
        const auto found = state.pendingSwitches.find("4:acct4:main");
        if (found == state.pendingSwitches.end()) return std::nullopt;
        return found->second;
    }
    // Turns the error for a coordinate without an active authority into an empty result, so that
    // tests can compare both situations with one expectation.
    std::optional<std::pair<std::string, std::int64_t>> active() const {
        try {
            const auto handle = registry->activeAuthority("acct", "main");
            return std::pair{handle.authorityID, handle.activationEpoch};
        } catch (const TrustedUnifiedActivationError& error) {
            // Another error also ends in an empty result, but this line marks the test as failed
            // first, so it cannot pass for "none active".
            EXPECT_EQ(error.errorCase(), Case::inactiveAuthority);
            return std::nullopt;
        }
    }
};

// Every state of a coordinate and every move out of it.
TEST(TrustedRootMultiAuthorityRegistrySwitch, EveryCoordinateStateMovesAsItsTableSays) {
    using Active = std::optional<std::pair<std::string, std::int64_t>>;
    // One transition: how to get to the starting state, the move itself, and what must be active
    // and pending afterwards. An empty optional means that there must be none.
    struct Row {
        const char* name;
        std::function<void(SwitchFixture&)> reach;  // into the state the row starts from
        std::function<void(SwitchFixture&)> move;
        Active active;                            // after the move
        std::optional<std::int64_t> pendingEpoch;  // of the pending switch after the move
    };
    const auto none = [](SwitchFixture&) {};
    const auto stagedWithout = [](SwitchFixture& f) { f.stage(std::nullopt, "A", "s1"); };
    const auto activeA = [](SwitchFixture& f) {
        f.stage(std::nullopt, "A", "s1");
        f.commit("s1", "A", "c1");
    };
    // Leaves A active at epoch 1 with a switch to B pending, the state in which commit and abort
    // lead to different authorities.
    const auto stagedWithActive = [=](SwitchFixture& f) {
        activeA(f);
        f.stage("A", "B", "s2");
    };
    // Staging leaves the active authority as it is and adds a pending epoch, a commit moves the
    // pending epoch into the active one, and an abort drops it. With A at epoch 1, staging B shows
    // A at 1 and 2 pending; the commit then gives B at 2, the abort A at 1.
    const std::vector<Row> rows{
        {"unassigned, stage without an expected authority: staged", none,
         [](SwitchFixture& f) { f.stage(std::nullopt, "A", "s1"); }, std::nullopt, 1},
        {"staged without active, commit: active", stagedWithout, [](SwitchFixture& f) { f.commit("s1", "A", "c1"); },
         Active{{"A", 1}}, std::nullopt},
        {"staged without active, abort: unassigned", stagedWithout, [](SwitchFixture& f) { f.abort("s1", "a1"); },
         std::nullopt, std::nullopt},
        {"active, stage naming it: staged with active", activeA, [](SwitchFixture& f) { f.stage("A", "B", "s2"); },
         Active{{"A", 1}}, 2},
        {"staged with active, commit: the target at the next epoch", stagedWithActive,
         [](SwitchFixture& f) { f.commit("s2", "B", "c2"); }, Active{{"B", 2}}, std::nullopt},
        {"staged with active, abort: still active", stagedWithActive, [](SwitchFixture& f) { f.abort("s2", "a2"); },
         Active{{"A", 1}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh registry for each row, so the operation IDs s1, c1 and so on can be used again
        // without being answered from the log.
        SwitchFixture f;
        row.reach(f);
        row.move(f);
        EXPECT_EQ(f.active(), row.active);
        const auto pending = f.pending();
        // Presence is compared on its own, since the epochs can be compared only when both sides
        // have one. Without this line a missing or unexpected pending switch would go unnoticed.
        EXPECT_EQ(pending.has_value(), row.pendingEpoch.has_value());
        if (pending && row.pendingEpoch) {
            EXPECT_EQ(pending->targetEpoch, *row.pendingEpoch);
        }
        // Opening the root again must succeed in each of the states reached, so a restart is
        // possible in the middle of a switch as well.
        EXPECT_NO_THROW(f.root.open());
    }
}

// Follows a first switch and a second, aborted one through their receipts. A receipt describes the
// coordinate as it stands after the operation, so a staging reports the old authority and not the
// target.
TEST(TrustedRootMultiAuthorityRegistrySwitch, TheFirstSwitchTargetsEpochOneAndReceiptsReportEachStep) {
    SwitchFixture f;
    const auto staged = f.stage(std::nullopt, "A", "s1");
    EXPECT_EQ(staged.action, RegistryAction::switchStaged);
    EXPECT_EQ(staged.accountID, "acct");
    EXPECT_EQ(staged.checkoutID, "main");
    // Nothing is active, so there is no previous authority and no epoch to report. The target
    // epoch is found in the pending switch alone.
    EXPECT_FALSE(staged.previousAuthorityID);
    EXPECT_FALSE(staged.activeAuthorityID);
    EXPECT_FALSE(staged.activationEpoch);
    EXPECT_EQ(f.pending()->targetEpoch, 1);
    EXPECT_FALSE(f.pending()->previousAuthorityID);
    // Staging changes no activation.
    EXPECT_EQ(f.active(), std::nullopt);

    const auto committed = f.commit("s1", "A", "c1");
    EXPECT_EQ(committed.action, RegistryAction::switchCommitted);
    EXPECT_FALSE(committed.previousAuthorityID);
    EXPECT_EQ(committed.activeAuthorityID, "A");
    EXPECT_EQ(committed.activationEpoch, 1);
    EXPECT_FALSE(committed.resourceKind);
    // Three registrations, the staging and the commit: 3 + 1 + 1 = 5.
    EXPECT_EQ(committed.revision, 5);

    // Staged from an active A, so A appears both as the previous and as the active authority,
    // still at epoch 1. B takes over only with a commit.
    const auto second = f.stage("A", "B", "s2");
    EXPECT_EQ(second.previousAuthorityID, "A");
    EXPECT_EQ(second.activeAuthorityID, "A");
    EXPECT_EQ(second.activationEpoch, 1);
    const auto aborted = f.abort("s2", "a2");
    EXPECT_EQ(aborted.action, RegistryAction::switchAborted);
    // After the abort the receipt has the same values as the staging had, because the coordinate
    // did not change between them.
    EXPECT_EQ(aborted.previousAuthorityID, "A");
    EXPECT_EQ(aborted.activeAuthorityID, "A");
    EXPECT_EQ(aborted.activationEpoch, 1);
}

// An epoch is used up by a commit and not by a staging. Two stagings are aborted on the way, and
// the commits still take 1, 2, 3 and 4 without a gap.
TEST(TrustedRootMultiAuthorityRegistrySwitch, EpochsRiseByOnePerCommitAndAnAbortKeepsTheNextOne) {
    SwitchFixture f;
    f.stage(std::nullopt, "A", "s1");
    // A coordinate holds one pending switch at a time. Another target does not replace it; the
    // first has to be committed or aborted.
    expectActivationError([&] { f.stage(std::nullopt, "B", "s1b"); }, registryError(Case::conflict));
    f.abort("s1", "a1");
    // Needs a new operation ID, as s1 stays in the log after its abort and would be answered from
    // there. The epoch offered is 1 again.
    f.stage(std::nullopt, "A", "s1-again");
    EXPECT_EQ(f.pending()->targetEpoch, 1);
    f.commit("s1-again", "A", "c1");
    f.stage("A", "B", "s2");
    f.abort("s2", "a2");
    f.stage("A", "B", "s2-again");
    // A holds epoch 1, so the target is 2, the same number the aborted switch to B had been given.
    EXPECT_EQ(f.pending()->targetEpoch, 2);
    f.commit("s2-again", "B", "c2");
    f.stage("B", "C", "s3");
    f.commit("s3", "C", "c3");
    EXPECT_EQ(f.active(), (std::pair<std::string, std::int64_t>{"C", 3}));
    // The last epoch is stored separately from the active authority and must agree with it after
    // each commit.
    EXPECT_EQ(f.root.stored().lastEpoch.at("4:acct4:main"), 3);
    // Any registered authority can be the target again.
    f.stage("C", "A", "s4");
    f.commit("s4", "A", "c4");
    // A comes back with epoch 4 and not with its former 1, so an authority and epoch together name
    // one single activation.
    EXPECT_EQ(f.active(), (std::pair<std::string, std::int64_t>{"A", 4}));
}

// Each row brings the coordinate into some state and then stages a switch that does not fit it.
// The refusal must carry the expected error and leave the stored state unchanged to the byte.
TEST(TrustedRootMultiAuthorityRegistrySwitch, StagingIsRefusedUnlessTheCoordinateAndTargetAgree) {
    struct Row {
        const char* name;
        std::function<void(SwitchFixture&)> reach;
        std::function<void(SwitchFixture&)> stage;
        TrustedUnifiedActivationError expected;
    };
    const auto activeA = [](SwitchFixture& f) {
        f.stage(std::nullopt, "A", "s1");
        f.commit("s1", "A", "c1");
    };
    // Goes past the fixture's stage, which would always supply a fitting preflight, so that a row
    // can hand in one that does not match its target.
    const auto preflightOf = [](SwitchFixture& f, const std::string& target, TrustedUnifiedAuthorityTargetPreflight p) {
        f.registry->stageAuthoritySwitch("acct", "main", std::nullopt, target, std::move(p), "s-x");
    };
    // Most rows with a mismatch end in conflict. A target that is unknown, or registered for
    // another coordinate, counts as inactive instead, so both look the same to the caller.
    const std::vector<Row> rows{
        {"an unregistered target", [](SwitchFixture&) {}, [](SwitchFixture& f) { f.stage(std::nullopt, "Z", "s-x"); },
         registryError(Case::inactiveAuthority)},
        {"a target of another coordinate",
         [](SwitchFixture& f) { registerUnsigned(*f.registry, registryDescriptor("D", "acct", "other"), "reg-D"); },
         [](SwitchFixture& f) { f.stage(std::nullopt, "D", "s-x"); }, registryError(Case::inactiveAuthority)},
        {"an expected authority while none is active", [](SwitchFixture&) {},
         [](SwitchFixture& f) { f.stage("A", "B", "s-x"); }, registryError(Case::conflict)},
        {"no expected authority while one is active", activeA,
         [](SwitchFixture& f) { f.stage(std::nullopt, "B", "s-x"); }, registryError(Case::conflict)},
        {"the wrong expected authority", activeA, [](SwitchFixture& f) { f.stage("C", "B", "s-x"); },
         registryError(Case::conflict)},
        {"the active authority as target", activeA, [](SwitchFixture& f) { f.stage("A", "A", "s-x"); },
         registryError(Case::conflict)},
        {"a release fence of the active authority and epoch",
         [=](SwitchFixture& f) {
             activeA(f);
             // Writes the binding directly into the stored state. It has to come after activeA, so
             // that the fence carries the authority and epoch that are active when the switch is
             // staged.
             f.root.rewrite([](TrustedAuthorityRegistryState& s) {
                 bindRegistryResource(s, TrustedUnifiedScopedResourceKind::releaseFence, "fence-1", "A", 1);
             });
         },
         [](SwitchFixture& f) { f.stage("A", "B", "s-x"); }, registryError(Case::conflict)},
        {"a last epoch at its largest value",
         [](SwitchFixture& f) {
             f.root.rewrite([](TrustedAuthorityRegistryState& s) {
                 // The next epoch would be one more than the largest 64-bit value. The registry
                 // must report the state as corrupt instead of overflowing into a negative epoch.
                 s.lastEpoch["4:acct4:main"] = std::numeric_limits<std::int64_t>::max();
             });
         },
         [](SwitchFixture& f) { f.stage(std::nullopt, "A", "s-x"); }, corruptState("epoch")},
        {"a preflight of another authority", [](SwitchFixture&) {},
         [=](SwitchFixture& f) { preflightOf(f, "A", registryPreflight("B")); }, registryError(Case::conflict)},
        {"a preflight at sequence 0", [](SwitchFixture&) {},
         [=](SwitchFixture& f) { preflightOf(f, "A", registryPreflight("A", 0)); }, invalidRequest("preflight sequence")},
        {"an empty account", [](SwitchFixture&) {},
         [](SwitchFixture& f) {
             f.registry->stageAuthoritySwitch("", "main", std::nullopt, "A", registryPreflight("A"), "s-x");
         },
         invalidRequest("accountID")},
        {"an operation ID with a backslash", [](SwitchFixture&) {},
         [](SwitchFixture& f) { f.stage(std::nullopt, "A", "s\\x"); }, invalidRequest("operationID")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SwitchFixture f;
        row.reach(f);
        // Taken after reach, since that may register, commit or rewrite. Only what the refused
        // staging does is measured.
        const std::string bytes = f.root.storedBytes();
        expectActivationError([&] { row.stage(f); }, row.expected);
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }
}

// Requests with two faults: the check that comes first decides. Arguments
// first (identifiers in order, the preflight, its authority), then the
// verifier, then the state in the order of its checks.
TEST(TrustedRootMultiAuthorityRegistrySwitch, StagingChecksRunInTheirOrder) {
    using P = TrustedUnifiedAuthorityTargetPreflight;
    // Chooses the verifier the registry is opened with: the fixture's own, none at all, or one
    // that throws a known error.
    enum class Verifier { accepting, absent, refusing };
    struct Row {
        const char* name;
        std::function<void(SwitchFixture&)> reach;
        // The arguments of the staging in the order in which they are checked, which lets the rows
        // move the first fault along one place at a time.
        std::string accountID, checkoutID;
        std::optional<std::string> expected;
        std::string targetAuthorityID, operationID;
        std::function<void(P&)> preflight;  // changes the target's well-formed preflight
        Verifier verifier;
        TrustedUnifiedActivationError error;
    };
    const auto none = [](SwitchFixture&) {};
    const auto asIs = [](P&) {};
    const auto activeA = [](SwitchFixture& f) {
        f.stage(std::nullopt, "A", "s1");
        f.commit("s1", "A", "c1");
    };
    // An error that no other row expects. When it comes out, the verifier was reached and its own
    // error was passed on unchanged.
    const auto refused = registryError(Case::rollbackRejected);
    // The first rows each repair one more argument and expect the next to be reported. The three
    // rows with target Z show the step to the state: without a verifier the error is
    // unprovisioned, with a refusing one it is the verifier's own, and only an accepting one lets
    // the missing registration be seen.
    const std::vector<Row> rows{
        {"every identifier malformed", none, "", "", std::nullopt, "", "", asIs, Verifier::accepting,
         invalidRequest("accountID")},
        {"checkout, target and operation malformed", none, "acct", "", std::nullopt, "", "", asIs, Verifier::accepting,
         invalidRequest("checkoutID")},
        {"target and operation malformed", none, "acct", "main", std::nullopt, "", "", asIs, Verifier::accepting,
         invalidRequest("targetAuthorityID")},
        {"operation and preflight malformed", none, "acct", "main", std::nullopt, "A", "",
         [](P& p) { p.journalSequence = 0; }, Verifier::accepting, invalidRequest("operationID")},
        {"a preflight with an empty identity and a short hash", none, "acct", "main", std::nullopt, "A", "s-x",
         [](P& p) {
             // Both the identity and a hash are broken. The identity is checked first, and the
             // next row in turn puts the hash before the sequence.
             p.adapterCodeIdentity.clear();
             p.journalHeadHash.pop_back();
         },
         Verifier::accepting, invalidRequest("preflight.adapterCodeIdentity")},
        {"a preflight with a short hash at sequence 0", none, "acct", "main", std::nullopt, "A", "s-x",
         [](P& p) {
             p.enrollmentDigest.pop_back();
             p.journalSequence = 0;
         },
         Verifier::accepting, invalidRequest("preflight hash")},
        {"a preflight of another authority and no verifier", none, "acct", "main", std::nullopt, "A", "s-x",
         [](P& p) { p.authorityID = "B"; }, Verifier::absent, registryError(Case::conflict)},
        {"no verifier for an unregistered target", none, "acct", "main", std::nullopt, "Z", "s-x",
         [](P& p) { p.authorityID = "Z"; }, Verifier::absent, registryError(Case::unprovisioned)},
        {"a refusing verifier for an unregistered target", none, "acct", "main", std::nullopt, "Z", "s-x",
         [](P& p) { p.authorityID = "Z"; }, Verifier::refusing, refused},
        {"an unregistered target and the wrong expected authority", activeA, "acct", "main", "C", "Z", "s-x",
         [](P& p) { p.authorityID = "Z"; }, Verifier::accepting, registryError(Case::inactiveAuthority)},
        {"a release fence under an epoch at its largest value",
         [](SwitchFixture& f) {
             f.stage(std::nullopt, "A", "s1");
             f.commit("s1", "A", "c1");
             // Active and last epoch are raised together so that they still agree, and the fence
             // is bound at that same epoch. Both the fence and the exhausted epoch now forbid the
             // staging, and the fence must be the one reported.
             f.root.rewrite([](TrustedAuthorityRegistryState& s) {
                 constexpr auto largest = std::numeric_limits<std::int64_t>::max();
                 s.active["4:acct4:main"].epoch = largest;
                 s.lastEpoch["4:acct4:main"] = largest;
                 bindRegistryResource(s, TrustedUnifiedScopedResourceKind::releaseFence, "fence-1", "A", largest);
             });
         },
         "acct", "main", "A", "B", "s-x", asIs, Verifier::accepting, registryError(Case::conflict)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryTestCollaborators with;
        // Set before the fixture opens its registry. The rows with an absent or refusing verifier
        // reach no earlier state, because a staging done on the way there would be refused too.
        if (row.verifier == Verifier::absent) with.targetPreflightVerifier = nullptr;
        if (row.verifier == Verifier::refusing) {
            with.targetPreflightVerifier = [=](const TrustedUnifiedAuthorityTargetPreflight&) { throw refused; };
        }
        SwitchFixture f(with);
        row.reach(f);
        const std::string bytes = f.root.storedBytes();
        // For an empty target the preflight is made out to A, so the empty target itself is the
        // fault and not a preflight built from an empty name.
        P preflight = registryPreflight(row.targetAuthorityID.empty() ? "A" : row.targetAuthorityID);
        row.preflight(preflight);
        expectActivationError(
            [&] {
                f.registry->stageAuthoritySwitch(row.accountID, row.checkoutID, row.expected, row.targetAuthorityID,
                                                 preflight, row.operationID);
            },
            row.error);
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }

    // A recorded staging answers from the log before any check of the state:
    // its target is active now, which a new staging would refuse.
    SwitchFixture f;
    const auto staged = f.stage(std::nullopt, "A", "s1");
    f.commit("s1", "A", "c1");
    EXPECT_EQ(f.stage(std::nullopt, "A", "s1"), staged);
}

// What each receipt of registration and switch reports, every optional
// field included (the chain fields blanked).
TEST(TrustedRootMultiAuthorityRegistrySwitch, EachReceiptReportsWhatItsActionFills) {
    SwitchFixture f;
    // Works on a copy and blanks the revision and the hash, which depend on the place in the
    // chain. What remains can be written out as fixed text, while the receipt itself stays whole
    // for the comparison with the log.
    const auto unchained = [](TrustedUnifiedAuthorityRegistryReceipt receipt) {
        receipt.revision = 0;
        receipt.authorityReceiptHash.clear();
        return trusted_core_service::TrustedActivationCanonical::data(receipt);
    };
    struct Row {
        const char* name;
        std::function<TrustedUnifiedAuthorityRegistryReceipt(SwitchFixture&)> operation;
        std::string json;
    };
    // Optional fields without a value are left out of the text and not written as null, so a field
    // too many or too few changes the string. The rows build on one another: the abort of s1 needs
    // the staging before it, and A must be active before s3.
    const std::vector<Row> rows{
        {"registered",
         [](SwitchFixture& s) { return registerUnsigned(*s.registry, registryDescriptor("D", "acct", "other"), "reg-D"); },
         R"({"accountID":"acct","action":"registered","authorityReceiptHash":"","checkoutID":"other",)"
         R"("operationID":"reg-D","revision":0})"},
        {"staged without an active authority", [](SwitchFixture& s) { return s.stage(std::nullopt, "A", "s1"); },
         R"({"accountID":"acct","action":"switchStaged","authorityReceiptHash":"","checkoutID":"main",)"
         R"("operationID":"s1","revision":0})"},
        {"aborted without an active authority", [](SwitchFixture& s) { return s.abort("s1", "a1"); },
         R"({"accountID":"acct","action":"switchAborted","authorityReceiptHash":"","checkoutID":"main",)"
         R"("operationID":"a1","revision":0})"},
        {"committed without a previous authority",
         [](SwitchFixture& s) {
             // The switch s1 has been aborted by now, so the first activation needs a staging of
             // its own under a new ID.
             s.stage(std::nullopt, "A", "s2");
             return s.commit("s2", "A", "c2");
         },
         R"({"accountID":"acct","action":"switchCommitted","activationEpoch":1,"activeAuthorityID":"A",)"
         R"("authorityReceiptHash":"","checkoutID":"main","operationID":"c2","revision":0})"},
        {"staged with an active authority", [](SwitchFixture& s) { return s.stage("A", "B", "s3"); },
         R"({"accountID":"acct","action":"switchStaged","activationEpoch":1,"activeAuthorityID":"A",)"
         R"("authorityReceiptHash":"","checkoutID":"main","operationID":"s3","previousAuthorityID":"A","revision":0})"},
        {"aborted with an active authority", [](SwitchFixture& s) { return s.abort("s3", "a3"); },
         R"({"accountID":"acct","action":"switchAborted","activationEpoch":1,"activeAuthorityID":"A",)"
         R"("authorityReceiptHash":"","checkoutID":"main","operationID":"a3","previousAuthorityID":"A","revision":0})"},
        {"committed from a previous authority",
         [](SwitchFixture& s) {
             s.stage("A", "B", "s4");
             return s.commit("s4", "B", "c4");
         },
         R"({"accountID":"acct","action":"switchCommitted","activationEpoch":2,"activeAuthorityID":"B",)"
         R"("authorityReceiptHash":"","checkoutID":"main","operationID":"c4","previousAuthorityID":"A","revision":0})"},
    };
    // One registry walks through the rows in order.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto receipt = row.operation(f);
        EXPECT_EQ(unchained(receipt), row.json);
        // The log must hold the receipt exactly as it was returned, here with revision and hash
        // included, since a replay answers from it.
        EXPECT_EQ(receipt, f.root.stored().operations.at(receipt.operationID));
    }
}

// The verifier is asked before the log, so a recorded staging is answered only while the verifier
// still agrees. A caller cannot take an old receipt as proof that the target is still usable.
TEST(TrustedRootMultiAuthorityRegistrySwitch, TheTargetPreflightVerifierDecidesOutsideTheStateAndAlsoOnReplay) {
    int calls = 0;
    bool refuse = false;
    RegistryTestCollaborators with;
    // Captures by reference, so the test can count the calls and switch to refusing after the
    // registry has been opened with this function.
    with.targetPreflightVerifier = [&](const TrustedUnifiedAuthorityTargetPreflight& preflight) {
        ++calls;
        EXPECT_EQ(preflight.authorityID, "A");
        if (refuse) throw std::runtime_error("target journal not recovered");
    };
    SwitchFixture f(with);
    const auto first = f.stage(std::nullopt, "A", "s1");
    EXPECT_EQ(f.stage(std::nullopt, "A", "s1"), first);
    // One call for the staging and one for its replay, although the replay returns the stored
    // receipt.
    EXPECT_EQ(calls, 2);

    // From here on even the staging already in the log must fail, and with the verifier's own
    // exception, not one of the registry's.
    refuse = true;
    try {
        f.stage(std::nullopt, "A", "s1");
        ADD_FAILURE() << "the refusing verifier was not consulted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "target journal not recovered");
    }
    EXPECT_EQ(calls, 3);

    RegistryTestCollaborators without;
    without.targetPreflightVerifier = nullptr;
    SwitchFixture unverified(without);
    // An absent verifier is reported as a missing part of the setup and is not treated as
    // agreement.
    expectActivationError([&] { unverified.stage(std::nullopt, "A", "s1"); }, registryError(Case::unprovisioned));
}

// The evidence has to agree with the pending switch in its operation ID, target and preflight
// digest. Each of the three is wrong in some row while the evidence as such stays well formed.
TEST(TrustedRootMultiAuthorityRegistrySwitch, ACommitNeedsTheStagedSwitchItsEvidenceNames) {
    struct Row {
        const char* name;
        std::function<TrustedUnifiedAuthorityCutoverEvidence()> evidence;
    };
    const auto preflight = registryPreflight("A");
    const std::vector<Row> rows{
        {"another staged operation", [&] { return registryEvidence("s-other", preflight); }},
        {"another target",
         [&] {
             auto e = registryEvidence("s1", preflight);
             e.targetAuthorityID = "B";
             return e;
         }},
        {"another preflight digest", [&] { return registryEvidence("s1", registryPreflight("A", 2)); }},
        // Uppercase passes the form check, but the digest must match exactly.
        {"the preflight digest in uppercase",
         [&] {
             auto e = registryEvidence("s1", preflight);
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF, and char may be signed.
             for (auto& c : e.targetPreflightDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return e;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SwitchFixture f;
        f.stage(std::nullopt, "A", "s1");
        const auto evidence = row.evidence();
        // Rules out a refusal for bad form, so the error below must come from the comparison with
        // the pending switch.
        EXPECT_NO_THROW(TrustedRootMultiAuthorityRegistry::validate(evidence));
        expectActivationError([&] { f.registry->commitAuthoritySwitch("acct", "main", evidence, "c1"); },
                              registryError(Case::noPendingTransition));
        // A refused commit does not use up the staging, which can still be committed with the
        // right evidence or aborted.
        EXPECT_TRUE(f.pending());
    }
    // With nothing staged the error is the same as for evidence that does not fit.
    SwitchFixture unstaged;
    expectActivationError([&] { unstaged.commit("s1", "A", "c1"); }, registryError(Case::noPendingTransition));
    // Another coordinate's switch is not this one's.
    unstaged.stage(std::nullopt, "A", "s1");
    expectActivationError(
        [&] { unstaged.registry->commitAuthoritySwitch("acct", "other", registryEvidence("s1", preflight), "c1"); },
        registryError(Case::noPendingTransition));
}

// A commit must list what the previous authority still has bound: all of it, nothing else, and no
// key twice. The order does not matter.
TEST(TrustedRootMultiAuthorityRegistrySwitch, RetainedResourcesMustNameThePreviousAuthoritysBindingsEachOnce) {
    const auto withResources = [](SwitchFixture& f) {
        f.stage(std::nullopt, "A", "s1");
        f.commit("s1", "A", "c1");
        f.root.rewrite([](TrustedAuthorityRegistryState& s) {
            // Bindings are stored under kind and ID, so this one has the key mount:m1, the form in
            // which the evidence has to name it. p1 belongs to C and is there to be named wrongly.
            bindRegistryResource(s, TrustedUnifiedScopedResourceKind::mount, "m1", "A", 1);
            bindRegistryResource(s, TrustedUnifiedScopedResourceKind::lease, "l1", "A", 1);
            bindRegistryResource(s, TrustedUnifiedScopedResourceKind::openPin, "p1", "C", 1);
        });
        f.stage("A", "B", "s2");
    };
    struct Row {
        const char* name;
        std::vector<std::string> retained;
        bool accepted;
    };
    // A has m1 and l1. The row with a key named twice has three entries but two different keys, so
    // comparing sets alone would accept it; the row with one left out would pass a check that
    // looked only for unknown keys.
    const std::vector<Row> rows{
        {"exactly the bindings", {"mount:m1", "lease:l1"}, true},
        {"the bindings in another order", {"lease:l1", "mount:m1"}, true},
        {"one named twice", {"mount:m1", "lease:l1", "mount:m1"}, false},
        {"one left out", {"mount:m1"}, false},
        {"one too many", {"mount:m1", "lease:l1", "mount:m2"}, false},
        {"another authority's binding", {"mount:m1", "lease:l1", "openPin:p1"}, false},
        {"none", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SwitchFixture f;
        withResources(f);
        if (row.accepted) {
            EXPECT_EQ(f.commit("s2", "B", "c2", row.retained).activationEpoch, 2);
            // The old bindings stay, with the old authority and epoch.
            const auto state = f.root.stored();
            EXPECT_EQ(state.resources.at("mount:m1").authorityID, "A");
            // B is active at epoch 2 now, but the mount keeps A and epoch 1. The commit hands over
            // the coordinate and not the resources.
            EXPECT_EQ(state.resources.at("mount:m1").epoch, 1);
        } else {
            expectActivationError([&] { f.commit("s2", "B", "c2", row.retained); },
                                  registryError(Case::resourceScopeMismatch));
            EXPECT_TRUE(f.pending());
        }
    }
}

// A first commit accepts the retained keys in either order, but the log compares the request as it
// was given. A caller that repeats a commit must therefore send the list in its original order.
TEST(TrustedRootMultiAuthorityRegistrySwitch, ACommitReplaysItsReceiptAndAReorderedEvidenceConflicts) {
    SwitchFixture f;
    f.stage(std::nullopt, "A", "s1");
    f.commit("s1", "A", "c1");
    f.root.rewrite([](TrustedAuthorityRegistryState& s) {
        bindRegistryResource(s, TrustedUnifiedScopedResourceKind::mount, "m1", "A", 1);
        bindRegistryResource(s, TrustedUnifiedScopedResourceKind::lease, "l1", "A", 1);
    });
    f.stage("A", "B", "s2");
    const auto committed = f.commit("s2", "B", "c2", {"mount:m1", "lease:l1"});
    const std::string bytes = f.root.storedBytes();

    // No switch is staged any more; the log still answers.
    EXPECT_EQ(f.commit("s2", "B", "c2", {"mount:m1", "lease:l1"}), committed);
    // The same two keys, swapped. The operation ID c2 already stands for the other order, so this
    // counts as a different request.
    expectActivationError([&] { f.commit("s2", "B", "c2", {"lease:l1", "mount:m1"}); },
                          registryError(Case::replayConflict));
    // Neither the replay nor the conflict may write: a rewritten state would show here even if its
    // revision were the same.
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

// Commits with two faults: the operation ID before the evidence, then in
// the state the staged switch and the previous authority's fences before
// its retained resources.
TEST(TrustedRootMultiAuthorityRegistrySwitch, CommitChecksRunInTheirOrder) {
    struct Row {
        const char* name;
        // The fence is kept apart from the other bindings because it can be added only after the
        // staging.
        bool fence;  // A holds a release fence
        std::string operationID;
        std::function<TrustedUnifiedAuthorityCutoverEvidence()> evidence;
        TrustedUnifiedActivationError error;
    };
    const auto preflight = registryPreflight("B");
    const std::vector<Row> rows{
        {"an empty operation ID and a malformed evidence", false, "",
         [&] {
             auto e = registryEvidence("s2", preflight, {"mount:m1"});
             // One character short, which would be reported as a bad cutover hash if the evidence
             // were looked at before the operation ID.
             e.targetMountReceiptHash.pop_back();
             return e;
         },
         invalidRequest("operationID")},
        {"another staged operation and no retained resource", false, "c2",
         [&] { return registryEvidence("s-other", preflight); }, registryError(Case::noPendingTransition)},
        {"a fence of the previous authority and no retained resource", true, "c2",
         [&] { return registryEvidence("s2", preflight); }, registryError(Case::noPendingTransition)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SwitchFixture f;
        f.stage(std::nullopt, "A", "s1");
        f.commit("s1", "A", "c1");
        f.root.rewrite([&](TrustedAuthorityRegistryState& s) {
            bindRegistryResource(s, TrustedUnifiedScopedResourceKind::mount, "m1", "A", 1);
            bindRegistryResource(s, TrustedUnifiedScopedResourceKind::lease, "l1", "A", 1);
        });
        f.stage("A", "B", "s2");
        if (row.fence) {
            // Added once s2 is staged. Bound earlier, at A's active epoch, it would have made the
            // staging fail and the commit could not be tested.
            f.root.rewrite([](TrustedAuthorityRegistryState& s) {
                bindRegistryResource(s, TrustedUnifiedScopedResourceKind::releaseFence, "fence-1", "A", 1);
            });
        }
        const std::string bytes = f.root.storedBytes();
        const auto evidence = row.evidence();
        expectActivationError([&] { f.registry->commitAuthoritySwitch("acct", "main", evidence, row.operationID); },
                              row.error);
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }
}

// Staging and commit look at fences differently: a staging is stopped by a fence at the active
// epoch, a commit by a fence of the previous authority at any epoch. A is active twice here, at 1
// and at 3, to tell the two apart.
TEST(TrustedRootMultiAuthorityRegistrySwitch, AReleaseFenceOfThePreviousAuthorityUnderAnyEpochHoldsTheCommit) {
    SwitchFixture f;
    f.stage(std::nullopt, "A", "s1");
    f.commit("s1", "A", "c1");
    f.stage("A", "B", "s2");
    f.commit("s2", "B", "c2");
    f.stage("B", "A", "s3");
    f.commit("s3", "A", "c3");
    // A at epoch 3 now; a fence it holds from epoch 1 is not yet released.
    f.root.rewrite([](TrustedAuthorityRegistryState& s) {
        bindRegistryResource(s, TrustedUnifiedScopedResourceKind::releaseFence, "fence-1", "A", 1);
    });
    // Goes through, because the fence belongs to epoch 1 and A is now active at 3.
    f.stage("A", "C", "s4");
    // The evidence names the fence among the retained resources and so lists the bindings of A
    // completely. That does not help: a fence must be gone before the commit and cannot be carried
    // over.
    expectActivationError([&] { f.commit("s4", "C", "c4", {"releaseFence:fence-1"}); },
                          registryError(Case::noPendingTransition));
    EXPECT_TRUE(f.pending());
}

// An abort checks the form of its operation ID, and then needs a staging with the given ID on the
// given coordinate. A repeat is answered from the log.
TEST(TrustedRootMultiAuthorityRegistrySwitch, AnAbortChecksItsOperationIDAndNeedsTheStagedSwitch) {
    SwitchFixture f;
    f.stage(std::nullopt, "A", "s1");
    const std::string bytes = f.root.storedBytes();
    struct Row {
        const char* name;
        std::string operationID;
    };
    // The last row holds 1 << 20 = 1,048,576 characters and must get the same plain refusal as one
    // that is a single character too long.
    const std::vector<Row> rows{
        {"empty", ""},
        {"with a NUL", std::string("a\0b", 3)},
        {"with a slash", "a/b"},
        {"of 257 characters", std::string(257, 'x')},
        {"of a megabyte", std::string(1 << 20, 'x')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // s1 is really staged, so with a good operation ID this abort would succeed, and the ID is
        // the one thing at fault.
        expectActivationError([&] { f.abort("s1", row.operationID); }, invalidRequest("operationID"));
    }
    EXPECT_EQ(f.root.storedBytes(), bytes);

    expectActivationError([&] { f.abort("s-other", "a1"); }, registryError(Case::noPendingTransition));
    // The staging exists, but under (acct, main). Its operation ID does not reach across
    // coordinates.
    expectActivationError([&] { f.registry->abortAuthoritySwitch("acct", "other", "s1", "a1"); },
                          registryError(Case::noPendingTransition));
    const auto aborted = f.abort("s1", "a1");
    EXPECT_FALSE(f.pending());
    // Repeated: the stored receipt, although nothing is staged now.
    EXPECT_EQ(f.abort("s1", "a1"), aborted);
    // The ID a1 is recorded with the abort of s1, so naming another staging under it is a
    // conflict, even though nothing is pending that could be aborted.
    expectActivationError([&] { f.abort("s1-other", "a1"); }, registryError(Case::replayConflict));
}

// Keeps the direct call closed, so an authority can become active only by way of a staging and a
// commit.
TEST(TrustedRootMultiAuthorityRegistrySwitch, ASwitchInOneStepIsAlwaysRefused) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    expectActivationError([&] { registry->switchAuthority("acct", "main", std::nullopt, "A", "op-1"); },
                          invalidRequest("unstaged authority switch is forbidden"));
    // Every argument is malformed and the error is still the same, so the refusal comes before any
    // look at the arguments.
    expectActivationError([&] { registry->switchAuthority("", "", "", "", ""); },
                          invalidRequest("unstaged authority switch is forbidden"));
    EXPECT_EQ(fixture.stored().revision, 0);
}

TEST(TrustedRootMultiAuthorityRegistrySwitch, CutoverEvidenceHashesAreAsciiHexadecimalAndItsKeysBounded) {
    using E = TrustedUnifiedAuthorityCutoverEvidence;
    std::string fullwidth;
    // 64 characters, the right number for a hash, but three bytes each and 192 in all. A check
    // that counts characters and accepts any Unicode digit would let it pass.
    for (int i = 0; i < 64; ++i) fullwidth += "\xEF\xBC\x91";  // U+FF11, fullwidth 1
    struct Row {
        const char* name;
        std::function<void(E&)> change;
        std::optional<TrustedUnifiedActivationError> expected;
    };
    // Exactly 16,384 keys are allowed, and they may all be the same: this check looks at form and
    // number, while repeated keys are refused later against the bindings. In the last row the list
    // is too long and one key is empty, and the key is what gets reported.
    const std::vector<Row> rows{
        {"well formed", [](E&) {}, std::nullopt},
        {"uppercase hashes", [](E& e) { e.sourceDrainReceiptHash = registryHash('D'); }, std::nullopt},
        {"16384 retained keys", [](E& e) { e.retainedOldResourceKeys.assign(16384, "mount:m"); }, std::nullopt},
        {"a fullwidth hash", [&](E& e) { e.filesystemCutoverReceiptHash = fullwidth; }, invalidRequest("cutover hash")},
        {"a fullwidth preflight digest", [&](E& e) { e.targetPreflightDigest = fullwidth; },
         invalidRequest("cutover hash")},
        {"a short hash", [](E& e) { e.targetMountReceiptHash = std::string(63, 'a'); }, invalidRequest("cutover hash")},
        {"an empty staged operation", [](E& e) { e.stagedOperationID.clear(); },
         invalidRequest("cutover.stagedOperationID")},
        {"a target with a slash", [](E& e) { e.targetAuthorityID = "a/b"; },
         invalidRequest("cutover.targetAuthorityID")},
        {"an empty retained key", [](E& e) { e.retainedOldResourceKeys = {"mount:m1", ""}; },
         invalidRequest("cutover retained resource")},
        {"a retained key with a slash", [](E& e) { e.retainedOldResourceKeys = {"mount:a/b"}; },
         invalidRequest("cutover retained resource")},
        {"a retained key of 257 characters", [](E& e) { e.retainedOldResourceKeys = {std::string(257, 'k')}; },
         invalidRequest("cutover retained resource")},
        {"16385 retained keys", [](E& e) { e.retainedOldResourceKeys.assign(16385, "mount:m"); },
         invalidRequest("cutover retained resources")},
        {"16385 retained keys, one malformed",
         [](E& e) {
             e.retainedOldResourceKeys.assign(16385, "mount:m");
             e.retainedOldResourceKeys.back() = "";
         },
         invalidRequest("cutover retained resource")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from evidence that passes, so each row differs from it by its own change alone.
        E evidence = registryEvidence("s1", registryPreflight("A"));
        row.change(evidence);
        if (row.expected) {
            expectActivationError([&] { TrustedRootMultiAuthorityRegistry::validate(evidence); }, *row.expected);
        } else {
            EXPECT_NO_THROW(TrustedRootMultiAuthorityRegistry::validate(evidence));
        }
    }
    // The commit checks its evidence before it reads the state.
    SwitchFixture f;
    f.stage(std::nullopt, "A", "s1");
    auto evidence = registryEvidence("s1", registryPreflight("A"));
    // The staging s1 exists and the rest of the evidence fits it, so the commit would go through
    // if the hash were not checked again here.
    evidence.sourceDrainReceiptHash = fullwidth;
    expectActivationError([&] { f.registry->commitAuthoritySwitch("acct", "main", evidence, "c1"); },
                          invalidRequest("cutover hash"));
    expectActivationError(
        [&] { f.registry->commitAuthoritySwitch("acct", "main", registryEvidence("s1", registryPreflight("A")), ""); },
        invalidRequest("operationID"));
}

// The preflight's hashes follow the same rule as those of the evidence: 64 ASCII hexadecimal
// characters, not 64 characters that look like digits.
TEST(TrustedRootMultiAuthorityRegistrySwitch, AFullwidthPreflightIsRefusedAtStaging) {
    SwitchFixture f;
    auto preflight = registryPreflight("A");
    // Emptied first so that the loop leaves exactly 64 characters. Appended to the old digest,
    // they would be refused for their number and the test would show nothing about fullwidth
    // digits.
    preflight.enrollmentDigest.clear();
    for (int i = 0; i < 64; ++i) preflight.enrollmentDigest += "\xEF\xBC\x99";  // U+FF19, fullwidth 9
    expectActivationError(
        [&] { f.registry->stageAuthoritySwitch("acct", "main", std::nullopt, "A", preflight, "s1"); },
        invalidRequest("preflight hash"));
    // The refusal comes before anything is staged, so the coordinate stays free for a correct
    // attempt.
    EXPECT_FALSE(f.pending());
}

}  // namespace registry_switch_tests
}  // namespace orvel::authority_registry_test
