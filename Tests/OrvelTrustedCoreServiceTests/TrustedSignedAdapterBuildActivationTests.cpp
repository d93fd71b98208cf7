// Activation, abort, protected-release recovery and build authorization at
// the adapter-build authority, the road of a protected release, the full
// receipt log and history, and the three mended faults: the legacy
// activation map, the installer envelope of an execution, and a protected
// activation of an authorization without record.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AdapterBuildAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"

namespace orvel::adapter_build_test {
namespace {

using State = TrustedAdapterBuildState;
using Phase = TrustedAdapterBuildTransitionReceipt::Phase;
using RecoveryCase = TrustedAdapterBuildProtectedReleaseRecovery::Case;
using E = TrustedUnifiedActivationError;
using trusted_core_service::TrustedAdapterBuildRequestDigests;

const std::string kOtherCode = "com.vorne.orvel.other";

TEST(TrustedSignedAdapterBuildActivation, TheRoadOfAProtectedRelease) {
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    // The registry's fence for the release operation: its resource ID and
    // the installer envelope digest it was acquired with.
    const std::string releaseOperationID = testUuid(1);
    const ProtectedReleaseFence fence = fenceFor(releaseOperationID);
    const auto authorization = strictUpdate(1);
    ASSERT_EQ(authorization.operationID, releaseOperationID);

    authority->preflightProtectedReleaseStage(authorization);
    const auto pending = authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest,
                                                          fence.resourceID, vouching(true));
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(releaseOperationID),
              TrustedAdapterBuildProtectedReleaseRecovery::pending(pending));

    const std::string activationOperationID = testUuid(2);
    const auto execution = strictExecutionBinding(authorization, fence.installerEnvelopeDigest);
    const auto capability =
        authority->activateProtectedRelease(releaseOperationID, activationOperationID, execution, vouching(true));

    // The proof the registry checks against its fence.
    const auto& proof = capability.proof;
    EXPECT_EQ(proof.authorization, authorization);
    EXPECT_EQ(proof.authorizationDigest, authorization.digest());
    EXPECT_EQ(proof.signedInstallerEnvelopeDigest, fence.installerEnvelopeDigest);
    EXPECT_EQ(proof.registryReleaseFenceResourceID, fence.resourceID);
    EXPECT_EQ(proof.executionBinding, execution);
    EXPECT_EQ(proof.activationOperationID, activationOperationID);
    EXPECT_EQ(proof.activationCommandDigest,
              sha256Hex("activate:" + releaseOperationID + ":" + activationOperationID + ":" +
                        sha256Hex(TrustedActivationCanonical::data(execution))));
    EXPECT_EQ(proof.activatedReceipt.phase, Phase::activated);
    EXPECT_EQ(proof.activatedReceipt.active, authorization.target);
    EXPECT_EQ(proof.activatedReceipt.executionReceiptDigest, execution.executionReceiptDigest());
    EXPECT_EQ(capability.canonicalReceiptDigest, sha256Hex(TrustedActivationCanonical::data(proof)));

    // Recovery rebuilds an equal capability; a repeated activation answers it again.
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(releaseOperationID),
              TrustedAdapterBuildProtectedReleaseRecovery::activated(capability));
    EXPECT_EQ(authority->activateProtectedRelease(releaseOperationID, activationOperationID, execution,
                                                  vouching(true)),
              capability);
    EXPECT_EQ(authority->authorize(authorization.target, authorization.releaseBindingV3->targetArtifactSHA256),
              authorization.target);

    const State state = root.stored();
    EXPECT_EQ(state.active, authorization.target);
    EXPECT_EQ(state.activeArtifactIdentitySHA256, authorization.releaseBindingV3->targetArtifactIdentitySHA256);
    EXPECT_EQ(state.revision, 2);

    // A release that will not be staged is cancelled, and its recovery says so.
    const auto cancelled = strictStep(Kind::update, authorization.target, {kAdapterCode, 9}, '3', '5', '8', '9', 3);
    const auto cancelledFence = fenceFor(cancelled.operationID);
    const auto aborted = authority->cancelUnstagedProtectedRelease(cancelled, cancelledFence.installerEnvelopeDigest,
                                                                   cancelledFence.resourceID);
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(cancelled.operationID),
              TrustedAdapterBuildProtectedReleaseRecovery::aborted(aborted));
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(testUuid(99)),
              TrustedAdapterBuildProtectedReleaseRecovery::absent());
}

