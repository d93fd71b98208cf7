// The end of a release fence: abandonment against the adapter-build
// authority's aborted receipt, release against its activated-release
// capability, and the checks of the abandoned-fence receipt and the
// released-fence capability against the persisted state.

#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationSlottedMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"

namespace orvel::trusted_core_service {

namespace {

// What an abandonment's digest covers. Only ever encoded. Keys on disk:
// `abortedAuthorityReceipt`, `domain`, `fence`.
struct RegistryFenceAbandonMaterial {
    // Differs from the acquisition and release domains, so the three digests recorded for one
    // release stay distinct.
    static constexpr std::string_view abandonDomain = "quillbank-registry-protected-release-fence-abandon-v1";

    std::string domain;
    TrustedUnifiedRegistryReleaseFence fence;  // held: both flags false
    // The whole receipt is covered, so abandoning the same fence with different abort evidence
    // yields a different digest under the same abandon ID.
    TrustedAdapterBuildTransitionReceipt abortedAuthorityReceipt;

    static auto unifiedFields() {
        using M = RegistryFenceAbandonMaterial;
        return std::tuple{
            unifiedField("domain", &M::domain),
            unifiedField("fence", &M::fence),
            unifiedField("abortedAuthorityReceipt", &M::abortedAuthorityReceipt),
        };
    }
};

// What a release's digest covers. Only ever encoded. Keys on disk:
// `activatedAuthorityCapabilityDigest`, `activatedAuthorityProof`, `domain`,
// `fence`.
struct RegistryFenceReleaseMaterial {
    static constexpr std::string_view releaseDomain = "quillbank-registry-protected-release-fence-release-v2";

    std::string domain;
    TrustedUnifiedRegistryReleaseFence fence;  // held: both flags false
    TrustedAdapterBuildActivatedReleaseProof activatedAuthorityProof;
    // Kept beside the proof although it is derived from it: adapterReleaseMatchesFence has already
    // required it to equal the proof's own canonical digest.
    std::string activatedAuthorityCapabilityDigest;

    static auto unifiedFields() {
        using M = RegistryFenceReleaseMaterial;
        return std::tuple{
            unifiedField("domain", &M::domain),
            unifiedField("fence", &M::fence),
            unifiedField("activatedAuthorityProof", &M::activatedAuthorityProof),
            unifiedField("activatedAuthorityCapabilityDigest", &M::activatedAuthorityCapabilityDigest),
        };
    }
};

using FenceEndError = TrustedUnifiedActivationError;
using FenceEndState = TrustedAuthorityRegistryState;

[[noreturn]] void refuseFenceEnd(FenceEndError::Case c) { throw FenceEndError::of(c); }

// Hashes the held form of the fence, so the flags do not affect the result. The held fence given
// to abandonReleaseFence and the abandoned one inside its receipt therefore lead to the same
// digest.
std::string fenceAbandonDigest(const TrustedUnifiedRegistryReleaseFence& fence,
                               const TrustedAdapterBuildTransitionReceipt& aborted) {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(RegistryFenceAbandonMaterial{
        std::string(RegistryFenceAbandonMaterial::abandonDomain), fence.held(), aborted}));
}

// Uses the held form for the same reason: the digest computed at release can be recomputed later
// from the released fence in the capability.
std::string fenceReleaseDigest(const TrustedUnifiedRegistryReleaseFence& fence,
                               const TrustedAdapterBuildActivatedReleaseProof& proof,
                               const std::string& capabilityDigest) {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(RegistryFenceReleaseMaterial{
        std::string(RegistryFenceReleaseMaterial::releaseDomain), fence.held(), proof, capabilityDigest}));
}

// The adapter-build evidence belongs to this fence's release: activated
// for its release operation, with the fence's resource ID and envelope
// digest, and `proofDigest` the digest of exactly that proof.
bool adapterReleaseMatchesFence(const TrustedUnifiedRegistryReleaseFence& fence,
                                const TrustedAdapterBuildActivatedReleaseProof& proof,
                                const std::string& proofDigest) {
    const auto& activated = proof.activatedReceipt;
    // Each optional is tested before it is read, and the chain stops at the first failure, so a
    // missing ID or digest answers false instead of reading an empty optional. The release
    // operation must match both in the receipt and in the authorization.
    return activated.phase == TrustedAdapterBuildTransitionReceipt::Phase::activated &&
           activated.authorizationOperationID && *activated.authorizationOperationID == fence.releaseOperationID &&
           activated.executionReceiptDigest && isLowercaseHexDigest(*activated.executionReceiptDigest) &&
           activated.artifactSHA256 && isLowercaseHexDigest(*activated.artifactSHA256) &&
           proof.authorization.operationID == fence.releaseOperationID &&
           proof.registryReleaseFenceResourceID == fence.resourceID &&
           proof.signedInstallerEnvelopeDigest == fence.signedEnvelopeDigest &&
           proof.canonicalReceiptDigest() == proofDigest;
}

