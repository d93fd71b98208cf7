// Staging at the adapter-build authority: replay by operation ID, the
// anti-rollback kind rules, the pending slot, the strict schema's protected
// arguments and admission verifier, cancellation and preflight.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AdapterBuildAuthorityTestSupport.hpp"

namespace orvel::adapter_build_test {
namespace {

using State = TrustedAdapterBuildState;
using Phase = TrustedAdapterBuildTransitionReceipt::Phase;
using E = TrustedUnifiedActivationError;

const std::string kOther = "com.vorne.orvel.other";

TEST(TrustedSignedAdapterBuildStaging, AStagingIsAnsweredFromItsReceiptAndItsOperationIDTakenForGood) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    const auto authorization = unboundUpdate(7, 8, "update-8");
    const auto first = authority->stage(authorization);
    EXPECT_EQ(first.phase, Phase::pending);
    EXPECT_EQ(authority->stage(authorization), first);
    EXPECT_EQ(root.stored().operations.size(), 1u);
    EXPECT_EQ(root.stored().revision, 1);

    // Another authorization under the same operation ID.
    expectAdapterBuildError([&] { authority->stage(unboundUpdate(7, 9, "update-8")); },
                            activationError(ErrorCase::replayConflict));

    // After activation the same staging still answers its first receipt and
    // leaves nothing pending.
    authority->activate("update-8", "activate-8", std::nullopt);
    EXPECT_EQ(authority->stage(authorization), first);
    EXPECT_FALSE(root.stored().pending);