// A strict root with the fixture's strict release staged under its fence.
struct StagedStrictRelease {
    StagedStrictRelease() {
        authority = root.open(strictEnrollment());
        authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                         vouching(true));
    }
    AdapterBuildRoot root;
    std::unique_ptr<TrustedSignedAdapterBuildAuthority> authority;
    TrustedAdapterBuildAuthorization authorization = strictUpdate(1);
    ProtectedReleaseFence fence = fenceFor(authorization.operationID);
};

TEST(TrustedSignedAdapterBuildActivation, AnExecutionUnderAnotherInstallerEnvelopeIsAConflictAndChangesNothing) {
    StagedStrictRelease release;
    const auto before = release.root.stored();
    // Well-formed, but not the envelope the release was staged with.
    const auto foreign = strictExecutionBinding(release.authorization, hexDigest('b'));
    ASSERT_NE(*foreign.installerSignedEnvelopeDigest, release.fence.installerEnvelopeDigest);
    expectAdapterBuildError(
        [&] {
            release.authority->activateProtectedRelease(release.authorization.operationID, testUuid(2), foreign,
                                                        vouching(true));
        },
        activationError(ErrorCase::conflict));
    EXPECT_EQ(release.root.stored(), before);
    EXPECT_EQ(release.authority->recoverProtectedReleaseOperation(release.authorization.operationID).recoveryCase(),
              RecoveryCase::pending);

    const auto capability = release.authority->activateProtectedRelease(
        release.authorization.operationID, testUuid(3),
        strictExecutionBinding(release.authorization, release.fence.installerEnvelopeDigest), vouching(true));
    EXPECT_EQ(capability.proof.signedInstallerEnvelopeDigest, release.fence.installerEnvelopeDigest);
    EXPECT_EQ(capability.proof.executionBinding.installerSignedEnvelopeDigest, release.fence.installerEnvelopeDigest);
}

