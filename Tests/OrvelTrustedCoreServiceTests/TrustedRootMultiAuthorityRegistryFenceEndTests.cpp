// The end of a release fence: abandonment and release against the
// adapter-build authority's evidence, their replays and refusals, the
// fence's lifecycle, and the checks of an abandoned-fence receipt and a
// released-fence capability.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AuthorityRegistryTestSupport.hpp"

namespace orvel::authority_registry_test {
namespace registry_fence_end_tests {

using Case = TrustedUnifiedActivationError::Case;
using Fence = trusted_core_service::TrustedUnifiedRegistryReleaseFence;
using AbortedReceipt = trusted_core_service::TrustedAdapterBuildTransitionReceipt;
using Capability = trusted_core_service::TrustedAdapterBuildActivatedReleaseCapability;
using ReleasedCapability = trusted_core_service::TrustedUnifiedRegistryReleasedFenceCapability;
using ReleasedProof = trusted_core_service::TrustedUnifiedRegistryReleasedFenceProof;
using AbandonedReceipt = trusted_core_service::TrustedUnifiedRegistryAbandonedFenceReceipt;
using Phase = AbortedReceipt::Phase;
using registry_fence_test::abortedReceipt;
using registry_fence_test::activatedCapability;
using registry_fence_test::activatedReleaseProof;
using registry_fence_test::fenceAbandonDigest;
using registry_fence_test::fenceEnvelopeDigest;
using registry_fence_test::fenceReleaseDigest;
using registry_fence_test::fenceReleaseOperationID;
using registry_fence_test::withFlags;

// A state no read accepts: a refusal that read it would be
// corruptState("registry").
void makeUnreadable(RegistryFenceFixture& f) {
    // The head hash loses its last character and nothing else changes. Every later read by the
    // registry then fails, so this must come after whatever setup still needs the state, such as
    // acquiring the fence.
    f.root.rewrite([](TrustedAuthorityRegistryState& s) { s.headHash.pop_back(); });
}

// Each refusal here must be conflict. If the evidence check moved behind the read, the same calls
// would end in corruptState("registry") and the rows would fail, so the order of the two checks is
// what this test holds in place.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AbandonmentEvidenceIsCheckedBeforeTheStateIsRead) {
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    makeUnreadable(f);
    // Taken after the damage, so the comparison at the end shows that the refused calls wrote
    // nothing at all, not even over a state that no longer reads.
    const std::string bytes = f.root.storedBytes();
    using Alter = std::function<void(AbortedReceipt&)>;
    struct Row {
        const char* name;
        Alter alter;
    };
    // Each row departs from a valid aborted receipt in one field, so its refusal can be put down
    // to that field. The uppercase row keeps the digest's length and changes one character to 'A',
    // which shows that the letter case of a digest counts and not just its presence.
    const std::vector<Row> rows{
        {"pending phase", [](AbortedReceipt& r) { r.phase = Phase::pending; }},
        {"activated phase", [](AbortedReceipt& r) { r.phase = Phase::activated; }},
        {"another operation ID", [](AbortedReceipt& r) { r.operationID = fenceReleaseOperationID(2); }},
        {"no authorization operation ID", [](AbortedReceipt& r) { r.authorizationOperationID.reset(); }},
        {"another authorization operation ID",
         [](AbortedReceipt& r) { r.authorizationOperationID = fenceReleaseOperationID(2); }},
        {"no authorization digest", [](AbortedReceipt& r) { r.authorizationDigest.reset(); }},
        {"uppercase authorization digest", [](AbortedReceipt& r) { (*r.authorizationDigest)[0] = 'A'; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row; with a shared receipt the changes would pile up, and a later
        // row could be refused for an earlier row's field.
        auto receipt = abortedReceipt(fence);
        row.alter(receipt);
        expectActivationError([&] { f.registry->abandonReleaseFence(fence, receipt); }, registryError(Case::conflict));
    }
    // The evidence is valid this time and the fence value is at fault: it claims to be released.
    // An abandonment takes the held value or the already abandoned one, and answers a released one
    // with conflict before it looks at the state.
    expectActivationError([&] { f.registry->abandonReleaseFence(withFlags(fence, true, false), abortedReceipt(fence)); },
                          registryError(Case::conflict));
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

// The counterpart for a release. Its evidence is a capability, a proof together with a digest over
// it, so there are two ways to be wrong: a proof whose content does not fit the fence, and a
// digest that does not fit the proof.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, ReleaseEvidenceIsCheckedBeforeTheStateIsRead) {
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    makeUnreadable(f);
    const std::string bytes = f.root.storedBytes();
    using Proof = trusted_core_service::TrustedAdapterBuildActivatedReleaseProof;
    struct Row {
        const char* name;
        std::function<void(Proof&)> alter;
    };
    // The rows cover the activated receipt inside the proof, the authorization, and the two values
    // that tie the proof to this fence: its resource ID and its envelope digest. Digests are tried
    // as missing, as uppercase and as one character short.
    const std::vector<Row> rows{
        {"receipt not activated", [](Proof& p) { p.activatedReceipt.phase = Phase::pending; }},
        {"no authorization operation ID", [](Proof& p) { p.activatedReceipt.authorizationOperationID.reset(); }},
        {"another authorization operation ID",
         [](Proof& p) { p.activatedReceipt.authorizationOperationID = fenceReleaseOperationID(2); }},
        {"no execution receipt digest", [](Proof& p) { p.activatedReceipt.executionReceiptDigest.reset(); }},
        {"uppercase execution receipt digest", [](Proof& p) { (*p.activatedReceipt.executionReceiptDigest)[0] = 'A'; }},
        {"no artifact digest", [](Proof& p) { p.activatedReceipt.artifactSHA256.reset(); }},
        {"short artifact digest", [](Proof& p) { p.activatedReceipt.artifactSHA256->pop_back(); }},
        {"authorization of another release", [](Proof& p) { p.authorization.operationID = fenceReleaseOperationID(2); }},
        {"another fence resource", [](Proof& p) { p.registryReleaseFenceResourceID = registryHash('0'); }},
        {"another envelope", [](Proof& p) { p.signedInstallerEnvelopeDigest = fenceEnvelopeDigest('d'); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto proof = activatedReleaseProof(fence);
        row.alter(proof);
        // Capability::of runs after the change, so the digest agrees with the altered proof. The
        // refusal therefore comes from the altered field; with the old digest kept, a mere digest
        // mismatch could hide a missing field check.
        expectActivationError([&] { f.registry->releaseReleaseFence(fence, Capability::of(proof)); },
                              registryError(Case::conflict));
    }
    // The reverse of the rows above: the proof is untouched and only the digest over it is
    // replaced.
    auto misdigested = activatedCapability(fence);
    misdigested.canonicalReceiptDigest = registryHash('0');
    expectActivationError([&] { f.registry->releaseReleaseFence(fence, misdigested); }, registryError(Case::conflict));
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AnAbandonmentRetiresTheFenceOnceWithItsReceipt) {
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    const auto aborted = abortedReceipt(fence);
    // Read after the acquisition, so that revision + 1 below means that the abandonment recorded
    // exactly one receipt.
    const std::int64_t revision = f.revision();
    const AbandonedReceipt first = f.registry->abandonReleaseFence(fence, aborted);
    // The answer has three parts: the fence with only its abandoned flag set, the evidence exactly
    // as it was passed in, and a digest computed over the fence and that evidence. The replays
    // further down must give the same three parts again.
    EXPECT_EQ(first, (AbandonedReceipt{withFlags(fence, false, true), aborted, fenceAbandonDigest(fence, aborted)}));
    EXPECT_NO_THROW(f.registry->validateAbandonedFenceReceipt(first));

    const auto state = f.root.stored();
    EXPECT_EQ(state.revision, revision + 1);
    EXPECT_FALSE(state.resources.contains(fence.resourceKey()));
    // The operation ID is spelled out and not taken from Fence::abandonID. Stored states are keyed
    // by this text, so a changed prefix makes the lookups below fail, where a test using the
    // helper would follow the change unnoticed.
    const std::string abandonID = "release-fence-abandon-" + fence.releaseOperationID;
    EXPECT_EQ(state.digests.at(abandonID), first.registryAbandonDigest);
    auto expected = registry_fence_test::fenceRetireReceipt(fence, abandonID, revision + 1);
    // The helper builds the receipt without its hash. The abandonment is the newest operation, so
    // its receipt hash must equal the head hash of the stored state.
    expected.authorityReceiptHash = state.headHash;
    EXPECT_EQ(state.operations.at(abandonID), expected);

    // Again with the same evidence, with the held or the abandoned value:
    // the same receipt and nothing recorded.
    const std::string bytes = f.root.storedBytes();
    EXPECT_EQ(f.registry->abandonReleaseFence(fence, aborted), first);
    EXPECT_EQ(f.registry->abandonReleaseFence(first.fence, aborted), first);
    EXPECT_EQ(f.root.storedBytes(), bytes);
    // Other evidence for the same release operation.
    auto other = aborted;
    // The receipt is still well formed and still names this release, so it passes the evidence
    // check. It differs from the recorded abandonment only in its revision and so in its digest,
    // which is why the answer is replayConflict and not conflict.
    other.revision += 1;
    expectActivationError([&] { f.registry->abandonReleaseFence(fence, other); }, registryError(Case::replayConflict));
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

// Follows one release from the returned proof to the stored state and back. The proof must repeat
// the evidence, the release digest and the stored receipt unchanged, because
// validateReleasedFenceCapability later holds a presented capability against what the state
// records.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AReleaseRetiresTheFenceAndItsCapabilityValidatesAlsoOnReplay) {
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    const auto evidence = activatedCapability(fence);
    const std::int64_t revision = f.revision();
    const ReleasedCapability capability = f.registry->releaseReleaseFence(fence, evidence);

    const auto state = f.root.stored();
    const std::string releaseID = "release-fence-release-" + fence.releaseOperationID;
    const auto& proof = capability.proof;
    EXPECT_EQ(proof.fence, withFlags(fence, true, false));
    EXPECT_EQ(proof.activatedAuthorityProof, evidence.proof);
    EXPECT_EQ(proof.activatedAuthorityCapabilityDigest, evidence.canonicalReceiptDigest);
    EXPECT_EQ(proof.registryReleaseDigest, fenceReleaseDigest(fence, evidence));
    // The proof carries the recorded receipt itself, including the hash it got when it was stored.
    // A receipt put together separately for the answer could differ from it and would then fail
    // validation.
    EXPECT_EQ(proof.registryReceipt, state.operations.at(releaseID));
    EXPECT_EQ(proof.registryReceipt.revision, revision + 1);
    // Ending a fence switches no authority: the previous and the active authority are both A, and
    // the epoch stays 1.
    EXPECT_EQ(proof.registryReceipt.previousAuthorityID, "A");
    EXPECT_EQ(proof.registryReceipt.activeAuthorityID, "A");
    EXPECT_EQ(proof.registryReceipt.activationEpoch, 1);
    EXPECT_EQ(proof.registryReceipt.resourceKind, TrustedUnifiedScopedResourceKind::releaseFence);
    EXPECT_EQ(proof.registryReceipt.resourceID, fence.resourceID);
    EXPECT_EQ(state.digests.at(releaseID), proof.registryReleaseDigest);
    EXPECT_EQ(capability.canonicalProofDigest, ReleasedCapability::of(proof).canonicalProofDigest);
    EXPECT_FALSE(state.resources.contains(fence.resourceKey()));
    EXPECT_NO_THROW(f.registry->validateReleasedFenceCapability(capability));

    // The release material carries the fence with both flags false, so the
    // released value replays the same release.
    const std::string bytes = f.root.storedBytes();
    EXPECT_EQ(f.registry->releaseReleaseFence(fence, evidence), capability);
    EXPECT_EQ(f.registry->releaseReleaseFence(proof.fence, evidence), capability);
    EXPECT_EQ(f.root.storedBytes(), bytes);
    // The capability of a replay is validated as well, since a caller that lost the first answer
    // has only this one to present.
    EXPECT_NO_THROW(f.registry->validateReleasedFenceCapability(f.registry->releaseReleaseFence(fence, evidence)));
}

TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AReleasedValueOfABoundFenceReleasesNothing) {
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    const std::string bytes = f.root.storedBytes();
    // The evidence is valid and the fence is bound, but the presented value says it was already
    // released and no release is recorded that it could replay. The same kind of value is accepted
    // in the test above, where the release had happened first.
    expectActivationError(
        [&] { f.registry->releaseReleaseFence(withFlags(fence, true, false), activatedCapability(fence)); },
        registryError(Case::resourceScopeMismatch));
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

// Every move of a fence's lifecycle, then its lookup and its revision.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, EveryLifecycleMoveEndsAsItsTableSays) {
    enum class Lifecycle { bound, released, abandoned };
    using Move = std::function<void(RegistryFenceFixture&, const Fence&)>;
    // A row without a refusal is a move that succeeds. A success that records 0 receipts is a
    // replay, which is how the table tells a repeated end from a first one.
    struct Row {
        const char* name;
        Lifecycle from;
        Move move;
        std::optional<Case> refusal;
        Lifecycle to;
        std::int64_t recorded;  // receipts the move adds
    };
    const Move abandon = [](RegistryFenceFixture& f, const Fence& fence) { f.abandon(fence); };
    const Move release = [](RegistryFenceFixture& f, const Fence& fence) { f.release(fence); };
    // Presents the fence with its released flag set. That value is refused for its own form with
    // conflict, whereas the held value of the same released fence gets as far as the recorded
    // release and is refused with resourceScopeMismatch.
    const Move abandonReleasedValue = [](RegistryFenceFixture& f, const Fence& fence) {
        f.registry->abandonReleaseFence(withFlags(fence, true, false), abortedReceipt(fence));
    };
    const std::vector<Row> rows{
        {"bound, abandoned", Lifecycle::bound, abandon, std::nullopt, Lifecycle::abandoned, 1},
        {"bound, released", Lifecycle::bound, release, std::nullopt, Lifecycle::released, 1},
        {"abandoned, abandoned again", Lifecycle::abandoned, abandon, std::nullopt, Lifecycle::abandoned, 0},
        {"released, released again", Lifecycle::released, release, std::nullopt, Lifecycle::released, 0},
        {"released, abandoned", Lifecycle::released, abandon, Case::resourceScopeMismatch, Lifecycle::released, 0},
        {"released, abandoned as released value", Lifecycle::released, abandonReleasedValue, Case::conflict,
         Lifecycle::released, 0},
        {"abandoned, released", Lifecycle::abandoned, release, Case::resourceScopeMismatch, Lifecycle::abandoned, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFenceFixture f;
        const Fence fence = f.acquire();
        if (row.from == Lifecycle::released) f.release(fence);
        if (row.from == Lifecycle::abandoned) f.abandon(fence);
        // Read after the row's starting point is reached, so only the move itself is counted. In
        // "released, abandoned" the fence is acquired and released, the revision is then n, the
        // abandonment is refused, and the revision must still be n with the fence still released.
        const std::int64_t revision = f.revision();
        if (row.refusal) {
            expectActivationError([&] { row.move(f, fence); }, registryError(*row.refusal));
        } else {
            row.move(f, fence);
        }
        EXPECT_EQ(f.revision(), revision + row.recorded);
        EXPECT_EQ(f.persisted(), withFlags(fence, row.to == Lifecycle::released, row.to == Lifecycle::abandoned));
    }
}

// A capability is accepted as a whole or not at all. The rows reach into each part of the proof:
// the fence, the adapter-build evidence, the two digests and the registry's receipt.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AReleasedCapabilityWithAnyAlteredFieldDoesNotValidate) {
    RegistryFenceFixture f;
    const auto capability = f.release(f.acquire());
    using Alter = std::function<void(ReleasedProof&)>;
    struct Row {
        const char* field;
        Alter alter;
    };
    const std::vector<Row> rows{
        {"fence.handle.activationEpoch", [](ReleasedProof& p) { p.fence.handle.activationEpoch = 2; }},
        {"fence.signedEnvelopeDigest", [](ReleasedProof& p) { p.fence.signedEnvelopeDigest = fenceEnvelopeDigest('d'); }},
        {"fence.resourceID", [](ReleasedProof& p) { p.fence.resourceID = registryHash('0'); }},
        {"fence.releasedAfterActivation", [](ReleasedProof& p) { p.fence.releasedAfterActivation = false; }},
        {"activatedAuthorityProof.activatedReceipt.revision",
         [](ReleasedProof& p) { p.activatedAuthorityProof.activatedReceipt.revision += 1; }},
        {"activatedAuthorityProof.activationOperationID",
         [](ReleasedProof& p) { p.activatedAuthorityProof.activationOperationID = "activate-2"; }},
        {"activatedAuthorityCapabilityDigest", [](ReleasedProof& p) { p.activatedAuthorityCapabilityDigest = registryHash('0'); }},
        {"registryReleaseDigest", [](ReleasedProof& p) { p.registryReleaseDigest = registryHash('0'); }},
        {"registryReceipt.revision", [](ReleasedProof& p) { p.registryReceipt.revision += 1; }},
        {"registryReceipt.authorityReceiptHash", [](ReleasedProof& p) { p.registryReceipt.authorityReceiptHash = registryHash('0'); }},
        {"registryReceipt.previousAuthorityID", [](ReleasedProof& p) { p.registryReceipt.previousAuthorityID.reset(); }},
        {"registryReceipt.operationID", [](ReleasedProof& p) { p.registryReceipt.operationID += "0"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        ReleasedProof altered = capability.proof;
        row.alter(altered);
        // As held, and with the digest made over the altered proof.
        for (const ReleasedCapability& presented :
             {ReleasedCapability{altered, capability.canonicalProofDigest}, ReleasedCapability::of(altered)}) {
            expectActivationError([&] { f.registry->validateReleasedFenceCapability(presented); },
                                  registryError(Case::resourceScopeMismatch));
        }
    }
    // The untouched capability still validates after all the rows, so the refusals came from the
    // altered fields and not from a state that changed on the way.
    EXPECT_NO_THROW(f.registry->validateReleasedFenceCapability(capability));
}

TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AnAbandonedReceiptValidatesOnlyAsRecorded) {
    RegistryFenceFixture f;
    const auto receipt = f.abandon(f.acquire());
    struct Row {
        const char* name;
        std::function<void(AbandonedReceipt&)> alter;
    };
    // These receipts keep the form of an abandonment, flags and phase included, so they get past
    // the form checks and have to fail on a digest or on what the state records.
    const std::vector<Row> rows{
        {"registryAbandonDigest", [](AbandonedReceipt& r) { r.registryAbandonDigest = registryHash('0'); }},
        {"abortedAuthorityReceipt.revision", [](AbandonedReceipt& r) { r.abortedAuthorityReceipt.revision += 1; }},
        {"fence.signedEnvelopeDigest", [](AbandonedReceipt& r) { r.fence.signedEnvelopeDigest = fenceEnvelopeDigest('d'); }},
        {"fence.releaseOperationID",
         [](AbandonedReceipt& r) {
             // Both operation IDs change together. Changing one alone would be caught by the form
             // check that compares them, as the row "receipt of another operation" shows further
             // down.
             r.fence.releaseOperationID = fenceReleaseOperationID(2);
             r.abortedAuthorityReceipt.operationID = fenceReleaseOperationID(2);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto altered = receipt;
        row.alter(altered);
        expectActivationError([&] { f.registry->validateAbandonedFenceReceipt(altered); },
                              registryError(Case::resourceScopeMismatch));
    }
    EXPECT_NO_THROW(f.registry->validateAbandonedFenceReceipt(receipt));

    // Refusals of the receipt's own form come before the state is read.
    makeUnreadable(f);
    struct FormRow {
        const char* name;
        std::function<void(AbandonedReceipt&)> alter;
    };
    // The state no longer reads, yet these rows must still answer resourceScopeMismatch. A form
    // check that ran after the read would give corruptState("registry") here.
    const std::vector<FormRow> forms{
        {"not abandoned", [](AbandonedReceipt& r) { r.fence.abandonedBeforeActivation = false; }},
        {"also released", [](AbandonedReceipt& r) { r.fence.releasedAfterActivation = true; }},
        {"receipt not aborted", [](AbandonedReceipt& r) { r.abortedAuthorityReceipt.phase = Phase::pending; }},
        {"receipt of another operation",
         [](AbandonedReceipt& r) { r.abortedAuthorityReceipt.operationID = fenceReleaseOperationID(2); }},
    };
    for (const auto& row : forms) {
        SCOPED_TRACE(row.name);
        auto altered = receipt;
        row.alter(altered);
        expectActivationError([&] { f.registry->validateAbandonedFenceReceipt(altered); },
                              registryError(Case::resourceScopeMismatch));
    }
    // The unaltered receipt passes the form checks and so reaches the read, which fails. This
    // confirms that the state really was unreadable while the rows above were refused.
    expectActivationError([&] { f.registry->validateAbandonedFenceReceipt(receipt); }, corruptState("registry"));
}

// Three fences of one handle at epoch 1, told apart by their release operation: one released, one
// abandoned, one still bound. By the end the head of the state has moved past both ends, so a
// validator must look an end up by its operation ID and not expect it to be the latest receipt.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AnEndedFenceStillValidatesAfterANewFenceOfItsEpoch) {
    RegistryFenceFixture f;
    const auto capability = f.release(f.acquire(1));
    const auto abandoned = f.abandon(f.acquire(2));
    const Fence third = f.acquire(3);
    EXPECT_NE(third.resourceID, capability.proof.fence.resourceID);
    EXPECT_NE(third.resourceID, abandoned.fence.resourceID);
    EXPECT_NO_THROW(f.registry->validateReleasedFenceCapability(capability));
    EXPECT_NO_THROW(f.registry->validateAbandonedFenceReceipt(abandoned));
    EXPECT_NO_THROW(f.registry->validateReleaseFence(third));
}

// A fence value pairing one release's operation ID with another fence's
// resource ID used to retire that other fence under the wrong operation:
// the presented fence must be the digest of its own fields, and its
// acquire ID recorded with that digest.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AFenceValueThatIsNotItsOwnDigestEndsNothing) {
    RegistryFenceFixture f;
    // C is active on the other checkout of the same account, so a second fence can be bound beside
    // A's without touching the coordinate (acct, main).
    registerUnsigned(*f.registry, registryDescriptor("C", "acct", "other"), "reg-C");
    activateAuthority(*f.registry, registryDescriptor("C", "acct", "other"), std::nullopt, "to-C");
    const Fence ofA = f.acquire(1);
    const Fence ofC = f.registry->acquireReleaseFence(f.registry->activeAuthority("acct", "other"),
                                                      fenceReleaseOperationID(2), fenceEnvelopeDigest());
    // The value has the handle, envelope and resource ID of C's fence but the release operation of
    // A's. Each half is on record, release 1 as acquired and C's resource as bound, so looking up
    // the two separately would not show the mismatch.
    Fence forged = ofC;
    forged.releaseOperationID = ofA.releaseOperationID;
    const std::string bytes = f.root.storedBytes();

    // The evidence is built from the forged value itself and so agrees with it. That leaves the
    // fence value as the reason for the refusal, as the error shows: mismatched evidence would
    // give conflict.
    expectActivationError([&] { f.registry->abandonReleaseFence(forged, abortedReceipt(forged)); },
                          registryError(Case::resourceScopeMismatch));
    expectActivationError([&] { f.registry->releaseReleaseFence(forged, activatedCapability(forged)); },
                          registryError(Case::resourceScopeMismatch));
    EXPECT_EQ(f.root.storedBytes(), bytes);
    EXPECT_NO_THROW(f.registry->validateReleaseFence(ofA));
    EXPECT_NO_THROW(f.registry->validateReleaseFence(ofC));
}

// A bound fence's value with one of its own fields changed but its
// resource ID kept: the acquire ID and the resource still agree with it, so
// only the digest of its own fields tells it from the fence, and that is
// checked before the update, whatever the state.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AFenceValueWithAChangedFieldEndsNothingEvenOnAStateThatDoesNotRead) {
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    struct Row {
        const char* name;
        std::function<void(Fence&)> alter;
    };
    const std::vector<Row> rows{
        {"another envelope", [](Fence& v) { v.signedEnvelopeDigest = fenceEnvelopeDigest('d'); }},
        {"another epoch", [](Fence& v) { v.handle.activationEpoch = 2; }},
        {"another root component", [](Fence& v) { v.handle.rootComponent = "B-root"; }},
    };
    // The readable pass comes first because the damage is not undone. Both passes expect the same
    // error, so the answer cannot depend on whether the state reads.
    for (const bool readable : {true, false}) {
        if (!readable) makeUnreadable(f);
        // Taken again in each pass, since makeUnreadable rewrites the stored state between them.
        const std::string bytes = f.root.storedBytes();
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (readable ? "" : ", unreadable state"));
            Fence forged = fence;
            row.alter(forged);
            expectActivationError([&] { f.registry->abandonReleaseFence(forged, abortedReceipt(forged)); },
                                  registryError(Case::resourceScopeMismatch));
            expectActivationError([&] { f.registry->releaseReleaseFence(forged, activatedCapability(forged)); },
                                  registryError(Case::resourceScopeMismatch));
        }
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }
}

// A handle that is no longer current ends no bound fence, and a bound
// fence's check and replay say so; ends already recorded still answer,
// with no further checks.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AStaleHandleEndsNoBoundFenceWhileRecordedEndsStillAnswer) {
    RegistryFenceFixture f;
    const Fence abandonedFence = f.acquire(2);
    const AbandonedReceipt abandoned = f.abandon(abandonedFence);
    const Fence releasedFence = f.acquire(3);
    const ReleasedCapability released = f.release(releasedFence);
    // Acquired last and left bound. Together with the two ended fences above, the state now holds
    // one fence in each lifecycle, all acquired at epoch 1.
    const Fence bound = f.acquire(1);
    // The coordinate moved on to epoch 2 behind the registry's back.
    f.root.rewrite([](TrustedAuthorityRegistryState& s) {
        // The active entry and the last epoch both go from 1 to 2, while the authority stays A.
        // The handles inside the three fences still say epoch 1, so only their epoch makes them
        // stale.
        const auto key = TrustedRootMultiAuthorityRegistry::coordinate("acct", "main");
        s.active.at(key).epoch = 2;
        s.lastEpoch.at(key) = 2;
    });
    const std::string bytes = f.root.storedBytes();
    // Repeated with the handle each fence was acquired with.
    const auto reacquire = [&](const Fence& fence) {
        return f.registry->acquireReleaseFence(fence.handle, fence.releaseOperationID, fence.signedEnvelopeDigest);
    };
    const auto stale = registryError(Case::staleActivation);
    expectActivationError([&] { reacquire(bound); }, stale);
    expectActivationError([&] { f.registry->validateReleaseFence(bound); }, stale);
    expectActivationError([&] { f.abandon(bound); }, stale);
    expectActivationError([&] { f.release(bound); }, stale);
    // The lookup of a persisted fence reports what is recorded and does not ask whether the handle
    // is current, so the bound fence is still found as bound.
    EXPECT_EQ(f.persisted(1), bound);
    EXPECT_EQ(f.root.storedBytes(), bytes);

