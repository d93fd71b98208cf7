// Activation, abort, protected-release recovery and build authorization at
// the adapter-build authority, the road of a protected release, the full
// receipt log and history, and the three mended faults: the legacy
// activation map, the installer envelope of an execution, and a protected
// activation of an authorization without record.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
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

// A second code identity, for transitions that leave kAdapterCode. The activated map keeps one
// release per code identity, so moving from kAdapterCode at 7 to this one at 8 leaves two entries,
// while an update within kAdapterCode from 7 to 8 overwrites its entry.
const std::string kOtherCode = "com.vorne.orvel.other";

// One authority is taken through preflight, staging, activation, replay and the cancellation of a
// second release. After each lasting step, recovery is asked by the authorization's operation ID
// and must rebuild exactly what the step returned, so a caller that lost an answer can fetch it
// again.
TEST(TrustedSignedAdapterBuildActivation, TheRoadOfAProtectedRelease) {
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    // The registry's fence for the release operation: its resource ID and
    // the installer envelope digest it was acquired with.
    const std::string releaseOperationID = testUuid(1);
    const ProtectedReleaseFence fence = fenceFor(releaseOperationID);
    const auto authorization = strictUpdate(1);
    // The fence was derived from testUuid(1), the authorization from the number 1. Both must name
    // one operation, or the envelope digest and resource ID used below would belong to another
    // release.
    ASSERT_EQ(authorization.operationID, releaseOperationID);

    // The preflight takes no fence and no verifier. It leaves no receipt: the revision is 2 at the
    // end of this release, one for the staging and one for the activation.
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
    // The command digest nests two hashes: the execution binding is hashed in its canonical form
    // first, and that hex digest is joined to both operation IDs behind the activate prefix. A
    // change to either ID or to any canonical field of the execution therefore gives another
    // command.
    EXPECT_EQ(proof.activationCommandDigest,
              sha256Hex("activate:" + releaseOperationID + ":" + activationOperationID + ":" +
                        sha256Hex(TrustedActivationCanonical::data(execution))));
    EXPECT_EQ(proof.activatedReceipt.phase, Phase::activated);
    EXPECT_EQ(proof.activatedReceipt.active, authorization.target);
    EXPECT_EQ(proof.activatedReceipt.executionReceiptDigest, execution.executionReceiptDigest());
    // The capability's digest covers the whole proof, including the fence and the execution
    // binding, and not just the activated receipt within it.
    EXPECT_EQ(capability.canonicalReceiptDigest, sha256Hex(TrustedActivationCanonical::data(proof)));

    // Recovery rebuilds an equal capability; a repeated activation answers it again.
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(releaseOperationID),
              TrustedAdapterBuildProtectedReleaseRecovery::activated(capability));
    EXPECT_EQ(authority->activateProtectedRelease(releaseOperationID, activationOperationID, execution,
                                                  vouching(true)),
              capability);
    // Authorizing a build takes the artifact digest as well as the identity. After the activation,
    // the artifact of the release's own binding is the one that belongs to the target.
    EXPECT_EQ(authority->authorize(authorization.target, authorization.releaseBindingV3->targetArtifactSHA256),
              authorization.target);

    const State state = root.stored();
    EXPECT_EQ(state.active, authorization.target);
    EXPECT_EQ(state.activeArtifactIdentitySHA256, authorization.releaseBindingV3->targetArtifactIdentitySHA256);
    // Staging and activation each advance the revision by one. The preflight, both recoveries, the
    // repeated activation and the authorization before this line leave it alone.
    EXPECT_EQ(state.revision, 2);

    // A release that will not be staged is cancelled, and its recovery says so.
    const auto cancelled = strictStep(Kind::update, authorization.target, {kAdapterCode, 9}, '3', '5', '8', '9', 3);
    const auto cancelledFence = fenceFor(cancelled.operationID);
    // Cancelling names the same envelope digest and fence resource as a staging would, but takes
    // no verifier. The release was not staged before, so this call itself must leave the record
    // that recovery finds on the next line.
    const auto aborted = authority->cancelUnstagedProtectedRelease(cancelled, cancelledFence.installerEnvelopeDigest,
                                                                   cancelledFence.resourceID);
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(cancelled.operationID),
              TrustedAdapterBuildProtectedReleaseRecovery::aborted(aborted));
    // An operation ID with no record is answered as absent and not as an error, which lets a
    // caller tell a release that was never seen from one that was cancelled.
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(testUuid(99)),
              TrustedAdapterBuildProtectedReleaseRecovery::absent());
}

// A strict root with the fixture's strict release staged under its fence.
struct StagedStrictRelease {
    // The read counter is reset after the staging, so a test that checks it counts the reads of
    // its own calls and not those of this setup.
    StagedStrictRelease() {
        authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                         vouching(true));
        *counted.reads = 0;
    }
    // The order of these members matters, because they are initialized in the order of their
    // declaration: root and authority bind to parts of counted, and fence is computed from
    // authorization. Moving a member above the one it uses would read an object that is not yet
    // constructed.
    ReadCountedRoot counted{strictEnrollment()};
    AdapterBuildRoot& root = counted.root;
    std::unique_ptr<TrustedSignedAdapterBuildAuthority>& authority = counted.authority;
    TrustedAdapterBuildAuthorization authorization = strictUpdate(1);
    ProtectedReleaseFence fence = fenceFor(authorization.operationID);
};