// A presented fence is trusted only as the digest of its own handle,
// release and envelope: a value pairing one release's operation ID with
// another fence's resource ID would otherwise retire that other fence
// under the wrong operation.
void requireSelfDigestedFence(const TrustedUnifiedRegistryReleaseFence& fence) {
    // Needs no state, so both ending operations call it before they start an update.
    if (TrustedRootMultiAuthorityRegistry::releaseFenceDigest(fence.handle, fence.releaseOperationID,
                                                              fence.signedEnvelopeDigest) != fence.resourceID) {
        refuseFenceEnd(FenceEndError::Case::resourceScopeMismatch);
    }
}

// Inside an update: the fence was acquired as it says (its acquire ID
// recorded with its digest) and its resource is still bound to its
// authority and epoch.
TrustedRegistryResource requireBoundFence(const TrustedUnifiedRegistryReleaseFence& fence,
                                          const FenceEndState& state) {
    // Callers must try replay first: once a fence has ended its resource is gone, and this check
    // would refuse a legitimate repeat.
    const std::string acquireID = TrustedUnifiedRegistryReleaseFence::acquireID(fence.releaseOperationID);
    const auto recordedDigest = state.digests.find(acquireID);
    // Operations and digests are separate maps under the same ID, so both are consulted. The
    // recorded digest must equal the resource ID because acquisition uses one value for both.
    if (!state.operations.contains(acquireID) || recordedDigest == state.digests.end() ||
        recordedDigest->second != fence.resourceID) {
        refuseFenceEnd(FenceEndError::Case::resourceScopeMismatch);
    }
    // Rebuilt from the fence and compared as a whole, so an entry found under the key but bound to
    // another authority or epoch is refused. The caller passes the returned value on to
    // retireFence.
    const TrustedRegistryResource resource{TrustedUnifiedScopedResourceKind::releaseFence, fence.resourceID,
                                           fence.handle.authorityID, fence.handle.activationEpoch};
    const auto bound = state.resources.find(resource.key());
    if (bound == state.resources.end() || !(bound->second == resource)) {
        refuseFenceEnd(FenceEndError::Case::resourceScopeMismatch);
    }
    return resource;
}

// Retires the fence's resource and appends the retire receipt under
// `operationID`.
TrustedUnifiedAuthorityRegistryReceipt retireFence(const TrustedUnifiedRegistryReleaseFence& fence,
                                                   const TrustedRegistryResource& resource,
                                                   const std::string& operationID, const std::string& digest,
                                                   FenceEndState& state) {
    // The erase and the receipt belong to one step, since the later validations require both that
    // the resource is gone and that the operation is recorded.
    state.resources.erase(resource.key());
    const auto& handle = fence.handle;
    // Previous and active authority are the same here because ending a fence switches nothing.
    // checkReleasedFenceCapabilityState expects exactly this pair in the receipt.
    return TrustedRootMultiAuthorityRegistry::append(
        operationID, digest, TrustedUnifiedAuthorityRegistryReceipt::Action::resourceRetired, handle.accountID,
        handle.checkoutID, handle.authorityID, TrustedRegistryActivation{handle.authorityID, handle.activationEpoch},
        resource, state);
}

// The checks of a released-fence capability that need no state; answers
// the release digest they recomputed.
std::string checkReleasedFenceCapabilityForm(const TrustedUnifiedRegistryReleasedFenceCapability& capability) {
    const auto& proof = capability.proof;
    const auto& fence = proof.fence;
    // The flag has to be tested explicitly, since the release digest is taken over the held form
    // and would not reveal a wrong one.
    if (!fence.releasedAfterActivation ||
        !adapterReleaseMatchesFence(fence, proof.activatedAuthorityProof, proof.activatedAuthorityCapabilityDigest) ||
        proof.digest() != capability.canonicalProofDigest) {
        refuseFenceEnd(FenceEndError::Case::resourceScopeMismatch);
    }
    // Recomputed from the evidence rather than taken from the proof, then returned so the state
    // check can compare it with the recorded digest.
    std::string releaseDigest =
        fenceReleaseDigest(fence, proof.activatedAuthorityProof, proof.activatedAuthorityCapabilityDigest);
    if (releaseDigest != proof.registryReleaseDigest) refuseFenceEnd(FenceEndError::Case::resourceScopeMismatch);
    return releaseDigest;
}