    // Acquiring an ended fence again does not bind it a second time. It returns the fence with the
    // flag of its end, so a caller repeating an old request learns that the fence is over.
    EXPECT_EQ(reacquire(abandonedFence), withFlags(abandonedFence, false, true));
    EXPECT_EQ(f.abandon(abandonedFence), abandoned);
    EXPECT_NO_THROW(f.registry->validateReleaseFence(abandoned.fence));
    EXPECT_NO_THROW(f.registry->validateAbandonedFenceReceipt(abandoned));
    EXPECT_EQ(reacquire(releasedFence), withFlags(releasedFence, true, false));
    EXPECT_EQ(f.release(releasedFence), released);
    EXPECT_NO_THROW(f.registry->validateReleaseFence(released.proof.fence));
    EXPECT_NO_THROW(f.registry->validateReleasedFenceCapability(released));
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AReleasedCapabilityIsJudgedByItsOwnFormBeforeTheStateReads) {
    RegistryFenceFixture f;
    const auto capability = f.release(f.acquire());
    makeUnreadable(f);
    struct Row {
        const char* name;
        std::function<ReleasedCapability(ReleasedCapability)> alter;
    };
    // Changes the proof and then makes the capability's digest over the result. Without the new
    // digest each row would already fail as a mismatched proof digest, and the check it is meant
    // for would go untested.
    const auto reproved = [](ReleasedCapability c, const std::function<void(ReleasedProof&)>& change) {
        change(c.proof);
        return ReleasedCapability::of(c.proof);
    };
    const std::vector<Row> rows{
        {"fence not released",
         [&](ReleasedCapability c) { return reproved(c, [](ReleasedProof& p) { p.fence.releasedAfterActivation = false; }); }},
        {"adapter receipt not activated",
         [&](ReleasedCapability c) {
             return reproved(c, [](ReleasedProof& p) { p.activatedAuthorityProof.activatedReceipt.phase = Phase::pending; });
         }},
        {"adapter proof of another digest",
         [&](ReleasedCapability c) {
             return reproved(c, [](ReleasedProof& p) { p.activatedAuthorityCapabilityDigest = registryHash('0'); });
         }},
        {"proof digest of another proof",
         [](ReleasedCapability c) {
             // The one row that leaves the proof alone and replaces the digest over it, so it does
             // not go through reproved.
             c.canonicalProofDigest = registryHash('0');
             return c;
         }},
        {"release digest of another material",
         [&](ReleasedCapability c) { return reproved(c, [](ReleasedProof& p) { p.registryReleaseDigest = registryHash('0'); }); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expectActivationError([&] { f.registry->validateReleasedFenceCapability(row.alter(capability)); },
                              registryError(Case::resourceScopeMismatch));
    }
    // The genuine capability passes all checks of its form and fails only at the read, which shows
    // that the refusals above came before it.
    expectActivationError([&] { f.registry->validateReleasedFenceCapability(capability); }, corruptState("registry"));
}

// The validators hold an end only as the state records it: its digest and
// receipt under the end's operation ID, and no fence resource bound again.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, BothValidatorsRefuseAStateThatNoLongerRecordsTheEnd) {
    using State = TrustedAuthorityRegistryState;
    enum class End { released, abandoned };
    struct Row {
        const char* name;
        End end;
        std::function<void(State&, const Fence&, const std::string& endID)> damage;
    };
    // Binds the fence's resource again while the digest and receipt of its end stay recorded. The
    // state then says both ended and bound, and the validators must not accept the end on the
    // strength of its receipt alone.
    const auto rebind = [](State& s, const Fence& fence, const std::string&) {
        bindRegistryResource(s, TrustedUnifiedScopedResourceKind::releaseFence, fence.resourceID, "A", 1);
    };
    // The damaged states must remain readable: the expected answer is resourceScopeMismatch, and a
    // state that failed to read would give corruptState instead.
    const std::vector<Row> rows{
        {"release digest replaced", End::released,
         [](State& s, const Fence&, const std::string& id) { s.digests.at(id) = registryHash('0'); }},
        {"release receipt replaced", End::released,
         [](State& s, const Fence&, const std::string& id) { s.operations.at(id).authorityReceiptHash = registryHash('0'); }},
        {"released fence bound again", End::released, rebind},
        {"abandon digest replaced", End::abandoned,
         [](State& s, const Fence&, const std::string& id) { s.digests.at(id) = registryHash('0'); }},
        {"abandon operation gone", End::abandoned,
         [](State& s, const Fence&, const std::string& id) {
             // The receipt and the digest are stored in two maps under the same operation ID, so
             // both entries are removed to leave no trace of the end.
             s.operations.erase(id);
             s.digests.erase(id);
         }},
        {"abandoned fence bound again", End::abandoned, rebind},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFenceFixture f;
        const Fence fence = f.acquire();
        // Filled in by one of the two branches below. The capability or receipt is a local of its
        // branch and is therefore captured by copy, while the fixture outlives the function and is
        // captured by reference.
        std::function<void()> validate;
        std::string endID;
        if (row.end == End::released) {
            const auto capability = f.release(fence);
            validate = [&f, capability] { f.registry->validateReleasedFenceCapability(capability); };
            endID = Fence::releaseID(fence.releaseOperationID);
        } else {
            const auto receipt = f.abandon(fence);
            validate = [&f, receipt] { f.registry->validateAbandonedFenceReceipt(receipt); };
            endID = Fence::abandonID(fence.releaseOperationID);
        }
        // Validated once before the damage, so the refusal afterwards can only be due to the row's
        // change.
        EXPECT_NO_THROW(validate());
        f.root.rewrite([&](State& s) { row.damage(s, fence, endID); });
        expectActivationError(validate, registryError(Case::resourceScopeMismatch));
    }
}

// A fault at any of the store's failpoints, in each operation that moves a
// fence: the fault passes through, the root reopens with the fence in
// exactly one lifecycle (none before its acquisition), and the same request
// then replays or performs, with a result the validators accept.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AFaultAtAnyStoreFailpointLeavesTheFenceInOneLifecycle) {
    enum class Step { acquire, abandon, release };
    struct StepRow {
        const char* name;
        Step step;
    };
    const StepRow steps[] = {{"acquire", Step::acquire}, {"abandon", Step::abandon}, {"release", Step::release}};
    for (const auto failpoint : trusted_core_service::allTrustedUnifiedActivationFailpoints) {
        for (const auto& row : steps) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::string(trusted_core_service::text(failpoint)));
            // The flag is false while the fixture is built and the fence acquired, because those
            // steps update the store through the same injector. It is shared so that every copy of
            // the injector sees the same flag.
            auto armed = std::make_shared<std::atomic<bool>>(false);
            RegistryTestCollaborators with;
            with.faultInjector = [armed, failpoint](TrustedUnifiedActivationFailpoint at) {
                // The failpoint is compared first, so passing other failpoints does not use up the
                // flag. The exchange then disarms it in the same step, which makes the fault fire
                // at most once.
                if (at == failpoint && armed->exchange(false)) {
                    throw TrustedUnifiedActivationError::injectedFailure(at);
                }
            };
            RegistryFenceFixture f(with);
            // Worked out from the handle of A at epoch 1 without asking the registry, so the
            // acquire row has a value to compare with even if its acquisition is cut short.
            const Fence held = registry_fence_test::heldFence(registry_fence_test::fenceHandle("A", 1));
            if (row.step != Step::acquire) {
                EXPECT_EQ(f.acquire(), held);
            }
            // The registry is a parameter because the same request runs twice: on the registry
            // that meets the fault, then on the one reopened from the root. A fault thrown by the
            // operation leaves before its expectations are evaluated.
            const std::function<void(TrustedRootMultiAuthorityRegistry&)> perform =
                [&](TrustedRootMultiAuthorityRegistry& registry) {
                    switch (row.step) {
                        case Step::acquire: {
                            EXPECT_EQ(registry.acquireReleaseFence(f.handle(), fenceReleaseOperationID(),
                                                                   fenceEnvelopeDigest()),
                                      held);
                            EXPECT_NO_THROW(registry.validateReleaseFence(held));
                            break;
                        }
                        case Step::abandon: {
                            const auto receipt = registry.abandonReleaseFence(held, abortedReceipt(held));
                            EXPECT_EQ(receipt.fence, withFlags(held, false, true));
                            EXPECT_NO_THROW(registry.validateAbandonedFenceReceipt(receipt));
                            break;
                        }
                        case Step::release: {
                            const auto capability = registry.releaseReleaseFence(held, activatedCapability(held));
                            EXPECT_EQ(capability.proof.fence, withFlags(held, true, false));
                            EXPECT_NO_THROW(registry.validateReleasedFenceCapability(capability));
                            break;
                        }
                    }
                };
            armed->store(true);
            // False means that the operation completed without passing this failpoint, as with
            // those that belong to a root's first slotted write. Such a row still has to show the
            // finished step below.
            const bool reached = [&] {
                try {
                    perform(*f.registry);
                    return false;
                } catch (const TrustedUnifiedActivationError& error) {
                    EXPECT_EQ(error.rendered(), TrustedUnifiedActivationError::injectedFailure(failpoint).rendered());
                    return true;
                }
            }();

            // The old registry is destroyed before the new one is opened. A plain assignment would
            // open the second while the first still existed; this way what follows rests on the
            // stored root alone.
            f.registry.reset();
            f.registry = f.root.open();
            const std::optional<Fence> after = f.persisted();  // refuses any lifecycle but one
            // The value expected once the step has taken effect. For an acquisition that is the
            // held fence with neither flag set, otherwise the fence with the flag of its own end.
            const std::optional<Fence> ended =
                row.step == Step::acquire ? std::optional<Fence>(held)
                                          : withFlags(held, row.step == Step::release, row.step == Step::abandon);
            const std::optional<Fence> before = row.step == Step::acquire ? std::nullopt : std::optional<Fence>(held);
            // A fault before the update is published leaves the earlier value, a later one leaves
            // the finished step; nothing between the two is accepted.
            EXPECT_TRUE(after == before || after == ended);
            if (!reached) {
                EXPECT_EQ(after, ended);
            }
            const std::int64_t revision = f.revision();
            perform(*f.registry);
            EXPECT_EQ(f.persisted(), ended);
            // For a release cut before it was published, the root reopens at revision n with the
            // fence held, and the retry records the release as n + 1. Cut after publication, the
            // fence is already released at revision n, and the retry replays it without adding a
            // receipt.
            EXPECT_EQ(f.revision(), after == ended ? revision : revision + 1);
        }
    }
}

TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AFenceResourceWithoutItsAcquisitionEndsNothing) {
    // Resources of kind releaseFence bound by no acquisition, or by an
    // acquisition of another envelope, beside a real fence.
    struct Row {
        const char* name;
        bool acquireOtherEnvelope;
    };
    for (const Row& row : {Row{"never acquired", false}, Row{"acquired with another envelope", true}}) {
        SCOPED_TRACE(row.name);
        RegistryFenceFixture f;
        const auto handle = f.handle();
        // Release 3 is acquired here with another envelope. Its acquire ID is then on record, but
        // with a digest that does not belong to the planted fence, so finding the ID alone must
        // not be enough.
        if (row.acquireOtherEnvelope) f.acquire(3, fenceEnvelopeDigest('d'));
        // The planted value is the correct digest of its own fields, unlike the altered values in
        // the tests above. It passes that check, and its evidence fits too, so the refusal has to
        // come from the acquisition record.
        const Fence planted = registry_fence_test::heldFence(handle, fenceReleaseOperationID(3), fenceEnvelopeDigest());
        // Writes only the resource entry. No acquire operation or digest is added for it, which is
        // what separates it from a fence bound by acquireReleaseFence.
        f.root.rewrite([&](TrustedAuthorityRegistryState& s) {
            bindRegistryResource(s, TrustedUnifiedScopedResourceKind::releaseFence, planted.resourceID, "A", 1);
        });
        const std::string bytes = f.root.storedBytes();
        expectActivationError([&] { f.abandon(planted); }, registryError(Case::resourceScopeMismatch));
        expectActivationError([&] { f.release(planted); }, registryError(Case::resourceScopeMismatch));
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }
}