    // And after an abort.
    const auto second = unboundUpdate(8, 9, "update-9");
    const auto staged = authority->stage(second);
    authority->abort("update-9", "abort-9");
    EXPECT_EQ(authority->stage(second), staged);
    EXPECT_FALSE(root.stored().pending);
    EXPECT_EQ(root.stored().revision, 4);
}

TEST(TrustedSignedAdapterBuildStaging, UnboundKindsFollowTheHighWaterMarkAndTheActivationMap) {
    // Enrolled C@7, then D@8 activated: C is recorded at 7, D at 8, high water 8.
    AdapterBuildRoot root;
    const auto authority = root.open();
    authority->stage(signedTransition(Kind::update, kEnrolledBuild, {kOther, 8}, "to-other"));
    authority->activate("to-other", "activate-other", std::nullopt);
    const TrustedAdapterBuildIdentity active{kOther, 8};

    struct Case {
        const char* name;
        Kind kind;
        TrustedAdapterBuildIdentity target;
        bool staged;
    };
    const std::vector<Case> cases{
        {"update to the high-water mark", Kind::update, {kAdapterCode, 8}, false},
        {"update above it", Kind::update, {kAdapterCode, 9}, true},
        {"rollback to the recorded build", Kind::rollback, kEnrolledBuild, true},
        {"rollback to a release never activated", Kind::rollback, {kAdapterCode, 6}, false},
        {"rollback to a code identity never activated", Kind::rollback, {"com.vorne.orvel.third", 5}, false},
        {"rollback upwards", Kind::rollback, {kAdapterCode, 9}, false},
        {"unbound reupgrade", Kind::reupgrade, {kAdapterCode, 8}, false},
        {"unbound reupgrade to the active code identity", Kind::reupgrade, {kOther, 9}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "kind-" + std::to_string(++n);
        const auto authorization = signedTransition(c.kind, active, c.target, id);
        if (!c.staged) {
            expectAdapterBuildError([&] { authority->stage(authorization); },
                                    activationError(ErrorCase::rollbackRejected));
            EXPECT_FALSE(root.stored().operations.contains(id));
            continue;
        }
        EXPECT_EQ(authority->stage(authorization).pendingTarget, c.target);
        authority->abort(id, "abort-" + id);
    }
}

// A legacy-enrolled authority taken C@7 (artifact 1) to C@8 (artifact 3) and
// C@9 (artifact 5), then rolled back to C@7: high water 9, every artifact
// recorded.
class AdapterBuildBoundHistory : public ::testing::Test {
protected:
    void SetUp() override {
        authority_ = root_.open(legacyEnrollment());
        run(secondSchemaStep(Kind::update, kEnrolledBuild, {kAdapterCode, 8}, '1', '3', 'c', '8', "to-8"));
        run(secondSchemaStep(Kind::update, {kAdapterCode, 8}, {kAdapterCode, 9}, '3', '5', '8', '9', "to-9"));
        run(secondSchemaStep(Kind::rollback, {kAdapterCode, 9}, kEnrolledBuild, '5', '1', '9', 'c', "back-to-7"));
    }

    void run(const TrustedAdapterBuildAuthorization& authorization) {
        authority_->stage(authorization);
        authority_->activate(authorization.operationID, "activate-" + authorization.operationID,
                             legacyExecutionBinding(authorization));
    }

    AdapterBuildRoot root_;
    std::unique_ptr<TrustedSignedAdapterBuildAuthority> authority_;
};

TEST_F(AdapterBuildBoundHistory, ARollbackKeepsTheHighWaterMarkAndAReupgradeReturnsOnlyToIt) {
    const State state = root_.stored();
    EXPECT_EQ(state.active, kEnrolledBuild);
    EXPECT_EQ(state.highWater, 9u);
    EXPECT_EQ(state.activatedArtifacts.size(), 3u);

    struct Case {
        const char* name;
        TrustedAdapterBuildAuthorization authorization;
        std::optional<TrustedUnifiedActivationError> expected;
    };
    const std::vector<Case> cases{
        {"reupgrade below the high-water mark",
         secondSchemaStep(Kind::reupgrade, kEnrolledBuild, {kAdapterCode, 8}, '1', '3', 'c', '8', "re-8"),
         activationError(ErrorCase::rollbackRejected)},
        {"reupgrade to an artifact recorded for another build",
         secondSchemaStep(Kind::reupgrade, kEnrolledBuild, {kAdapterCode, 9}, '1', '3', 'c', '8', "re-9-other"),
         activationError(ErrorCase::rollbackRejected)},
        {"update to the high-water mark",
         secondSchemaStep(Kind::update, kEnrolledBuild, {kAdapterCode, 9}, '1', '6', 'c', '6', "up-9"),
         activationError(ErrorCase::rollbackRejected)},
        {"reupgrade to the high-water mark with its artifact",
         secondSchemaStep(Kind::reupgrade, kEnrolledBuild, {kAdapterCode, 9}, '1', '5', 'c', '9', "re-9"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            expectAdapterBuildError([&] { authority_->stage(c.authorization); }, *c.expected);
        } else {
            EXPECT_EQ(authority_->stage(c.authorization).pendingTarget, c.authorization.target);
        }
    }
    // Another staging while one is pending, even an eligible one.
    expectAdapterBuildError(
        [&] {
            authority_->stage(
                secondSchemaStep(Kind::update, kEnrolledBuild, {kAdapterCode, 10}, '1', '7', 'c', '7', "up-10"));
        },
        activationError(ErrorCase::pendingTransition));
}

TEST(TrustedSignedAdapterBuildStaging, EligibilityChecksRunInTheirOrder) {
    // Each row breaks the rule it names and every rule after it; the first
    // broken rule answers. Legacy-enrolled at C@7 (artifact 1, coordinate c).
    struct Case {
        const char* name;
        bool withPending;
        TrustedAdapterBuildAuthorization authorization;
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Case> cases{
        {"pending slot before the active build", true, unboundUpdate(6, 5, "from-6-pending"),
         activationError(ErrorCase::pendingTransition)},
        {"active build before the release binding", false, unboundUpdate(6, 5, "from-6"),
         activationError(ErrorCase::conflict)},
        {"release binding before the kind rule", false, unboundUpdate(7, 6, "unbound-down"),
         activationError(ErrorCase::signatureRejected)},
        {"kind rule with a sound binding", false,
         secondSchemaStep(Kind::update, kEnrolledBuild, {kAdapterCode, 6}, '1', '3', 'c', '8', "bound-down"),
         activationError(ErrorCase::rollbackRejected)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBuildRoot root;
        const auto authority = root.open(legacyEnrollment());
        if (c.withPending) authority->stage(legacyBoundUpdate());
        const State before = root.stored();
        expectAdapterBuildError([&] { authority->stage(c.authorization); }, c.expected);
        EXPECT_EQ(root.stored(), before);
    }
}

TEST(TrustedSignedAdapterBuildStaging, AStrictReupgradeReturnsOnlyToTheRecordedArtifactIdentity) {
    // A strict-enrolled authority taken C@7 (artifact 1, identity 2)
    // to C@8 (artifact 3, identity 4), then back to C@7.
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    runProtectedRelease(*authority, strictUpdate(1), testUuid(101));
    runProtectedRelease(*authority,
                        strictStep(Kind::rollback, {kAdapterCode, 8}, kEnrolledBuild, '3', '1', '8', 'c', 2),
                        testUuid(102));
    ASSERT_EQ(root.stored().active, kEnrolledBuild);
    ASSERT_EQ(root.stored().activatedArtifactIdentityDigests.at(hexDigest('3')), hexDigest('4'));

    const auto back = strictStep(Kind::reupgrade, kEnrolledBuild, {kAdapterCode, 8}, '1', '3', 'c', '8', 3);
    auto otherIdentity = *back.releaseBindingV3;
    otherIdentity.targetArtifactIdentitySHA256 = hexDigest('6');
    const auto mismatched =
        signedTransition(Kind::reupgrade, kEnrolledBuild, {kAdapterCode, 8}, testUuid(4), std::nullopt, otherIdentity);
    const auto fence = fenceFor(mismatched.operationID);
    expectAdapterBuildError(
        [&] {
            authority->stageProtectedRelease(mismatched, fence.installerEnvelopeDigest, fence.resourceID,
                                             vouching(true));
        },
        activationError(ErrorCase::rollbackRejected));
    EXPECT_NO_THROW(authority->preflightProtectedReleaseStage(back));
    EXPECT_EQ(runProtectedRelease(*authority, back, testUuid(103)).proof.activatedReceipt.active,
              (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
    EXPECT_EQ(root.stored().highWater, 8u);
}

TEST(TrustedSignedAdapterBuildStaging, AStagingFromAnotherBuildThanTheActiveOneIsAConflict) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    expectAdapterBuildError([&] { authority->stage(unboundUpdate(6, 8, "from-6")); },
                            activationError(ErrorCase::conflict));
}

TEST(TrustedSignedAdapterBuildStaging, StrictSchemaStagingNeedsItsProtectedArgumentsInTheirForm) {
    ReadCountedRoot strict{strictEnrollment()};
    const auto authorization = strictUpdate();
    const auto fence = fenceFor(authorization.operationID);

    expectAdapterBuildError([&] { strict.authority->stage(authorization); },
                            E::invalidRequest("strict-schema stage requires protected release binding"));
    EXPECT_FALSE(strict.root.stored().pending);

    *strict.reads = 0;
    const std::vector<std::pair<std::string, std::string>> malformed{
        {fence.installerEnvelopeDigest, std::string(63, 'e') + "E"},
        {std::string(64, 'B'), fence.resourceID},
        {fence.installerEnvelopeDigest, ""},
    };
    for (const auto& [envelope, resource] : malformed) {
        expectAdapterBuildError(
            [&] { strict.authority->stageProtectedRelease(authorization, envelope, resource, vouching(true)); },
            E::invalidRequest("protected release stage binding"));
    }
    EXPECT_EQ(strict.reads->load(), 0) << "refused before anything was read";

    const auto receipt = strict.authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest,
                                                                 fence.resourceID, vouching(true));
    const State state = strict.root.stored();
    const auto& record = state.protectedReleaseOperations.at(authorization.operationID);
    EXPECT_EQ(record.phase, TrustedProtectedReleaseAuthorityOperationRecord::Phase::pending);
    EXPECT_EQ(record.pendingReceipt, receipt);
    EXPECT_EQ(record.signedInstallerEnvelopeDigest, fence.installerEnvelopeDigest);
    EXPECT_EQ(record.registryReleaseFenceResourceID, fence.resourceID);
    EXPECT_EQ(receipt.transitionReceiptDigest, authorization.releaseBindingV3->transitionReceiptDigest);
}

TEST(TrustedSignedAdapterBuildStaging, AStaleStrictReleaseIsStagedOnlyWhenItsAdmissionIsVouchedFor) {
    const auto authorization = strictUpdate();
    const auto fence = fenceFor(authorization.operationID);
    struct Case {
        const char* name;
        TrustedSignedAdapterBuildAuthority::DurableReleaseVerifier verifier;
        bool staged;
    };
    const std::vector<Case> cases{
        {"vouched for", vouching(true), true},
        {"refused", vouching(false), false},
        {"no verifier", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBuildRoot root;
        const auto authority = root.open(strictEnrollment());
        root.clock().set(authorization.expiresAtMilliseconds + 1);
        if (c.staged) {
            EXPECT_EQ(authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                                       c.verifier)
                          .phase,
                      Phase::pending);
        } else {
            expectAdapterBuildError(
                [&] {
                    authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                                     c.verifier);
                },
                activationError(ErrorCase::signatureRejected));
            EXPECT_FALSE(root.stored().pending);
        }
    }

    // The verifier's own error reaches the caller unchanged; a fresh
    // authorization never consults it.
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    root.clock().set(authorization.expiresAtMilliseconds + 1);
    EXPECT_THROW(authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                                  failingVerifier("admission unknown")),
                 AdapterBuildVerifierError);
    root.clock().set(kStartTime);
    int calls = 0;
    authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID, [&] {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 0);
}

TEST(TrustedSignedAdapterBuildStaging, AProtectedReplayMustMatchItsRecord) {
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    const auto authorization = strictUpdate();
    const auto fence = fenceFor(authorization.operationID);
    const auto first = authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest,
                                                        fence.resourceID, vouching(true));
    EXPECT_EQ(authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                               vouching(true)),
              first);
    expectAdapterBuildError(
        [&] {
            authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, hexDigest('f'),
                                             vouching(true));
        },
        activationError(ErrorCase::replayConflict));
    expectAdapterBuildError(
        [&] { authority->stageProtectedRelease(authorization, hexDigest('f'), fence.resourceID, vouching(true)); },
        activationError(ErrorCase::replayConflict));