// The envelope digest in the execution must equal the one stored at staging. The test first offers
// a well-formed digest that differs, checks that the state and the pending phase are untouched,
// then activates the same release with the right digest.
TEST(TrustedSignedAdapterBuildActivation, AnExecutionUnderAnotherInstallerEnvelopeIsAConflictAndChangesNothing) {
    StagedStrictRelease release;
    const auto before = release.root.stored();
    // Well-formed, but not the envelope the release was staged with.
    const auto foreign = strictExecutionBinding(release.authorization, hexDigest('b'));
    // Guards the test itself: if the fixture's fence ever had this digest too, the execution would
    // match and the refusal below would prove nothing.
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

    // The refused attempt does not use up the release. The pending authorization is still there
    // and is activated under a fresh operation ID, and the proof then carries the staged digest in
    // both places that name it.
    const auto capability = release.authority->activateProtectedRelease(
        release.authorization.operationID, testUuid(3),
        strictExecutionBinding(release.authorization, release.fence.installerEnvelopeDigest), vouching(true));
    EXPECT_EQ(capability.proof.signedInstallerEnvelopeDigest, release.fence.installerEnvelopeDigest);
    EXPECT_EQ(capability.proof.executionBinding.installerSignedEnvelopeDigest, release.fence.installerEnvelopeDigest);
}

// Plain staging leaves a pending authorization but no protected-release record. The protected
// activation must notice this before it writes, or it would activate a release for which it has no
// fence to put into the proof.
TEST(TrustedSignedAdapterBuildActivation, AProtectedActivationOfAnAuthorizationWithoutRecordIsRefusedBeforeAnyChange) {
    // A second-schema release under UUID operation IDs, and an unbound one.
    AdapterBuildRoot bound;
    const auto boundAuthority = bound.open(legacyEnrollment());
    // The operation IDs have to be lowercase UUIDs even for these older kinds of authorization.
    // The protected activation checks the form of its IDs first, so an ID such as "bound-update"
    // would end in an invalid request and not reach the conflict tested here.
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
    // The unbound row borrows the execution binding made for the bound authorization, as an
    // unbound one has no release binding to derive its own from. Both rows expect the same
    // conflict.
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
    // These are the IDs and the execution that were just activated, so a receipt for this very
    // command exists. The answer is still a conflict: a receipt of the plain activation is not
    // turned into a protected capability.
    expectAdapterBuildError(
        [&] {
            boundAuthority->activateProtectedRelease(testUuid(1), testUuid(2), legacyExecutionBinding(boundAuthorization),
                                                     vouching(true));
        },
        activationError(ErrorCase::conflict));
}

