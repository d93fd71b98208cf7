// The adapter-build authority object: construction and bootstrap, reopening
// a root, the production factory, the hash chain of its receipts recomputed
// by hand, and stored states that every operation refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "AdapterBuildAuthorityTestSupport.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::adapter_build_test {
namespace {

using trusted_core_service::Json;
using Authority = TrustedSignedAdapterBuildAuthority;
using State = TrustedAdapterBuildState;
using Phase = TrustedAdapterBuildTransitionReceipt::Phase;

// The hash of one receipt, from its material written out by hand.
std::string receiptHashByHand(const std::string& previous, std::int64_t revision, Json transition) {
    // The new head covers the previous head and the new revision as well as the transition, so
    // changing an earlier receipt changes the hash of each later one.
    Json material = Json::object();
    material["domain"] = "quillbank-trusted-activation-v1";
    material["previous"] = previous;
    material["revision"] = revision;
    material["transition"] = std::move(transition);
    return sha256Hex(TrustedActivationCanonical::jsonData(material));
}

// An identity appears in the hashed material as this two-key object, under "active" and, while a
// build is staged, under "pending".
Json buildJson(const TrustedAdapterBuildIdentity& build) {
    return Json{{"codeIdentity", build.codeIdentity}, {"releaseSequence", build.releaseSequence}};
}

// The head of an empty chain is not blank. It is the SHA-256 of a fixed prefix, the enrolled code
// identity and its release sequence, joined by colons, so roots enrolled with different builds
// start from different heads.
TEST(TrustedSignedAdapterBuildAuthority, AFreshRootHoldsTheGenesisStateAndReportsItsHead) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    const std::string head = sha256Hex("adapter-build-genesis:com.vorne.orvel.adapter:7");

    // Opening the root was enough to write the genesis state, since no operation has run yet.
    const State stored = root.stored();
    EXPECT_EQ(stored, State::genesis(kEnrolledBuild, std::nullopt));
    EXPECT_EQ(stored.revision, 0);
    EXPECT_EQ(stored.headHash, head);

    // The recovery receipt is a report and not a link in the chain. Its ID is "recovery-" plus the
    // stored revision, its hash is the stored head itself, and asking for it leaves the revision
    // at 0.
    const auto recovery = authority->recoveryReceipt();
    EXPECT_EQ(recovery.operationID, "recovery-0");
    EXPECT_EQ(recovery.phase, Phase::recovered);
    EXPECT_EQ(recovery.active, kEnrolledBuild);
    EXPECT_EQ(recovery.authorityReceiptHash, head);
    EXPECT_EQ(recovery.revision, 0);
    EXPECT_FALSE(recovery.pendingTarget || recovery.authorizationOperationID || recovery.authorizationDigest ||
                 recovery.transitionReceiptDigest || recovery.executionReceiptDigest);
}