    // Cancelling a staged release answers its pending receipt, storing nothing new.
    EXPECT_EQ(authority->cancelUnstagedProtectedRelease(authorization, fence.installerEnvelopeDigest,
                                                        fence.resourceID),
              first);
    EXPECT_EQ(root.stored().revision, 1);

    // Once activated, the staging replays its first pending receipt.
    authority->activateProtectedRelease(authorization.operationID, testUuid(100),
                                        strictExecutionBinding(authorization, fence.installerEnvelopeDigest),
                                        vouching(true));
    EXPECT_EQ(authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                               vouching(true)),
              first);
    EXPECT_EQ(authority->stage(authorization), first);
}

TEST(TrustedSignedAdapterBuildStaging, ACancelledReleaseCanNoLongerBeStaged) {
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    const auto authorization = strictUpdate();
    const auto fence = fenceFor(authorization.operationID);
    // Expired authorizations can be cancelled.
    root.clock().set(authorization.expiresAtMilliseconds + 1);
    const auto aborted =
        authority->cancelUnstagedProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID);
    EXPECT_EQ(aborted.phase, Phase::aborted);
    EXPECT_FALSE(aborted.pendingTarget);
    EXPECT_EQ(aborted.artifactSHA256, authorization.releaseBindingV3->targetArtifactSHA256);
    EXPECT_EQ(root.stored().protectedReleaseOperations.at(authorization.operationID).abortedReceipt, aborted);

    root.clock().set(kStartTime);
    EXPECT_EQ(authority->stage(authorization), aborted);
    expectAdapterBuildError(
        [&] {
            authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                             vouching(true));
        },
        activationError(ErrorCase::replayConflict));

    // The one-argument form stores only the receipt; malformed protected
    // arguments are refused; non-strict authorizations are not cancelled.
    const auto other = strictUpdate(2);
    EXPECT_EQ(authority->cancelUnstagedProtectedRelease(other).phase, Phase::aborted);
    EXPECT_FALSE(root.stored().protectedReleaseOperations.contains(other.operationID));
    expectAdapterBuildError(
        [&] { authority->cancelUnstagedProtectedRelease(strictUpdate(3), "not a digest", fence.resourceID); },
        E::invalidRequest("protected release cancellation binding"));
    expectAdapterBuildError([&] { authority->cancelUnstagedProtectedRelease(legacyBoundUpdate()); },
                            E::invalidRequest("protected release cancellation requires current strict schema"));
    EXPECT_EQ(root.stored().revision, 2);
}