// The release's capability is checked against the state its update stores,
// inside that update: no second read follows the stored release, so a read
// that fails then cannot report a failure for a release that happened.
TEST(TrustedRootMultiAuthorityRegistryFenceEnd, AReleaseChecksItsCapabilityBeforeItIsStored) {
    auto reads = std::make_shared<std::atomic<bool>>(true);
    RegistryRootFixture root;
    auto configuration = root.configuration();
    // While the flag is down, a state read that gets as far as returning throws instead. The flag
    // stays up during setup, because registering, activating and looking up the active authority
    // need their reads.
    configuration.stateReadEffect = [reads](const std::string& phase) {
        if (phase == "before read return" && !reads->load()) {
            throw TrustedUnifiedActivationError::corruptState("read refused");
        }
    };
    RegistryTestCollaborators with;
    TrustedRootMultiAuthorityRegistry registry(configuration, with.registrationSignatureVerifier,
                                               with.targetPreflightVerifier, with.clock.function(), with.faultInjector);
    registerUnsigned(registry, registryDescriptor("A"), "reg-A");
    activateAuthority(registry, registryDescriptor("A"), std::nullopt, "to-A");
    const Fence fence = registry.acquireReleaseFence(registry.activeAuthority("acct", "main"),
                                                     fenceReleaseOperationID(), fenceEnvelopeDigest());
    reads->store(false);
    // Must succeed although such reads are refused. A release that stored its end and then read
    // the state again to check its capability would throw "read refused" here, and the caller
    // would take a recorded release for a failed one.
    const auto capability = registry.releaseReleaseFence(fence, activatedCapability(fence));
    // Allowed again before the next line, because the validator does read the state.
    reads->store(true);
    EXPECT_NO_THROW(registry.validateReleasedFenceCapability(capability));

    // A recorded release whose receipt the check refuses answers no
    // capability, and its replay stores nothing.
    root.rewrite([&](TrustedAuthorityRegistryState& s) {
        // The recorded receipt loses its previous authority while the release digest stays. The
        // request is still recognised as a replay by its evidence, but the capability it would
        // return no longer passes the check, so it is refused and the stored bytes stay as they
        // are.
        s.operations.at(Fence::releaseID(fence.releaseOperationID)).previousAuthorityID.reset();
    });
    const std::string bytes = root.storedBytes();
    expectActivationError([&] { registry.releaseReleaseFence(fence, activatedCapability(fence)); },
                          registryError(Case::resourceScopeMismatch));
    EXPECT_EQ(root.storedBytes(), bytes);
}

}  // namespace registry_fence_end_tests
}  // namespace orvel::authority_registry_test