// Follows two links, genesis to staging to activation, and rebuilds each hash from literal keys.
// Renaming a key, adding one or writing an absent value as null would break the comparison.
TEST(TrustedSignedAdapterBuildAuthority, ReceiptsChainFromTheGenesisHeadAsRecomputedByHand) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    const auto authorization = unboundUpdate(7, 8, "update-8");
    const std::string digest = authorization.digest();

    // Activation names the staged operation by its ID, so staging has to come first. Each call
    // moves the revision up by one.
    const auto staged = authority->stage(authorization);
    const auto activated = authority->activate("update-8", "activate-8", std::nullopt);

    const std::string genesis = sha256Hex("adapter-build-genesis:com.vorne.orvel.adapter:7");
    // Absent optionals are missing keys, never nulls.
    const Json stagedTransition{{"operationID", "update-8"},
                                {"digest", digest},
                                {"phase", "pending"},
                                {"active", buildJson(kEnrolledBuild)},
                                {"pending", buildJson({kAdapterCode, 8})},
                                {"authorizationOperationID", "update-8"},
                                {"authorizationDigest", digest}};
    // The revision hashed is the one the receipt creates: the state was at 0, so the staging
    // hashes 1 together with the genesis head.
    const std::string first = receiptHashByHand(genesis, 1, stagedTransition);
    EXPECT_EQ(staged.revision, 1);
    EXPECT_EQ(staged.authorityReceiptHash, first);

    // An activation has no authorization document of its own to digest. Its digest comes from the
    // text of the request: the staged ID, the activation ID and, with nullopt as the third
    // argument, the word "legacy".
    const std::string activationDigest = sha256Hex("activate:update-8:activate-8:legacy");
    // Compared with the staging, "pending" is gone and "active" has moved to sequence 8. The two
    // authorization fields still name update-8, so the activation remains tied to what authorized
    // it.
    const Json activatedTransition{{"operationID", "activate-8"},
                                   {"digest", activationDigest},
                                   {"phase", "activated"},
                                   {"active", buildJson({kAdapterCode, 8})},
                                   {"authorizationOperationID", "update-8"},
                                   {"authorizationDigest", digest}};
    EXPECT_EQ(activated.revision, 2);
    // The previous hash here is the staging's own hash, which is what links receipt 2 to receipt
    // 1.
    EXPECT_EQ(activated.authorityReceiptHash, receiptHashByHand(first, 2, activatedTransition));
    EXPECT_FALSE(activated.pendingTarget);

    // The stored state keeps a digest and a receipt under each operation ID, and its head is the
    // hash of the latest receipt.
    const State stored = root.stored();
    EXPECT_EQ(stored.headHash, activated.authorityReceiptHash);
    EXPECT_EQ(stored.digests.at("activate-8"), activationDigest);
    EXPECT_EQ(stored.operations.at("update-8"), staged);
    EXPECT_EQ(authority->recoveryReceipt().authorityReceiptHash, activated.authorityReceiptHash);
}

// A release binding adds one key to the hashed transition. The receipt also repeats three values
// from the binding as fields of its own, which get no separate keys in the material and are
// therefore checked one by one below.
TEST(TrustedSignedAdapterBuildAuthority, AReceiptOfABoundTransitionHashesItsBindingAndCarriesItsTargets) {
    AdapterBuildRoot root;
    const auto authority = root.open(legacyEnrollment());
    const auto authorization = legacyBoundUpdate();
    const auto staged = authority->stage(authorization);

    // These are the keys of an unbound staging plus "releaseBinding". The binding goes through the
    // shared coding instead of being written out, so this test fixes where the binding sits in the
    // material but not the layout inside it.
    Json transition{{"operationID", "bound-update"},
                    {"digest", authorization.digest()},
                    {"phase", "pending"},
                    {"active", buildJson(kEnrolledBuild)},
                    {"pending", buildJson({kAdapterCode, 8})},
                    {"authorizationOperationID", "bound-update"},
                    {"authorizationDigest", authorization.digest()},
                    {"releaseBinding", trusted_core_service::TrustedUnifiedCoding<TrustedAdapterBuildReleaseBinding>::encode(
                                           *authorization.releaseBinding)}};
    EXPECT_EQ(staged.authorityReceiptHash,
              receiptHashByHand(sha256Hex("adapter-build-genesis:com.vorne.orvel.adapter:7"), 1, transition));
    EXPECT_EQ(staged.transitionReceiptDigest, authorization.releaseBinding->transitionReceiptDigest);
    EXPECT_EQ(staged.artifactSHA256, authorization.releaseBinding->targetArtifactSHA256);
    EXPECT_EQ(staged.protectedCoordinateDigest, authorization.releaseBinding->targetProtectedCoordinateDigest);
}