TEST(TrustedSignedAdapterBuildStaging, ACancellationLeavesAnotherPendingAuthorizationInPlace) {
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    runProtectedRelease(*authority, strictUpdate(9), testUuid(90));
    const TrustedAdapterBuildIdentity active{kAdapterCode, 8};
    const auto pending = strictStep(Kind::update, active, {kAdapterCode, 9}, '3', '5', '8', '9', 2);
    const auto pendingFence = fenceFor(pending.operationID);
    authority->stageProtectedRelease(pending, pendingFence.installerEnvelopeDigest, pendingFence.resourceID,
                                     vouching(true));

    // Neither eligible nor fresh, and cancelled all the same.
    const auto cancelled = strictStep(Kind::update, active, {kAdapterCode, 10}, '3', '7', '8', '7', 3);
    root.clock().set(cancelled.expiresAtMilliseconds + 1);
    const auto aborted = authority->cancelUnstagedProtectedRelease(cancelled);
    root.clock().set(kStartTime);
    EXPECT_EQ(aborted.phase, Phase::aborted);
    EXPECT_EQ(aborted.operationID, cancelled.operationID);
    EXPECT_EQ(aborted.active, active);
    EXPECT_EQ(aborted.pendingTarget, pending.target);
    EXPECT_EQ(aborted.authorizationOperationID, cancelled.operationID);
    EXPECT_EQ(aborted.authorizationDigest, cancelled.digest());
    EXPECT_EQ(aborted.transitionReceiptDigest, cancelled.releaseBindingV3->transitionReceiptDigest);
    EXPECT_EQ(aborted.protectedCoordinateDigest, hexDigest('7'));
    EXPECT_FALSE(aborted.executionReceiptDigest);

    const State state = root.stored();
    ASSERT_TRUE(state.pending);
    EXPECT_EQ(state.pending->authorization, pending);
    EXPECT_EQ(state.digests.at(cancelled.operationID), cancelled.digest());
    EXPECT_FALSE(state.protectedReleaseOperations.contains(cancelled.operationID));
    // The pending release still activates.
    EXPECT_EQ(authority
                  ->activateProtectedRelease(pending.operationID, testUuid(91),
                                             strictExecutionBinding(pending, pendingFence.installerEnvelopeDigest),
                                             vouching(true))
                  .proof.activatedReceipt.active,
              pending.target);
}