// The checks of a released-fence capability against a (validated) state:
// its receipt is the one recorded under the fence's release ID with the
// release digest, and the fence's resource is gone.
void checkReleasedFenceCapabilityState(const TrustedUnifiedRegistryReleasedFenceCapability& capability,
                                       const std::string& releaseDigest, const FenceEndState& state) {
    const auto& fence = capability.proof.fence;
    const auto& handle = fence.handle;
    const auto& receipt = capability.proof.registryReceipt;
    const std::string releaseID = TrustedUnifiedRegistryReleaseFence::releaseID(fence.releaseOperationID);
    // Ties the receipt to the fence field by field. An optional that is empty compares unequal to
    // a plain value, so a receipt without an account, epoch or resource fails here.
    const bool receiptMatches =
        receipt.operationID == releaseID &&
        receipt.action == TrustedUnifiedAuthorityRegistryReceipt::Action::resourceRetired &&
        receipt.accountID == handle.accountID && receipt.checkoutID == handle.checkoutID &&
        receipt.previousAuthorityID == handle.authorityID && receipt.activeAuthorityID == handle.authorityID &&
        receipt.activationEpoch == handle.activationEpoch &&
        receipt.resourceKind == TrustedUnifiedScopedResourceKind::releaseFence && receipt.resourceID == fence.resourceID &&
        receipt.revision >= 1 && isLowercaseHexDigest(receipt.authorityReceiptHash);
    if (!receiptMatches) refuseFenceEnd(FenceEndError::Case::resourceScopeMismatch);
    const auto recorded = state.operations.find(releaseID);
    const auto recordedDigest = state.digests.find(releaseID);
    // The whole receipt must equal the logged one, including its revision and chain hash. A
    // resource that is still bound contradicts a release and is refused too.
    if (recorded == state.operations.end() || !(recorded->second == receipt) ||
        recordedDigest == state.digests.end() || recordedDigest->second != releaseDigest ||
        state.resources.contains(fence.resourceKey())) {
        refuseFenceEnd(FenceEndError::Case::resourceScopeMismatch);
    }
}

}  // namespace

// Ends a fence whose release was aborted. The evidence is checked first, then the fence's own
// digest, and only then does the update look at the state.
TrustedUnifiedRegistryAbandonedFenceReceipt TrustedRootMultiAuthorityRegistry::abandonReleaseFence(
    const Fence& fence, const TrustedAdapterBuildTransitionReceipt& abortedAuthorityReceipt) {
    const auto& aborted = abortedAuthorityReceipt;
    // Both the receipt's operation ID and its authorization operation ID must name this release; a
    // fence for r1 with an abort of r2 is a conflict. A fence already flagged as abandoned passes,
    // because the digest ignores the flag and a repeat is then answered by replay.
    if (fence.releasedAfterActivation || aborted.phase != TrustedAdapterBuildTransitionReceipt::Phase::aborted ||
        aborted.operationID != fence.releaseOperationID || !aborted.authorizationOperationID ||
        *aborted.authorizationOperationID != fence.releaseOperationID || !aborted.authorizationDigest ||
        !isLowercaseHexDigest(*aborted.authorizationDigest)) {
        throw Error::of(Error::Case::conflict);
    }
    requireSelfDigestedFence(fence);
    const std::string digest = fenceAbandonDigest(fence, aborted);
    const std::string abandonID = Fence::abandonID(fence.releaseOperationID);
    // The answer depends only on the arguments, so it is built once before the update and serves
    // both a first call and a repeat.
    Fence abandoned = fence.held();
    abandoned.abandonedBeforeActivation = true;
    const TrustedUnifiedRegistryAbandonedFenceReceipt result{abandoned, aborted, digest};

    return changeState([&](State& state) {
        // Must precede the two checks below: after the first abandonment the resource is no longer
        // bound, and the handle may no longer validate.
        if (replay(abandonID, digest, state)) return result;
        validate(fence.handle, state);
        const TrustedRegistryResource resource = requireBoundFence(fence, state);
        // The registry receipt is not needed in the answer. The result carries the abandon digest,
        // which validateAbandonedFenceReceipt looks up in the log.
        retireFence(fence, resource, abandonID, digest, state);
        return result;
    });
}