// While a release is pending, the report mixes two sources: the target, authorization and
// transition digest come from the pending operation, the artifact and coordinate digests from the
// enrollment still in force.
TEST(TrustedSignedAdapterBuildAuthority, TheRecoveryReportNamesThePendingBindingButTheActiveRelease) {
    struct Case {
        const char* name;
        TrustedAdapterBuildReleaseEnrollment enrollment;
        TrustedAdapterBuildAuthorization authorization;
        // Kept apart from the authorization because the two kinds of binding live in different
        // members, releaseBinding and releaseBindingV3.
        std::string transitionReceiptDigest;
    };
    const std::vector<Case> cases{
        {"second-schema binding", legacyEnrollment(), legacyBoundUpdate(),
         releaseBinding().transitionReceiptDigest},
        {"current binding", strictEnrollment(), strictUpdate(1), releaseBindingV3().transitionReceiptDigest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBuildRoot root;
        const auto authority = root.open(c.enrollment);
        // An authorization with a current binding is staged through stageProtectedRelease, which
        // takes further arguments, and the other through stage. The report is expected to have the
        // same shape after either.
        const auto staged =
            c.authorization.releaseBindingV3
                ? authority->stageProtectedRelease(c.authorization, hexDigest('b'), hexDigest('e'), vouching(true))
                : authority->stage(c.authorization);

        const auto recovery = authority->recoveryReceipt();
        // One staging has moved the revision from 0 to 1, and the ID follows it.
        EXPECT_EQ(recovery.operationID, "recovery-1");
        EXPECT_EQ(recovery.phase, Phase::recovered);
        EXPECT_EQ(recovery.active, kEnrolledBuild);
        EXPECT_EQ(recovery.pendingTarget, c.authorization.target);
        EXPECT_EQ(recovery.authorizationOperationID, c.authorization.operationID);
        EXPECT_EQ(recovery.authorizationDigest, c.authorization.digest());
        EXPECT_EQ(recovery.transitionReceiptDigest, c.transitionReceiptDigest);
        // Nothing has been activated yet, so there is no execution receipt to name.
        EXPECT_FALSE(recovery.executionReceiptDigest);
        // The release still active, not the binding's target.
        EXPECT_EQ(recovery.artifactSHA256, c.enrollment.artifactSHA256);
        EXPECT_EQ(recovery.protectedCoordinateDigest, c.enrollment.protectedCoordinateDigest);
        EXPECT_EQ(recovery.revision, 1);
        EXPECT_EQ(recovery.authorityReceiptHash, staged.authorityReceiptHash);
    }
}

// A new operation needs the next revision, and 9223372036854775807 has none in a signed 64-bit
// integer. The request must be refused before the addition, which would overflow.
TEST(TrustedSignedAdapterBuildAuthority, ARevisionAtItsLargestValueRefusesEveryNewOperation) {
    AdapterBuildRoot root;
    State last = State::genesis(kEnrolledBuild, std::nullopt);
    last.revision = std::numeric_limits<std::int64_t>::max();
    // Seeded before the authority is opened, so that opening finds this state instead of writing a
    // genesis one.
    root.seed(last);
    const auto authority = root.open();
    expectAdapterBuildError([&] { authority->stage(unboundUpdate(7, 8, "update-8")); },
                            TrustedUnifiedActivationError::corruptState("operation capacity"));
    // The refusal leaves the stored state exactly as it was, and the report below still works
    // because it needs no new revision.
    EXPECT_EQ(root.stored(), last);
    EXPECT_EQ(authority->recoveryReceipt().operationID, "recovery-9223372036854775807");
}

TEST(TrustedSignedAdapterBuildAuthority, AReopenedRootKeepsItsStateAndRefusesAnotherIdentityOrEnrollment) {
    AdapterBuildRoot root;
    {
        // The inner scope destroys the first authority, so the next one can learn of the staging
        // only from the stored state.
        const auto authority = root.open(legacyEnrollment());
        authority->stage(legacyBoundUpdate());
    }
    const auto reopened = root.open(legacyEnrollment());
    EXPECT_EQ(reopened->recoveryReceipt().revision, 1);

    // A copy that differs in a single field, which is enough for the enrollment to count as
    // another one.
    auto otherEnrollment = legacyEnrollment();
    otherEnrollment.accountGuardVersion = 4;
    struct Case {
        const char* name;
        std::optional<TrustedAdapterBuildReleaseEnrollment> enrollment;
        TrustedAdapterBuildIdentity identity;
    };
    // Each case differs from the stored enrollment in one respect: sequence 6 where 7 was
    // enrolled, a changed field, no enrollment at all, or one of the strict kind.
    const std::vector<Case> cases{
        {"another release sequence", legacyEnrollment(), {kAdapterCode, 6}},
        {"another release enrollment", otherEnrollment, kEnrolledBuild},
        {"no release enrollment", std::nullopt, kEnrolledBuild},
        {"a strict enrollment", strictEnrollment(), kEnrolledBuild},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectAdapterBuildError([&] { root.open(c.enrollment, c.identity); }, activationError(ErrorCase::conflict));
    }
    // None of the refused openings reset or advanced the state, which still holds the one staging.
    EXPECT_EQ(root.stored().revision, 1);
}

// All cases share one root, so the single check at the end covers every refused construction. The
// first case has two faults, a wrong root and an empty identity, and the error it expects shows
// which is examined first.
TEST(TrustedSignedAdapterBuildAuthority, ConstructionChecksInItsOrderBeforeTheStoreIsBootstrapped) {
    AdapterBuildRoot root;
    auto production = root.configuration();
    production.requireProductionRoot = true;
    auto badEnrollment = legacyEnrollment();
    badEnrollment.rollbackFloorSequence = 0;
    struct Case {
        const char* name;
        TrustedUnifiedActivationStoreConfiguration configuration;
        TrustedAdapterBuildIdentity identity;
        std::optional<TrustedAdapterBuildReleaseEnrollment> enrollment;
        TrustedUnifiedActivationError expected;
    };
    using E = TrustedUnifiedActivationError;
    const std::vector<Case> cases{
        {"production required on another root, before the identity", production, {"", 0}, std::nullopt,
         E::insecureLayout("adapter production root")},
        {"empty code identity", root.configuration(), {"", 7}, std::nullopt, E::invalidRequest("codeIdentity")},
        {"release sequence 0", root.configuration(), {kAdapterCode, 0}, std::nullopt,
         E::invalidRequest("releaseSequence")},
        {"enrollment out of range", root.configuration(), kEnrolledBuild, badEnrollment,
         E::invalidRequest("releaseEnrollment")},
        // 241 characters pass the code identity check; "adapter-build:" and
        // ":1" make the authority identity 257.
        {"authority identity past 256 characters", root.configuration(), {std::string(241, 'c'), 1}, std::nullopt,
         E::invalidRequest("authorityIdentity")},
        {"empty root without creation", root.configuration(false), kEnrolledBuild, std::nullopt,
         activationError(ErrorCase::unprovisioned)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectAdapterBuildError([&] { root.openWith(c.configuration, c.enrollment, c.identity); }, c.expected);
    }
    // Even the last case, whose arguments are valid, creates nothing, because its configuration
    // does not allow creation.
    EXPECT_FALSE(std::filesystem::exists(root.root() / "BOOTSTRAP"));
}

// The production factory refuses these enrollments on its own, ahead of any work on the file
// system. All six give the same error, so a caller cannot tell from it which field was at fault.
TEST(TrustedSignedAdapterBuildAuthority, ProductionNeedsACurrentStrictEnrollmentBeforeTheStoreIsTouched) {
    test_support::TemporaryRoots roots("orvel-adapter-build-production");
    struct Case {
        const char* name;
        // Alters an enrollment that starts out valid, so that a case fails only for the change it
        // makes.
        std::function<void(TrustedAdapterBuildReleaseEnrollment&)> change;
    };
    const std::vector<Case> cases{
        {"legacy enrollment", [](auto& e) { e = legacyEnrollment(); }},
        {"schema 3", [](auto& e) { e.releaseAuthorizationSchemaVersion = 3; }},
        {"keyring version 0", [](auto& e) { e.authorityKeyringVersion = 0; }},
        {"keyring digest in upper case", [](auto& e) { e.authorityKeyringDigest = std::string(64, 'A'); }},
        {"no root component", [](auto& e) { e.rootComponent.reset(); }},
        {"no adapter code identity", [](auto& e) { e.enrollmentAdapterCodeIdentity.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps one case's change from reaching the next.
        auto enrollment = strictEnrollment();
        c.change(enrollment);
        expectAdapterBuildError(
            [&] { Authority::production(kEnrolledBuild, enrollment, signerVerifier(), roots.systemRoot()); },
            TrustedUnifiedActivationError::invalidRequest("production release enrollment requires current strict schema"));
    }
    // The system root is still empty, so not even the first directory of the production path was
    // made.
    EXPECT_TRUE(std::filesystem::is_empty(roots.systemRoot()));
    EXPECT_EQ(Authority::productionRoot(),
              std::filesystem::path("/Library/Application Support/Quillbank/Trusted/v2-activation/adapter-build"));
}

TEST(TrustedSignedAdapterBuildAuthority, ProductionOnARootWithoutStateIsUnprovisioned) {
    if (::geteuid() != 0) GTEST_SKIP() << "the production root is owned by user 0 and opened only with euid 0";
    test_support::TemporaryRoots roots("orvel-adapter-build-production");
    // The system's own directories, as the production hierarchy wants them.
    const std::vector<std::string> components{"Library", "Application Support", "Quillbank", "Trusted",
                                              "v2-activation", "adapter-build"};
    // Entry i gives the owner, group and mode for component i, so the loop below depends on both
    // lists having the same order.
    const auto policies = *trusted_core::TrustedProductionHierarchy::policies(components);
    std::filesystem::path path = roots.systemRoot();
    ::chmod(path.c_str(), 0755);
    for (std::size_t i = 0; i < components.size(); ++i) {
        path /= components[i];
        // The mode given by create_directory depends on the umask, so chmod sets the exact one
        // afterwards. Changing the owner needs euid 0, and a failure stops the test, since a wrong
        // owner would make the later error mean something else.
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), policies[i].permissions);
        ASSERT_EQ(::chown(path.c_str(), policies[i].owner, policies[i].group), 0);
    }
    // The directories exist with the expected owners and modes, so what remains to be reported is
    // the absent state. The production factory does not bootstrap one.
    expectAdapterBuildError(
        [&] { Authority::production(kEnrolledBuild, strictEnrollment(), signerVerifier(), roots.systemRoot()); },
        activationError(ErrorCase::unprovisioned));
}

// The two halves stop the save on either side of the rename. Before it the operation has not
// happened, after it the operation has happened although the caller saw an error, and in both
// cases repeating the same request is the way forward.
TEST(TrustedSignedAdapterBuildAuthority, ItsFaultInjectorReachesTheStoresSaveAndItsErrorPassesOn) {
    AdapterBuildRoot root;
    // Shared pointers let the test change the failpoint and read the record while the authority
    // holds its own copy of the callback.
    auto seen = std::make_shared<std::vector<TrustedUnifiedActivationFailpoint>>();
    auto failAt = std::make_shared<std::optional<TrustedUnifiedActivationFailpoint>>();
    const auto authority = root.open(std::nullopt, kEnrolledBuild, [seen, failAt](TrustedUnifiedActivationFailpoint point) {
        seen->push_back(point);
        // An empty optional never equals a failpoint, so resetting failAt turns the injection off.
        // The point was recorded just above, before the throw.
        if (*failAt == point) throw TrustedUnifiedActivationError::injectedFailure(point);
    });
    const auto authorization = unboundUpdate(7, 8, "update-8");

    // Stopped before the new state is renamed into place: nothing published,
    // and the repeated request performs the staging.
    *failAt = TrustedUnifiedActivationFailpoint::afterStateFileSynced;
    expectAdapterBuildError([&] { authority->stage(authorization); },
                            TrustedUnifiedActivationError::injectedFailure(**failAt));
    EXPECT_EQ(root.stored().revision, 0);
    failAt->reset();
    // Cleared so that the failpoint looked for below can only come from the repeated request.
    seen->clear();
    const auto staged = authority->stage(authorization);
    EXPECT_NE(std::find(seen->begin(), seen->end(), TrustedUnifiedActivationFailpoint::afterStateRenamed), seen->end());

    // Stopped after the rename: published, and the repeated request replays.
    *failAt = TrustedUnifiedActivationFailpoint::afterStateRenamed;
    expectAdapterBuildError([&] { authority->activate("update-8", "activate-8", std::nullopt); },
                            TrustedUnifiedActivationError::injectedFailure(**failAt));
    failAt->reset();
    // The activation threw, so its receipt never reached the caller. It is read from the stored
    // state to compare with what the repeated request returns.
    const State stored = root.stored();
    EXPECT_EQ(stored.revision, 2);
    EXPECT_EQ(authority->activate("update-8", "activate-8", std::nullopt), stored.operations.at("activate-8"));
    // Replaying works for older operations too: the staging still returns its first receipt after
    // the activation has replaced the active build.
    EXPECT_EQ(authority->stage(authorization), staged);
}

TEST(TrustedSignedAdapterBuildAuthority, TheDefaultClockIsTheWallClockInWholeMilliseconds) {
    const auto milliseconds = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The reading is bracketed by two taken here in the same unit. Equality is allowed because all
    // three can fall in one millisecond, while a clock counting seconds would fall far below the
    // lower bound.
    const std::int64_t before = milliseconds();
    const std::int64_t reading = Authority::defaultClock();
    const std::int64_t after = milliseconds();
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
}

// Each broken state is tried twice: once already in place when the authority is constructed, and
// once written beneath an authority that opened on a good state.
TEST(TrustedSignedAdapterBuildAuthority, AStoredStateBreakingAnInvariantIsRefusedByEveryOperation) {
    using E = TrustedUnifiedActivationError;
    // A SHA-256 digest in hexadecimal has 64 characters, so this head is one short.
    State shortHead = State::genesis(kEnrolledBuild, std::nullopt);
    shortHead.headHash = std::string(63, 'a');
    State longHistory = seededLegacyState(0, 65);
    // Three seeded receipts with one digest removed leave three entries against two, though the
    // two maps must cover the same operations.
    State uneven = seededLegacyState(3, 0);
    uneven.digests.erase("seeded-2");
    struct Case {
        const char* name;
        State state;
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Case> cases{
        {"head of 63 characters", shortHead, E::corruptState("adapter state")},
        {"65 history authorizations", longHistory, E::corruptState("adapter state")},
        {"receipts and digests of different sizes", uneven, E::corruptState("adapter state")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBuildRoot root;
        root.seed(c.state);
        // Construction validates what it bootstrapped.
        expectAdapterBuildError([&] { root.open(); }, c.expected);
    }
    // Changed under an open authority: every operation refuses it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBuildRoot root;
        // Opened on an empty root, so the validation during construction passes and the bad state
        // can only be noticed by a later operation.
        const auto authority = root.open();
        authority->stage(unboundUpdate(7, 8, "update-8"));
        {
            // A second store on the same configuration replaces the state without going through
            // the authority. The block ends its life before the operations run.
            AdapterBuildStore store(root.configuration());
            State changed = c.state;
            store.update(trusted_core_service::neutralTrustedUnifiedActivationFaultInjector(),
                         [&](State& state) { state = changed; });
        }
        // The list includes calls that only read. If one of them answered from what the authority
        // had seen earlier, it would not report the corrupt state.
        const std::vector<std::pair<const char*, std::function<void()>>> operations{
            {"recoveryReceipt", [&] { authority->recoveryReceipt(); }},
            {"stage", [&] { authority->stage(unboundUpdate(7, 8, "update-8")); }},
            {"activate", [&] { authority->activate("update-8", "activate-8", std::nullopt); }},
            {"abort", [&] { authority->abort("update-8", "abort-8"); }},
            {"authorize", [&] { authority->authorize(kAdapterCode); }},
            {"recover", [&] { authority->recoverProtectedReleaseOperation("update-8"); }},
        };
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            // The error is the one construction gave for the same state, whatever the operation or
            // its arguments.
            expectAdapterBuildError(operation, c.expected);
        }
    }
}

}  // namespace
}  // namespace orvel::adapter_build_test