TEST(TrustedSignedAdapterBuildStaging, ANonStrictReleaseStagedWithProtectedArgumentsKeepsNoRecord) {
    AdapterBuildRoot root;
    const auto authority = root.open(legacyEnrollment());
    const auto authorization = legacyBoundUpdate();
    const auto fence = fenceFor(authorization.operationID);
    const auto staged = authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest,
                                                         fence.resourceID, vouching(true));
    EXPECT_EQ(staged.phase, Phase::pending);
    EXPECT_TRUE(root.stored().protectedReleaseOperations.empty());
    // Its protected replay finds no record; the plain replay answers.
    expectAdapterBuildError(
        [&] {
            authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                             vouching(true));
        },
        activationError(ErrorCase::replayConflict));
    EXPECT_EQ(authority->stage(authorization), staged);
    EXPECT_EQ(root.stored().revision, 1);
}

TEST(TrustedSignedAdapterBuildStaging, PreflightChecksStagingWithoutWriting) {
    ReadCountedRoot strict{strictEnrollment()};
    const auto authorization = strictUpdate();
    const auto fence = fenceFor(authorization.operationID);

    EXPECT_NO_THROW(strict.authority->preflightProtectedReleaseStage(authorization));
    // Freshness is not its business.
    strict.root.clock().set(authorization.expiresAtMilliseconds + 1);
    EXPECT_NO_THROW(strict.authority->preflightProtectedReleaseStage(authorization));
    strict.root.clock().set(kStartTime);
    EXPECT_EQ(strict.root.stored().revision, 0);

    expectAdapterBuildError([&] { strict.authority->preflightProtectedReleaseStage(legacyBoundUpdate()); },
                            E::invalidRequest("protected release preflight requires current strict schema"));

    strict.authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                            vouching(true));
    // Already staged: its replay answers.
    EXPECT_NO_THROW(strict.authority->preflightProtectedReleaseStage(authorization));
    // Another one while it is pending.
    expectAdapterBuildError([&] { strict.authority->preflightProtectedReleaseStage(strictUpdate(2)); },
                            activationError(ErrorCase::pendingTransition));
    // Another authorization under the staged operation ID.
    auto renamed = strictUpdate(2);
    renamed.operationID = authorization.operationID;
    signAuthorization(renamed);
    expectAdapterBuildError([&] { strict.authority->preflightProtectedReleaseStage(renamed); },
                            activationError(ErrorCase::replayConflict));
    // The authorization check runs before the state is read.
    auto unsignedAuthorization = strictUpdate(3);
    unsignedAuthorization.signature.clear();
    *strict.reads = 0;
    expectAdapterBuildError([&] { strict.authority->preflightProtectedReleaseStage(unsignedAuthorization); },
                            activationError(ErrorCase::signatureRejected));
    EXPECT_EQ(strict.reads->load(), 0);
    EXPECT_EQ(strict.root.stored().revision, 1);

    // A cancelled release preflights from its receipt; an ineligible one
    // is refused by the eligibility rules.
    ReadCountedRoot fresh{strictEnrollment()};
    const auto cancelled = strictUpdate(4);
    fresh.authority->cancelUnstagedProtectedRelease(cancelled);
    EXPECT_NO_THROW(fresh.authority->preflightProtectedReleaseStage(cancelled));
    const auto fromElsewhere =
        strictStep(Kind::update, {kAdapterCode, 6}, {kAdapterCode, 8}, '1', '3', 'c', '8', 5);
    expectAdapterBuildError([&] { fresh.authority->preflightProtectedReleaseStage(fromElsewhere); },
                            activationError(ErrorCase::conflict));
    EXPECT_EQ(fresh.root.stored().revision, 1);
}

}  // namespace
}  // namespace orvel::adapter_build_test