void TrustedRootMultiAuthorityRegistry::validateAbandonedFenceReceipt(
    const TrustedUnifiedRegistryAbandonedFenceReceipt& receipt) {
    const auto& fence = receipt.fence;
    const auto& aborted = receipt.abortedAuthorityReceipt;
    // The flags are tested here because the digest below is taken over the held form and would be
    // the same whatever they say.
    if (!fence.abandonedBeforeActivation || fence.releasedAfterActivation ||
        aborted.phase != TrustedAdapterBuildTransitionReceipt::Phase::aborted ||
        aborted.operationID != fence.releaseOperationID) {
        throw Error::of(Error::Case::resourceScopeMismatch);
    }
    const std::string digest = fenceAbandonDigest(fence, aborted);
    const State state = readValidatedState();
    const std::string abandonID = Fence::abandonID(fence.releaseOperationID);
    const auto recordedDigest = state.digests.find(abandonID);
    // The digest claimed by the receipt, the recomputed one and the recorded one must all agree.
    // The operation must be logged as well, and the fence's resource must be gone.
    if (receipt.registryAbandonDigest != digest || recordedDigest == state.digests.end() ||
        recordedDigest->second != digest || !state.operations.contains(abandonID) ||
        state.resources.contains(fence.resourceKey())) {
        throw Error::of(Error::Case::resourceScopeMismatch);
    }
}

// Ends a fence whose release was activated. Unlike an abandonment, the answer contains the
// registry's own receipt, so it can only be completed inside the update.
TrustedUnifiedRegistryReleasedFenceCapability TrustedRootMultiAuthorityRegistry::releaseReleaseFence(
    const Fence& fence, const TrustedAdapterBuildActivatedReleaseCapability& activatedAuthorityCapability) {
    const auto& proof = activatedAuthorityCapability.proof;
    const auto& proofDigest = activatedAuthorityCapability.canonicalReceiptDigest;
    // Evidence that does not fit the fence is reported as a conflict, while a fence that does not
    // match its own digest is a scope mismatch.
    if (!adapterReleaseMatchesFence(fence, proof, proofDigest)) throw Error::of(Error::Case::conflict);
    requireSelfDigestedFence(fence);
    const std::string digest = fenceReleaseDigest(fence, proof, proofDigest);
    const std::string releaseID = Fence::releaseID(fence.releaseOperationID);
    Fence released = fence.held();
    released.releasedAfterActivation = true;

    // The capability is built and checked against the state the update
    // stores, inside the update: a capability that would not validate is
    // refused before anything is stored, never after.
    const auto releasedCapability = [&](const Receipt& receipt, const State& state) {
        auto capability = TrustedUnifiedRegistryReleasedFenceCapability::of(
            TrustedUnifiedRegistryReleasedFenceProof{released, proof, proofDigest, digest, receipt});
        // The inner call is evaluated first, so the form checks run before the state checks and
        // hand them the recomputed release digest.
        checkReleasedFenceCapabilityState(capability, checkReleasedFenceCapabilityForm(capability), state);
        return capability;
    };
    return changeState([&](State& state) {
        // A repeat builds its capability around the recorded receipt, so it carries the original
        // revision and chain hash, and it passes the same checks again.
        if (auto recorded = replay(releaseID, digest, state)) return releasedCapability(*recorded, state);
        validate(fence.handle, state);
        const TrustedRegistryResource resource = requireBoundFence(fence, state);
        // Reached only when no release was replayed and the resource is still bound, so a value
        // claiming to be released contradicts the state.
        if (fence.releasedAfterActivation) throw Error::of(Error::Case::resourceScopeMismatch);
        const Receipt receipt = retireFence(fence, resource, releaseID, digest, state);
        // Must follow retireFence: the state check requires the resource to be gone and the
        // receipt to be logged.
        return releasedCapability(receipt, state);
    });
}

void TrustedRootMultiAuthorityRegistry::validateReleasedFenceCapability(
    const TrustedUnifiedRegistryReleasedFenceCapability& capability) {
    // Runs before the state is read, so a malformed capability is refused without touching the
    // persisted registry.
    const std::string releaseDigest = checkReleasedFenceCapabilityForm(capability);
    checkReleasedFenceCapabilityState(capability, releaseDigest, readValidatedState());
}

}  // namespace orvel::trusted_core_service