// The active build moves from release 7 to 8, on to 9 under another code identity, and back to 8.
// Each step relies on the map entry and the high-water mark left by the one before, so a wrong
// entry after the first activation would surface in a later read, in the reopening or in the
// rollback.
TEST(TrustedSignedAdapterBuildActivation, AnUpdateKeepingTheEnrolledCodeIdentityLeavesAStateEveryOperationReads) {
    AdapterBuildRoot root;
    {
        const auto authority = root.open();
        authority->stage(unboundUpdate(7, 8, "update-8"));
        const auto activated = authority->activate("update-8", "activate-8", std::nullopt);
        EXPECT_EQ(activated.active, (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
        // The enrollment put release 7 under this code identity. The activation must replace it
        // with 8, not keep the older entry, so that the map agrees with the active build.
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
    // A rollback lowers the active release to 8 but not the mark. The next update is measured
    // against 9: release 9 is refused although it is above the active 8, and release 10 is
    // accepted.
    EXPECT_EQ(root.stored().highWater, 9u);
    // A later update must still pass the high-water mark.
    expectAdapterBuildError(
        [&] { reopened->stage(signedTransition(Kind::update, {kAdapterCode, 8}, {kAdapterCode, 9}, "up-9")); },
        activationError(ErrorCase::rollbackRejected));
    EXPECT_EQ(reopened->stage(unboundUpdate(8, 10, "up-10")).pendingTarget, (TrustedAdapterBuildIdentity{kAdapterCode, 10}));
}

// A repeated request is recognized by its operation ID together with its request digest. The same
// ID with the same digest returns the stored receipt; the same ID with another digest is a replay
// conflict, whatever state the pending authorization is in by then.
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
    // The digest is stored under the activation's own operation ID, not under that of the
    // authorization. It is built from both IDs and the execution's receipt digest, and this is
    // what later calls with the same ID are compared with.
    EXPECT_EQ(root.stored().digests.at("activate"),
              TrustedAdapterBuildRequestDigests::activation("bound-update", "activate",
                                                            execution.executionReceiptDigest()));
    EXPECT_EQ(authority->activate("bound-update", "activate", execution), activated);

    // The changed evidence is still a well-formed digest, but it changes the execution's receipt
    // digest and with it the request digest. Leaving the execution out altogether changes the
    // request as well, so both calls are replay conflicts and neither returns the stored receipt.
    auto otherExecution = execution;
    otherExecution.installerEvidenceDigest = hexDigest('4');
    expectAdapterBuildError([&] { authority->activate("bound-update", "activate", otherExecution); },
                            activationError(ErrorCase::replayConflict));
    expectAdapterBuildError([&] { authority->activate("bound-update", "activate", std::nullopt); },
                            activationError(ErrorCase::replayConflict));
    // One staging and one activation make 2. The replay and the three refused calls added nothing.
    EXPECT_EQ(root.stored().revision, 2);
}

// Each row takes an execution that matches its authorization and spoils one thing, so the conflict
// can be traced to that one. Rows of the current schema go through the protected activation and
// rows of the second schema through the plain one, since each schema is activated by its own call.
TEST(TrustedSignedAdapterBuildActivation, ExecutionEvidenceMustMatchTheBindingOfItsSchema) {
    using B = TrustedAdapterBuildExecutionBinding;
    const auto conflict = activationError(ErrorCase::conflict);
    struct Case {
        const char* name;
        bool strict;
        std::function<void(B&)> change;
        // False passes an empty verifier. Only the last row does so, with its execution unchanged,
        // so its conflict comes from the missing verifier and not from the evidence.
        bool withVerifier;
    };
    const std::vector<Case> cases{
        {"runtime activation performed", false, [](B& b) { b.runtimeActivationPerformed = true; }, true},
        {"installer evidence with an upper-case digit", false,
         [](B& b) { b.installerEvidenceDigest = std::string(63, 'a') + "A"; }, true},
        {"another authorization digest", false, [](B& b) { b.authorizationDigest = hexDigest('0'); }, true},
        {"another target coordinate", false, [](B& b) { b.targetProtectedCoordinateDigest = hexDigest('0'); }, true},
        {"another prior coordinate", false, [](B& b) { b.priorProtectedCoordinateDigest = hexDigest('0'); }, true},
        {"another transition receipt digest", false, [](B& b) { b.transitionReceiptDigest = hexDigest('0'); }, true},
        {"protected transition receipt of 63 digits", false,
         [](B& b) { b.protectedTransitionReceiptDigest = std::string(63, 'a'); }, true},
        {"current schema, another authorization digest", true, [](B& b) { b.authorizationDigest = hexDigest('0'); },
         true},
        {"current schema, another transition receipt digest", true,
         [](B& b) { b.transitionReceiptDigest = hexDigest('0'); }, true},
        {"current schema, another prior coordinate", true,
         [](B& b) { b.priorProtectedCoordinateDigest = hexDigest('0'); }, true},
        {"current schema, another target coordinate", true,
         [](B& b) { b.targetProtectedCoordinateDigest = hexDigest('0'); }, true},
        {"current schema, installer evidence with an upper-case digit", true,
         [](B& b) { b.installerEvidenceDigest = std::string(63, 'a') + "A"; }, true},
        {"current schema, protected transition receipt in upper case", true,
         [](B& b) { b.protectedTransitionReceiptDigest = std::string(64, 'A'); }, true},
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
                    // The verifier answers true in the rows that have one. The refusal then comes
                    // from the examination of the evidence and not from the verifier.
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
            // A bound authorization cannot be activated without evidence either. Another operation
            // ID is used, so that this request stands by itself beside the spoiled one.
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
    // A verifier that throws is not turned into a conflict: its own exception type reaches the
    // caller. A verifier that answers false, just above, does end in a conflict. In both cases the
    // authorization stays pending.
    EXPECT_THROW(release.authority->activateProtectedRelease(release.authorization.operationID, testUuid(2), execution,
                                                             failingVerifier("unknown")),
                 AdapterBuildVerifierError);
    EXPECT_TRUE(release.root.stored().pending);
}

// Both IDs of a protected activation are checked for their exact form, and both share one error
// message. The rows put the malformed ID first in one position, then in the other, and finally try
// text that is no UUID at all.
TEST(TrustedSignedAdapterBuildActivation, ProtectedActivationNeedsExactLowercaseUUIDsBeforeTheStateIsRead) {
    StagedStrictRelease release;
    const auto execution = strictExecutionBinding(release.authorization, release.fence.installerEnvelopeDigest);
    // Only the last digit is upper case. The ID is otherwise of the right shape, so it is refused
    // for its case alone; accepting it would let one UUID appear under two spellings, which count
    // as different keys.
    const std::string upper = "00000000-0000-4000-8000-00000000000A";
    const std::vector<std::pair<std::string, std::string>> ids{
        {upper, testUuid(2)}, {release.authorization.operationID, upper}, {"not-a-uuid", testUuid(2)}};
    for (const auto& [pendingID, operationID] : ids) {
        expectAdapterBuildError(
            [&] { release.authority->activateProtectedRelease(pendingID, operationID, execution, vouching(true)); },
            E::invalidRequest("protected release operation UUID"));
    }
    EXPECT_EQ(release.counted.reads->load(), 0) << "refused before the state was read";
}

// The rows pin down which argument is named when more than one is wrong, as well as the single
// faults. In activate with an empty pending ID and "a/b", both are unacceptable and the error must
// name pendingOperationID; the rows for the second argument pass a good first one.
TEST(TrustedSignedAdapterBuildActivation, ArgumentsAreCheckedInTheirOrderBeforeTheStateIsRead) {
    ReadCountedRoot counted{strictEnrollment()};
    TrustedSignedAdapterBuildAuthority& authority = *counted.authority;
    // The explicit length of 3 keeps the NUL and the letter after it. Built from the literal
    // alone, the string would end at the NUL and be just "a", which says nothing about embedded
    // zero bytes.
    const std::string withNul("a\0b", 3);
    const std::string tooLong(257, 'a');
    // One user-perceived character: "e" and 128 combining acute accents.
    std::string oneCharacterTooLong = "e";
    // In UTF-8 the letter takes 1 byte and each accent 2, so the result has 1 + 128 * 2 = 257
    // bytes, as many as tooLong. It is refused like tooLong, so the length is counted in bytes and
    // not in visible characters.
    for (int i = 0; i < 128; ++i) oneCharacterTooLong += "\xCC\x81";
    struct Case {
        const char* name;
        std::function<void()> call;
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Case> cases{
        {"activation: pending operation ID first", [&] { authority.activate("", "a/b", std::nullopt); },
         E::invalidRequest("pendingOperationID")},
        {"activation: operation ID", [&] { authority.activate("update-8", tooLong, std::nullopt); },
         E::invalidRequest("operationID")},
        {"abort: pending operation ID first", [&] { authority.abort("a\\b", ""); },
         E::invalidRequest("pendingOperationID")},
        {"abort: operation ID", [&] { authority.abort("update-8", withNul); }, E::invalidRequest("operationID")},
        {"abort: operation ID of one character in 257 bytes",
         [&] { authority.abort("update-8", oneCharacterTooLong); }, E::invalidRequest("operationID")},
        {"activation: pending operation ID of one character in 257 bytes",
         [&] { authority.activate(oneCharacterTooLong, "update-9", std::nullopt); },
         E::invalidRequest("pendingOperationID")},
        {"recovery", [&] { authority.recoverProtectedReleaseOperation(""); },
         E::invalidRequest("authorizationOperationID")},
        {"authorize by code identity", [&] { authority.authorize(withNul); },
         E::invalidRequest("authenticatedCodeIdentity")},
        {"authorize by build: code identity first", [&] { authority.authorize({"", 0}, "x"); },
         E::invalidRequest("codeIdentity")},
        {"authorize by build: release sequence next", [&] { authority.authorize({kAdapterCode, 0}, "x"); },
         E::invalidRequest("releaseSequence")},
        {"authorize by build: artifact of 63 digits",
         [&] { authority.authorize(kEnrolledBuild, std::string(63, 'a')); }, E::invalidRequest("artifactSHA256")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectAdapterBuildError(c.call, c.expected);
    }
    EXPECT_EQ(counted.reads->load(), 0);
}

// Both schemas go through the same checks on the state and on the receipt. They differ in the road
// taken and in the artifact identity digests, which only the current schema records.
TEST(TrustedSignedAdapterBuildActivation, ActivationMovesTheMarksOfItsBindingAndReceiptsThem) {
    // Each schema activates C@7 (artifact 1) into another code identity at
    // release 8 (artifact 3, coordinate 8) under a signer epoch above the
    // enrollment's.
    const TrustedAdapterBuildIdentity target{kOtherCode, 8};
    auto second = releaseBinding();
    second.signerAuthorityEpoch = 6;
    auto current = releaseBindingV3();
    current.signerAuthorityEpoch = 6;
    struct Case {
        const char* name;
        TrustedAdapterBuildReleaseEnrollment enrollment;
        TrustedAdapterBuildAuthorization authorization;
        // Does two jobs: a value marks the row as one of the current schema, to be run as a
        // protected release, and it is also the artifact identity digest expected in the state
        // afterwards.
        std::optional<std::string> identity;
    };
    const std::vector<Case> cases{
        {"second schema", legacyEnrollment(),
         signedTransition(Kind::update, kEnrolledBuild, target, "to-other", second), std::nullopt},
        {"current schema", strictEnrollment(),
         signedTransition(Kind::update, kEnrolledBuild, target, testUuid(1), std::nullopt, current), hexDigest('4')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterBuildRoot root;
        const auto authority = root.open(c.enrollment);
        TrustedAdapterBuildTransitionReceipt receipt;
        TrustedAdapterBuildExecutionBinding execution;
        if (c.identity) {
            const auto fence = fenceFor(c.authorization.operationID);
            // This execution serves only for the comparison of receipt digests below, as
            // runProtectedRelease makes its own. The two agree because the fence here is derived
            // from the same operation ID; a different envelope digest would change the execution's
            // receipt digest.
            execution = strictExecutionBinding(c.authorization, fence.installerEnvelopeDigest);
            receipt = runProtectedRelease(*authority, c.authorization, testUuid(2)).proof.activatedReceipt;
        } else {
            execution = legacyExecutionBinding(c.authorization);
            authority->stage(c.authorization);
            receipt = authority->activate(c.authorization.operationID, "activate", execution);
        }

        const State state = root.stored();
        EXPECT_EQ(state.active, target);
        EXPECT_EQ(state.highWater, 8u);
        // The entry of the code identity that was left stays at 7 beside the new one at 8. The
        // artifact map below grows in the same way and keeps the enrolled artifact next to the
        // activated one.
        EXPECT_EQ(state.activated, (std::map<std::string, std::uint64_t>{{kAdapterCode, 7}, {kOtherCode, 8}}));
        EXPECT_EQ(state.activeArtifactSHA256, hexDigest('3'));
        EXPECT_EQ(state.activeProtectedCoordinateDigest, hexDigest('8'));
        EXPECT_EQ(state.activatedArtifacts, (std::map<std::string, TrustedAdapterBuildIdentity>{
                                                {hexDigest('1'), kEnrolledBuild}, {hexDigest('3'), target}}));
        EXPECT_EQ(state.activeArtifactIdentitySHA256, c.identity);
        if (c.identity) {
            EXPECT_EQ(state.activatedArtifactIdentityDigests,
                      (std::map<std::string, std::string>{{hexDigest('1'), hexDigest('2')},
                                                          {hexDigest('3'), *c.identity}}));
        } else {
            EXPECT_TRUE(state.activatedArtifactIdentityDigests.empty());
        }
        // The binding's signer epoch of 6 becomes the new mark on activation. It was raised above
        // the enrollment's on purpose: with equal epochs, a mark that was not moved would go
        // unnoticed.
        EXPECT_EQ(state.signerAuthorityEpochHighWater, 6);
        EXPECT_FALSE(state.pending);
        EXPECT_EQ(state.history, (std::vector<TrustedAdapterBuildAuthorization>{c.authorization}));

        EXPECT_EQ(receipt.phase, Phase::activated);
        EXPECT_EQ(receipt.active, target);
        EXPECT_FALSE(receipt.pendingTarget);
        EXPECT_EQ(receipt.authorizationOperationID, c.authorization.operationID);
        EXPECT_EQ(receipt.authorizationDigest, c.authorization.digest());
        EXPECT_EQ(receipt.transitionReceiptDigest, c.identity ? current.transitionReceiptDigest
                                                              : second.transitionReceiptDigest);
        EXPECT_EQ(receipt.executionReceiptDigest, execution.executionReceiptDigest());
        EXPECT_EQ(receipt.artifactSHA256, hexDigest('3'));
        EXPECT_EQ(receipt.protectedCoordinateDigest, hexDigest('8'));
        EXPECT_EQ(receipt.revision, 2);
        // The receipt just returned is the newest in the log, so its hash must be the head hash of
        // the stored state.
        EXPECT_EQ(receipt.authorityReceiptHash, state.headHash);
    }
}

// An authorization without a release binding gives the evidence nothing to be compared with. The
// execution is therefore not examined, but it still counts towards the request digest and the
// receipt, so a replay with other evidence would be another request.
TEST(TrustedSignedAdapterBuildActivation, AnUnboundActivationKeepsItsExecutionBindingOnlyInItsDigestAndReceipt) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    authority->stage(unboundUpdate(7, 8, "update-8"));
    // Evidence no bound activation would accept.
    auto execution = legacyExecutionBinding(legacyBoundUpdate());
    // Either of these two changes makes a bound activation fail with a conflict. Here the
    // activation succeeds, and the changed values are visible in the digests that follow.
    execution.installerEvidenceDigest = "not a digest";
    execution.runtimeActivationPerformed = true;
    const auto activated = authority->activate("update-8", "activate-8", execution);
    EXPECT_EQ(activated.active, (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
    EXPECT_EQ(activated.executionReceiptDigest, sha256Hex(TrustedActivationCanonical::data(execution)));
    EXPECT_EQ(root.stored().digests.at("activate-8"),
              sha256Hex("activate:update-8:activate-8:" + sha256Hex(TrustedActivationCanonical::data(execution))));
    EXPECT_FALSE(activated.artifactSHA256);
    EXPECT_FALSE(activated.transitionReceiptDigest);
}

// The verifiers report through flags set inside the call, because the lock is free again once the
// call has returned. A verifier must not need the store's lock itself, as it runs while that lock
// is held.
TEST(TrustedSignedAdapterBuildActivation, TheDurableVerifiersAreConsultedUnderTheStoresLockAndNotOnReplay) {
    AdapterBuildRoot root;
    const auto authority = root.open(strictEnrollment());
    const auto authorization = strictUpdate(1);
    const auto fence = fenceFor(authorization.operationID);
    const auto execution = strictExecutionBinding(authorization, fence.installerEnvelopeDigest);

    // A stale release, vouched for while the store's lock is held.
    root.clock().set(authorization.expiresAtMilliseconds + 1);
    bool admissionUnderLock = false;
    const auto pending = authority->stageProtectedRelease(
        authorization, fence.installerEnvelopeDigest, fence.resourceID, [&] {
            admissionUnderLock = adapterBuildLockHeld(root.root());
            return true;
        });
    EXPECT_TRUE(admissionUnderLock);
    // Its replay is answered before freshness, whatever the verifier says.
    EXPECT_EQ(authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID,
                                               vouching(false)),
              pending);
    // Back to the start time, so that the activation below works on an unexpired authorization and
    // does not depend on how a stale one would be treated.
    root.clock().set(kStartTime);

    // The execution verifier is asked before the evidence is examined.
    auto spoiled = execution;
    // This change alone would be a conflict. As the verifier throws, the exception that arrives
    // tells which came first: the verifier's own error means that it was asked before the evidence
    // was looked at.
    spoiled.runtimeActivationPerformed = true;
    EXPECT_THROW(authority->activateProtectedRelease(authorization.operationID, testUuid(2), spoiled,
                                                     failingVerifier("execution unknown")),
                 AdapterBuildVerifierError);
    bool executionUnderLock = false;
    // The operation ID of the attempt that threw is used again. That attempt left no receipt under
    // it, so this is a first activation and the verifier is asked.
    const auto capability =
        authority->activateProtectedRelease(authorization.operationID, testUuid(2), execution, [&] {
            executionUnderLock = adapterBuildLockHeld(root.root());
            return true;
        });
    EXPECT_TRUE(executionUnderLock);
    EXPECT_FALSE(adapterBuildLockHeld(root.root()));
    // A repeated activation is answered without asking again.
    EXPECT_EQ(authority->activateProtectedRelease(authorization.operationID, testUuid(2), execution,
                                                  failingVerifier("not consulted")),
              capability);
}

// If the activation stored its result and then read the state again to build the answer, a failing
// read would report an error for a release that is already active. The capability must therefore
// come from the state handled in the update itself.
TEST(TrustedSignedAdapterBuildActivation, AProtectedActivationAnswersFromItsOwnUpdateWithoutReadingAgain) {
    AdapterBuildRoot root;
    auto configuration = root.configuration();
    const auto refuseReads = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds the shared flag by value, so it can be switched from the test after the
    // configuration has been handed over. The effect throws only in one phase and only while the
    // flag is set, which lets the staging below run undisturbed.
    configuration.stateReadEffect = [refuseReads](const std::string& phase) {
        if (*refuseReads && phase == "before read return") throw std::runtime_error("read refused");
    };
    const auto authority = root.openWith(configuration, strictEnrollment());
    const auto authorization = strictUpdate(1);
    const auto fence = fenceFor(authorization.operationID);
    authority->stageProtectedRelease(authorization, fence.installerEnvelopeDigest, fence.resourceID, vouching(true));
    const auto execution = strictExecutionBinding(authorization, fence.installerEnvelopeDigest);

    // With every plain read failing, the activation and its replay still
    // answer the capability of the record they stored.
    *refuseReads = true;
    const auto capability =
        authority->activateProtectedRelease(authorization.operationID, testUuid(2), execution, vouching(true));
    EXPECT_EQ(authority->activateProtectedRelease(authorization.operationID, testUuid(2), execution, vouching(true)),
              capability);
    // Recovery uses a plain read and must fail here. This shows that the flag really stops such
    // reads, without which the two successes above would prove little. With the flag cleared, the
    // same call finds the activated record.
    EXPECT_ANY_THROW(authority->recoverProtectedReleaseOperation(authorization.operationID));
    *refuseReads = false;
    EXPECT_EQ(authority->recoverProtectedReleaseOperation(authorization.operationID),
              TrustedAdapterBuildProtectedReleaseRecovery::activated(capability));
}

// A strict authorization that is pending must have a record in the pending phase. If the record is
// missing or is already aborted, the stored state contradicts itself, so the error is a corrupt
// state and not the conflict given to authorizations of the older kinds.
TEST(TrustedSignedAdapterBuildActivation, AStrictPendingAuthorizationWithoutItsPendingRecordIsNotActivated) {
    // States no staging leaves, seeded: a strict release pending without a
    // record, and one pending beside the record of its cancellation.
    const auto authorization = strictUpdate(1);
    const std::string id = authorization.operationID;
    const auto fence = fenceFor(id);
    const auto seeded = [&](bool cancelledRecord) {
        State state = State::genesis(kEnrolledBuild, strictEnrollment());
        // Apart from the record, the parts agree with each other: the pending entry, the receipt
        // and the request digest all carry the same operation ID and authorization digest. The
        // refusal can then be put down to the record.
        state.pending = TrustedPendingBuildAuthorization{authorization, authorization.digest()};
        state.operations[id] = minimalReceipt(cancelledRecord ? Phase::aborted : Phase::pending, id, 1);
        state.digests[id] = authorization.digest();
        state.revision = 1;
        if (cancelledRecord) {
            TrustedProtectedReleaseAuthorityOperationRecord record;
            record.version = 1;
            record.authorization = authorization;
            record.authorizationDigest = authorization.digest();
            record.signedInstallerEnvelopeDigest = fence.installerEnvelopeDigest;
            record.registryReleaseFenceResourceID = fence.resourceID;
            record.phase = TrustedProtectedReleaseAuthorityOperationRecord::Phase::aborted;
            // The record repeats the receipt already in the log, as the two describe one
            // cancellation. What remains wrong is that the authorization is still pending beside
            // it.
            record.abortedReceipt = state.operations[id];
            state.protectedReleaseOperations[id] = record;
        }
        return state;
    };
    for (const bool cancelledRecord : {false, true}) {
        SCOPED_TRACE(cancelledRecord ? "cancelled record" : "no record");
        AdapterBuildRoot root;
        root.seed(seeded(cancelledRecord));
        const auto authority = root.open(strictEnrollment());
        const State before = root.stored();
        const auto execution = strictExecutionBinding(authorization, fence.installerEnvelopeDigest);
        expectAdapterBuildError(
            [&] { authority->activateProtectedRelease(id, testUuid(2), execution, vouching(true)); },
            E::corruptState("protected release pending operation record"));
        EXPECT_EQ(root.stored(), before);
    }
}

// Expiry stops an activation but not an abort; otherwise a stale authorization would hold the
// single pending place. An expired authorization, another operation ID and an empty place all give
// the same error, that there is no such pending transition.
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
    // The request digest of an abort is made from the two operation IDs alone, as there is no
    // execution to include. The repeated abort below is answered from it although nothing is
    // pending any more.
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
    // The authorization is live and its ID is the right one, so the refusal comes from what it is.
    // It is a rejected rollback and not a missing transition, and the authorization stays pending.
    expectAdapterBuildError([&] { authority->abort("bound-update", "abort"); },
                            activationError(ErrorCase::rollbackRejected));
    // Under a release enrollment an unbound authorization is not even staged.
    EXPECT_TRUE(enrolled.stored().pending);
}

// The lookup has two sources, a pending target that has not expired and the active build. The test
// covers a code identity found in both, in the pending target alone, in the active build alone and
// in neither.
TEST(TrustedSignedAdapterBuildActivation, AuthorizeByCodeIdentityPrefersALivePendingTarget) {
    AdapterBuildRoot root;
    const auto authority = root.open();
    authority->stage(unboundUpdate(7, 8, "update-8"));
    // The pending target shares the active build's code identity: it wins.
    EXPECT_EQ(authority->authorize(kAdapterCode), (TrustedAdapterBuildIdentity{kAdapterCode, 8}));
    // Only one authorization can be pending, so this one has to go before the next can be staged.
    authority->abort("update-8", "abort-8");

    const auto toOther = signedTransition(Kind::update, kEnrolledBuild, {kOtherCode, 8}, "to-other");
    authority->stage(toOther);
    EXPECT_EQ(authority->authorize(kOtherCode), (TrustedAdapterBuildIdentity{kOtherCode, 8}));
    // The expiry time itself still counts as live; one millisecond later the target is no longer
    // found. The active build's own code identity is not affected by that, as the check after it
    // shows.
    root.clock().set(toOther.expiresAtMilliseconds);
    EXPECT_EQ(authority->authorize(kOtherCode), (TrustedAdapterBuildIdentity{kOtherCode, 8}));
    root.clock().set(toOther.expiresAtMilliseconds + 1);
    expectAdapterBuildError([&] { authority->authorize(kOtherCode); }, activationError(ErrorCase::signatureRejected));
    EXPECT_EQ(authority->authorize(kAdapterCode), kEnrolledBuild);
    expectAdapterBuildError([&] { authority->authorize("com.vorne.orvel.unknown"); },
                            activationError(ErrorCase::signatureRejected));
    expectAdapterBuildError([&] { authority->authorize(std::string()); },
                            E::invalidRequest("authenticatedCodeIdentity"));
    // This root was opened without a release enrollment, so no artifact is recorded for the active
    // build. Even a well-formed digest is refused; under an enrollment the same query succeeds, as
    // the next test shows.
    expectAdapterBuildError([&] { authority->authorize(kEnrolledBuild, hexDigest('1')); },
                            activationError(ErrorCase::signatureRejected));
}

// A build is accepted only with its own artifact: digest 1 for the active release 7 and digest 3
// for the pending release 8. The crossed pairs are refused, so knowing a build and some recorded
// artifact is not enough.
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
    // Under a release enrollment the code identity alone is refused, although the active build and
    // the pending target both carry it. The caller has to name the build and its artifact.
    expectAdapterBuildError([&] { authority->authorize(kAdapterCode); }, activationError(ErrorCase::signatureRejected));
}

// The log and the history meet their limits differently. The log of receipts refuses anything new
// at 512 and drops nothing, so that old requests can still be replayed; the history of activations
// drops its oldest entry when a 65th arrives.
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
    // The other 63 entries must have kept their order: positions 0 to 62 of the stored history
    // equal positions 1 to 63 of the seeded one, and the new authorization follows at 63.
    EXPECT_TRUE(std::equal(full.history.begin(), full.history.end() - 1, seeded.history.begin() + 1));

    const auto capacity = E::corruptState("operation capacity");
    expectAdapterBuildError([&] { authority->stage(unboundUpdate(8, 9, "update-9")); }, capacity);
    // Replays still answer.
    EXPECT_EQ(authority->stage(authorization), staged);
    EXPECT_EQ(authority->activate("update-8", "activate-8", std::nullopt), activated);
    EXPECT_EQ(root.stored().revision, 512);
    // The ID is already in the seeded log with another request behind it. The answer is a replay
    // conflict and not the capacity error, so the log is searched for the ID before its size is
    // considered.
    expectAdapterBuildError([&] { authority->stage(unboundUpdate(8, 9, "seeded-3")); },
                            activationError(ErrorCase::replayConflict));
}

// The state of the enrolled build, legacy or strict, with `receipts` filler
// receipts and the given revision.
State filledActivationState(const std::optional<TrustedAdapterBuildReleaseEnrollment>& enrollment,
                            std::size_t receipts, std::int64_t revision) {
    State state = State::genesis(kEnrolledBuild, enrollment);
    // Only the receipts and their digests are taken from the filler. The active build and the
    // enrollment stay those of the genesis state, and the revision is set by itself, so it can
    // stand close to its maximum while the log is empty.
    const State filler = seededLegacyState(receipts, 0);
    state.operations = filler.operations;
    state.digests = filler.digests;
    state.revision = revision;
    return state;
}

// Each limit is tried on an unbound and on a strict root. One real operation takes the last free
// place, then the rows run against the full state. Replays still answer, and some refusals keep
// their own error, which shows which checks come before the capacity.
TEST(TrustedSignedAdapterBuildActivation, AtEitherCapacityLimitEveryNewAppendIsRefusedAfterItsOwnChecks) {
    const auto capacity = E::corruptState("operation capacity");
    struct Limit {
        const char* name;
        std::size_t receipts;
        std::int64_t revision;
    };
    // One operation below each limit: the first append below reaches it.
    const std::vector<Limit> limits{
        {"512 receipts", 511, 511},
        {"largest revision", 0, std::numeric_limits<std::int64_t>::max() - 1},
    };
    struct Row {
        const char* name;
        std::function<void(TrustedSignedAdapterBuildAuthority&)> call;
        std::optional<TrustedUnifiedActivationError> expected;
    };
    // Each row answers as expected, and none of them changes the stored state.
    const auto runLeavingStateAlone = [](const AdapterBuildRoot& root, TrustedSignedAdapterBuildAuthority& authority,
                                         const std::vector<Row>& rows) {
        // One snapshot serves for all the rows and is compared after the last of them. The rows
        // share the authority, so a row that did append something would also change the ground for
        // those after it.
        const State before = root.stored();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            if (row.expected) {
                expectAdapterBuildError([&] { row.call(authority); }, *row.expected);
            } else {
                row.call(authority);
            }
        }
        EXPECT_EQ(root.stored(), before);
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        {
            AdapterBuildRoot root;
            root.seed(filledActivationState(std::nullopt, limit.receipts, limit.revision));
            const auto authority = root.open();
            const auto staged = authority->stage(unboundUpdate(7, 8, "update-8"));
            // A request that is wrong in itself is told so even when the log is full: staging
            // beside a pending authorization and activating an unknown one keep their usual
            // errors. The activation and the abort, which would otherwise succeed, get as far as
            // the capacity check.
            const std::vector<Row> rows{
                {"activation", [](auto& a) { a.activate("update-8", "activate-8", std::nullopt); }, capacity},
                {"abort", [](auto& a) { a.abort("update-8", "abort-8"); }, capacity},
                {"staging beside the pending one", [](auto& a) { a.stage(unboundUpdate(7, 9, "update-9")); },
                 activationError(ErrorCase::pendingTransition)},
                {"activation of another one", [](auto& a) { a.activate("other", "activate-other", std::nullopt); },
                 activationError(ErrorCase::noPendingTransition)},
                {"replayed staging", [&](auto& a) { EXPECT_EQ(a.stage(unboundUpdate(7, 8, "update-8")), staged); },
                 std::nullopt},
            };
            runLeavingStateAlone(root, *authority, rows);
        }
        {
            AdapterBuildRoot root;
            root.seed(filledActivationState(strictEnrollment(), limit.receipts, limit.revision));
            const auto authority = root.open(strictEnrollment());
            const auto cancelled = strictUpdate(1);
            const auto fence = fenceFor(cancelled.operationID);
            // This cancellation takes the last place, so the strict root reaches its limit without
            // anything pending. The staging among the rows is then refused for capacity and not
            // because of another pending authorization.
            const auto aborted =
                authority->cancelUnstagedProtectedRelease(cancelled, fence.installerEnvelopeDigest, fence.resourceID);
            const auto staging = strictUpdate(4);
            const auto stagingFence = fenceFor(staging.operationID);
            // For a cancellation the capacity comes before the form of the digest: "not a digest"
            // is answered with the capacity error. The replay in the last row is recognized
            // earlier still and returns the stored result.
            const std::vector<Row> rows{
                {"cancellation with malformed arguments",
                 [&](auto& a) { a.cancelUnstagedProtectedRelease(strictUpdate(2), "not a digest", fence.resourceID); },
                 capacity},
                {"cancellation without record", [](auto& a) { a.cancelUnstagedProtectedRelease(strictUpdate(3)); },
                 capacity},
                {"protected staging",
                 [&](auto& a) {
                     a.stageProtectedRelease(staging, stagingFence.installerEnvelopeDigest, stagingFence.resourceID,
                                             vouching(true));
                 },
                 capacity},
                {"replayed cancellation",
                 [&](auto& a) {
                     EXPECT_EQ(a.cancelUnstagedProtectedRelease(cancelled, fence.installerEnvelopeDigest,
                                                                fence.resourceID),
                               aborted);
                 },
                 std::nullopt},
            };
            runLeavingStateAlone(root, *authority, rows);
        }
    }
}

}  // namespace
}  // namespace orvel::adapter_build_test