TEST(TrustedSignedAdapterBuildActivation, AProtectedActivationOfAnAuthorizationWithoutRecordIsRefusedBeforeAnyChange) {
    // A second-schema release under UUID operation IDs, and an unbound one.
    AdapterBuildRoot bound;
    const auto boundAuthority = bound.open(legacyEnrollment());
    const auto boundAuthorization = legacyBoundUpdate(testUuid(1));
    boundAuthority->stage(boundAuthorization);
    AdapterBuildRoot unbound;
    const auto unboundAuthority = unbound.open();
    const auto unboundAuthorization = unboundUpdate(7, 8, testUuid(1));
    unboundAuthority->stage(unboundAuthorization);

    struct Case {
        const char* name;
        const AdapterBuildRoot& root;
        TrustedSignedAdapterBuildAuthority& authority;
        TrustedAdapterBuildExecutionBinding execution;
    };
    const std::vector<Case> cases{
        {"second-schema release", bound, *boundAuthority, legacyExecutionBinding(boundAuthorization)},
        {"unbound release", unbound, *unboundAuthority, legacyExecutionBinding(boundAuthorization)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const State before = c.root.stored();
        // Refused on every retry, and nothing activated.
        for (int attempt = 0; attempt < 2; ++attempt) {
            expectAdapterBuildError(
                [&] { c.authority.activateProtectedRelease(testUuid(1), testUuid(2), c.execution, vouching(true)); },
                activationError(ErrorCase::conflict));
        }
        EXPECT_EQ(c.root.stored(), before);
        EXPECT_TRUE(c.root.stored().pending);
    }
    // The plain activation still activates them; its replay through the
    // protected activation is no protected release either.
    boundAuthority->activate(testUuid(1), testUuid(2), legacyExecutionBinding(boundAuthorization));
    EXPECT_EQ(bound.stored().active, boundAuthorization.target);
    expectAdapterBuildError(
        [&] {
            boundAuthority->activateProtectedRelease(testUuid(1), testUuid(2), legacyExecutionBinding(boundAuthorization),
                                                     vouching(true));
        },
        activationError(ErrorCase::conflict));
}

TEST(TrustedSignedAdapterBuildActivation, AnUpdateKeepingTheEnrolledCodeIdentityLeavesAStateEveryOperationReads) {
    AdapterBuildRoot root;
    {
        const auto authority = root.open();
        authority->stage(unboundUpdate(7, 8, "update-8"));
        const auto activated = authority->activate("update-8", "activate-8", std::nullopt);
        EXPECT_EQ(activated.active, (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
        EXPECT_EQ(root.stored().activated.at(kAdapterCode), 8u);

        EXPECT_EQ(authority->recoveryReceipt().revision, 2);
        EXPECT_EQ(authority->authorize(kAdapterCode), (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
        authority->stage(signedTransition(Kind::update, {kAdapterCode, 8}, {kOtherCode, 9}, "to-other"));
        authority->activate("to-other", "activate-other", std::nullopt);
    }
    // The root reopens, and the enrolled code identity can be rolled back to.
    const auto reopened = root.open();
    reopened->stage(signedTransition(Kind::rollback, {kOtherCode, 9}, {kAdapterCode, 8}, "back-to-8"));
    const auto back = reopened->activate("back-to-8", "activate-back", std::nullopt);
    EXPECT_EQ(back.active, (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
    EXPECT_EQ(root.stored().highWater, 9u);
    // A later update must still pass the high-water mark.
    expectAdapterBuildError(
        [&] { reopened->stage(signedTransition(Kind::update, {kAdapterCode, 8}, {kAdapterCode, 9}, "up-9")); },
        activationError(ErrorCase::rollbackRejected));
    EXPECT_EQ(reopened->stage(unboundUpdate(8, 10, "up-10")).pendingTarget, (TrustedAdapterBuildIdentity{kAdapterCode, 10}));
}

TEST(TrustedSignedAdapterBuildActivation, ActivationsReplayByTheirOwnOperationIDAndRequestDigest) {
    AdapterBuildRoot root;
    const auto authority = root.open(legacyEnrollment());
    const auto authorization = legacyBoundUpdate();
    authority->stage(authorization);
    const auto execution = legacyExecutionBinding(authorization);

    // The authorization's own operation ID holds its pending receipt.
    expectAdapterBuildError([&] { authority->activate("bound-update", "bound-update", execution); },
                            activationError(ErrorCase::replayConflict));
    const auto activated = authority->activate("bound-update", "activate", execution);
    EXPECT_EQ(activated.executionReceiptDigest, execution.executionReceiptDigest());
    EXPECT_EQ(root.stored().digests.at("activate"),
              TrustedAdapterBuildRequestDigests::activation("bound-update", "activate",
                                                            execution.executionReceiptDigest()));
    EXPECT_EQ(authority->activate("bound-update", "activate", execution), activated);

    auto otherExecution = execution;
    otherExecution.installerEvidenceDigest = hexDigest('4');
    expectAdapterBuildError([&] { authority->activate("bound-update", "activate", otherExecution); },
                            activationError(ErrorCase::replayConflict));
    expectAdapterBuildError([&] { authority->activate("bound-update", "activate", std::nullopt); },
                            activationError(ErrorCase::replayConflict));
    EXPECT_EQ(root.stored().revision, 2);
}

TEST(TrustedSignedAdapterBuildActivation, ExecutionEvidenceMustMatchTheBindingOfItsSchema) {
    using B = TrustedAdapterBuildExecutionBinding;
    const auto conflict = activationError(ErrorCase::conflict);
    struct Case {
        const char* name;
        bool strict;
        std::function<void(B&)> change;
        bool withVerifier;
    };
    const std::vector<Case> cases{
        {"runtime activation performed", false, [](B& b) { b.runtimeActivationPerformed = true; }, true},
        {"installer evidence with an upper-case digit", false,
         [](B& b) { b.installerEvidenceDigest = std::string(63, 'a') + "A"; }, true},
        {"another authorization digest", false, [](B& b) { b.authorizationDigest = hexDigest('0'); }, true},
        {"another target coordinate", false, [](B& b) { b.targetProtectedCoordinateDigest = hexDigest('0'); }, true},
        {"second schema with an envelope digest", false, [](B& b) { b.installerSignedEnvelopeDigest = hexDigest('b'); },
         true},
        {"current schema without an envelope digest", true, [](B& b) { b.installerSignedEnvelopeDigest.reset(); },
         true},
        {"current schema with a malformed envelope digest", true,
         [](B& b) { b.installerSignedEnvelopeDigest = std::string(64, 'B'); }, true},
        {"current schema, runtime activation performed", true, [](B& b) { b.runtimeActivationPerformed = true; },
         true},
        {"current schema without verifier", true, [](B&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.strict) {
            StagedStrictRelease release;
            auto execution = strictExecutionBinding(release.authorization, release.fence.installerEnvelopeDigest);
            c.change(execution);
            const State before = release.root.stored();
            expectAdapterBuildError(
                [&] {
                    release.authority->activateProtectedRelease(release.authorization.operationID, testUuid(2),
                                                                execution,
                                                                c.withVerifier ? vouching(true) : TrustedSignedAdapterBuildAuthority::DurableReleaseVerifier{});
                },
                conflict);
            EXPECT_EQ(release.root.stored(), before);
        } else {
            AdapterBuildRoot root;
            const auto authority = root.open(legacyEnrollment());
            const auto authorization = legacyBoundUpdate();
            authority->stage(authorization);
            auto execution = legacyExecutionBinding(authorization);
            c.change(execution);
            expectAdapterBuildError([&] { authority->activate("bound-update", "activate", execution); }, conflict);
            expectAdapterBuildError([&] { authority->activate("bound-update", "activate-none", std::nullopt); },
                                    conflict);
            EXPECT_TRUE(root.stored().pending);
        }
    }

    // A strict pending authorization is activated only as a protected
    // release; a verifier answering false or throwing stops it.
    StagedStrictRelease release;
    const auto execution = strictExecutionBinding(release.authorization, release.fence.installerEnvelopeDigest);
    expectAdapterBuildError([&] { release.authority->activate(release.authorization.operationID, testUuid(2), execution); },
                            conflict);
    expectAdapterBuildError(
        [&] {
            release.authority->activateProtectedRelease(release.authorization.operationID, testUuid(2), execution,
                                                        vouching(false));
        },
        conflict);
    EXPECT_THROW(release.authority->activateProtectedRelease(release.authorization.operationID, testUuid(2), execution,
                                                             [] () -> bool { throw std::runtime_error("unknown"); }),
                 std::runtime_error);
    EXPECT_TRUE(release.root.stored().pending);
}

TEST(TrustedSignedAdapterBuildActivation, ProtectedActivationNeedsExactLowercaseUUIDsBeforeTheStateIsRead) {
    StagedStrictRelease release;
    const auto execution = strictExecutionBinding(release.authorization, release.fence.installerEnvelopeDigest);
    const std::string upper = "00000000-0000-4000-8000-00000000000A";
    const std::vector<std::pair<std::string, std::string>> ids{
        {upper, testUuid(2)}, {release.authorization.operationID, upper}, {"not-a-uuid", testUuid(2)}};
    for (const auto& [pendingID, operationID] : ids) {
        expectAdapterBuildError(
            [&] { release.authority->activateProtectedRelease(pendingID, operationID, execution, vouching(true)); },
            E::invalidRequest("protected release operation UUID"));
    }
}

TEST(TrustedSignedAdapterBuildActivation, AnExpiredUnboundAuthorizationCannotBeActivatedButCanBeAborted) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    const auto authorization = unboundUpdate(7, 8, "update-8");
    authority->stage(authorization);
    root.clock().set(authorization.expiresAtMilliseconds + 1);
    expectAdapterBuildError([&] { authority->activate("update-8", "activate-8", std::nullopt); },
                            activationError(ErrorCase::noPendingTransition));
    expectAdapterBuildError([&] { authority->abort("another", "abort-8"); },
                            activationError(ErrorCase::noPendingTransition));
    const auto aborted = authority->abort("update-8", "abort-8");
    EXPECT_EQ(aborted.phase, Phase::aborted);
    EXPECT_EQ(aborted.authorizationDigest, authorization.digest());
    EXPECT_FALSE(aborted.pendingTarget);
    EXPECT_EQ(root.stored().digests.at("abort-8"), sha256Hex("abort:update-8:abort-8"));
    EXPECT_EQ(authority->abort("update-8", "abort-8"), aborted);
    EXPECT_FALSE(root.stored().pending);
    expectAdapterBuildError([&] { authority->activate("update-8", "activate-8", std::nullopt); },
                            activationError(ErrorCase::noPendingTransition));
}

TEST(TrustedSignedAdapterBuildActivation, ABoundOrEnrolledPendingAuthorizationCannotBeAborted) {
    AdapterBuildRoot enrolled;
    const auto authority = enrolled.open(legacyEnrollment());
    authority->stage(legacyBoundUpdate());
    expectAdapterBuildError([&] { authority->abort("bound-update", "abort"); },
                            activationError(ErrorCase::rollbackRejected));
    // Under a release enrollment an unbound authorization is not even staged.
    EXPECT_TRUE(enrolled.stored().pending);
}

TEST(TrustedSignedAdapterBuildActivation, AuthorizeByCodeIdentityPrefersALivePendingTarget) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    authority->stage(unboundUpdate(7, 8, "update-8"));
    // The pending target shares the active build's code identity: it wins.
    EXPECT_EQ(authority->authorize(kAdapterCode), (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
    authority->abort("update-8", "abort-8");

    const auto toOther = signedTransition(Kind::update, kEnrolledBuild, {kOtherCode, 8}, "to-other");
    authority->stage(toOther);
    EXPECT_EQ(authority->authorize(kOtherCode), (TrustedAdapterBuildIdentity{kOtherCode, 8}));
    root.clock().set(toOther.expiresAtMilliseconds);
    EXPECT_EQ(authority->authorize(kOtherCode), (TrustedAdapterBuildIdentity{kOtherCode, 8}));
    root.clock().set(toOther.expiresAtMilliseconds + 1);
    expectAdapterBuildError([&] { authority->authorize(kOtherCode); }, activationError(ErrorCase::signatureRejected));
    EXPECT_EQ(authority->authorize(kAdapterCode), kEnrolledBuild);
    expectAdapterBuildError([&] { authority->authorize("com.vorne.orvel.unknown"); },
                            activationError(ErrorCase::signatureRejected));
    expectAdapterBuildError([&] { authority->authorize(std::string()); },
                            E::invalidRequest("authenticatedCodeIdentity"));
    expectAdapterBuildError([&] { authority->authorize(kEnrolledBuild, hexDigest('1')); },
                            activationError(ErrorCase::signatureRejected));
}

TEST(TrustedSignedAdapterBuildActivation, AuthorizeByBuildNeedsTheArtifactRecordedForIt) {
    AdapterBuildRoot root;
    const auto authority = root.open(legacyEnrollment());
    const auto authorization = legacyBoundUpdate();
    authority->stage(authorization);
    const TrustedAdapterBuildIdentity target{kAdapterCode, 8};
    struct Case {
        const char* name;
        TrustedAdapterBuildIdentity build;
        std::string artifact;
        std::optional<TrustedUnifiedActivationError> expected;
    };
    const std::vector<Case> cases{
        {"active build with its artifact", kEnrolledBuild, hexDigest('1'), std::nullopt},
        {"active build with the pending artifact", kEnrolledBuild, hexDigest('3'),
         activationError(ErrorCase::signatureRejected)},
        {"pending target with its binding's artifact", target, hexDigest('3'), std::nullopt},
        {"pending target with the active artifact", target, hexDigest('1'),
         activationError(ErrorCase::signatureRejected)},
        {"unknown build", {kAdapterCode, 9}, hexDigest('3'), activationError(ErrorCase::signatureRejected)},
        {"release sequence 0", {kAdapterCode, 0}, hexDigest('1'), E::invalidRequest("releaseSequence")},
        {"artifact in upper case", kEnrolledBuild, std::string(64, 'A'), E::invalidRequest("artifactSHA256")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            expectAdapterBuildError([&] { authority->authorize(c.build, c.artifact); }, *c.expected);
        } else {
            EXPECT_EQ(authority->authorize(c.build, c.artifact), c.build);
        }
    }
    expectAdapterBuildError([&] { authority->authorize(kAdapterCode); }, activationError(ErrorCase::signatureRejected));
}

TEST(TrustedSignedAdapterBuildActivation, AFullLogRefusesNewOperationsAndTheNewestSixtyFourActivationsStay) {
    AdapterBuildRoot root;
    // 510 receipts and 64 activated authorizations; the 511th and 512th
    // receipts and the 65th activation come from real operations.
    const State seeded = seededLegacyState(510, 64);
    root.seed(seeded);
    const auto authority = root.open();
    const auto authorization = unboundUpdate(7, 8, "update-8");
    const auto staged = authority->stage(authorization);
    const auto activated = authority->activate("update-8", "activate-8", std::nullopt);
    EXPECT_EQ(activated.revision, 512);

    const State full = root.stored();
    EXPECT_EQ(full.operations.size(), 512u);
    ASSERT_EQ(full.history.size(), 64u);
    EXPECT_EQ(full.history.back(), authorization);
    EXPECT_EQ(full.history.front(), seeded.history[1]);
    EXPECT_TRUE(std::equal(full.history.begin(), full.history.end() - 1, seeded.history.begin() + 1));

    const auto capacity = E::corruptState("operation capacity");
    expectAdapterBuildError([&] { authority->stage(unboundUpdate(8, 9, "update-9")); }, capacity);
    // Replays still answer.
    EXPECT_EQ(authority->stage(authorization), staged);
    EXPECT_EQ(authority->activate("update-8", "activate-8", std::nullopt), activated);
    EXPECT_EQ(root.stored().revision, 512);
    expectAdapterBuildError([&] { authority->stage(unboundUpdate(8, 9, "seeded-3")); },
                            activationError(ErrorCase::replayConflict));
}

}  // namespace
}  // namespace orvel::adapter_build_test
