// Release fences of the registry: the fence digest, acquisition of a fence
// for a current handle, the check of a fence value against the persisted
// state, and the lookup of the fence recorded for a release operation.

#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationSlottedMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"

namespace orvel::trusted_core_service {

namespace {

// What a fence digest covers. Only ever encoded. Keys on disk: `domain`,
// `handle`, `releaseOperationID`, `signedEnvelopeDigest`.
struct RegistryFenceAcquisitionMaterial {
    // This text is hashed together with the other fields, which keeps a fence digest apart from
    // the abandon and release digests. Changing it changes every fence digest, so fences already
    // recorded would no longer match when their digest is recomputed.
    static constexpr std::string_view fenceDomain = "quillbank-registry-protected-release-fence-v1";

    std::string domain;
    // The handle is encoded as a nested value, so persistedReleaseFence must rebuild it exactly as
    // it stood at acquisition to reach the same digest.
    TrustedUnifiedAuthorityActivationHandle handle;
    std::string releaseOperationID;
    std::string signedEnvelopeDigest;

    // Pairs each key with its member for the canonical encoder. A member missing from this tuple
    // would not be covered by the digest.
    static auto unifiedFields() {
        using M = RegistryFenceAcquisitionMaterial;
        return std::tuple{
            unifiedField("domain", &M::domain),
            unifiedField("handle", &M::handle),
            unifiedField("releaseOperationID", &M::releaseOperationID),
            unifiedField("signedEnvelopeDigest", &M::signedEnvelopeDigest),
        };
    }
};

using FenceError = TrustedUnifiedActivationError;

[[noreturn]] void refuseFenceScope() { throw FenceError::of(FenceError::Case::resourceScopeMismatch); }

// Checks the form only, and runs before the digest is computed, so a malformed value is reported
// as an invalid request rather than as a mismatch with the state.
void requireFenceEnvelopeDigest(const std::string& signedEnvelopeDigest) {
    if (!isLowercaseHexDigest(signedEnvelopeDigest)) {
        throw FenceError::invalidRequest("releaseFence.signedEnvelopeDigest");
    }
}

// The registry resource a held fence keeps bound.
TrustedRegistryResource fenceResource(const TrustedUnifiedAuthorityActivationHandle& handle,
                                      const std::string& resourceID) {
    // Acquisition and lookup both build the resource here, with the fence digest as resource ID,
    // so their whole-value comparisons cover kind, ID, authority and epoch alike.
    return TrustedRegistryResource{TrustedUnifiedScopedResourceKind::releaseFence, resourceID, handle.authorityID,
                                   handle.activationEpoch};
}

}  // namespace

// Reads no state, so it can run before an update starts. The result has two uses: it is the
// fence's resource ID, and it is the digest recorded in the log under the acquire ID.
std::string TrustedRootMultiAuthorityRegistry::releaseFenceDigest(const Handle& handle,
                                                                  const std::string& releaseOperationID,
                                                                  const std::string& signedEnvelopeDigest) {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(RegistryFenceAcquisitionMaterial{
        std::string(RegistryFenceAcquisitionMaterial::fenceDomain), handle, releaseOperationID,
        signedEnvelopeDigest}));
}

// Everything that depends only on the arguments is checked and computed first; the update then
// either answers an earlier acquisition or binds a new fence. Repeating a call with the same
// arguments appends no second receipt.
TrustedRootMultiAuthorityRegistry::Fence TrustedRootMultiAuthorityRegistry::acquireReleaseFence(
    const Handle& handle, const std::string& releaseOperationID, const std::string& signedEnvelopeDigest) {
    validateActivationIdentifier(releaseOperationID, "releaseFence.releaseOperationID");
    requireFenceEnvelopeDigest(signedEnvelopeDigest);
    const std::string digest = releaseFenceDigest(handle, releaseOperationID, signedEnvelopeDigest);
    // All three log IDs derive from the one release operation ID, so the later fate of a fence can
    // be looked up from the fence value alone.
    const std::string acquireID = Fence::acquireID(releaseOperationID);
    const std::string releaseID = Fence::releaseID(releaseOperationID);
    const std::string abandonID = Fence::abandonID(releaseOperationID);
    const TrustedRegistryResource resource = fenceResource(handle, digest);
    const std::string key = resource.key();
    const Fence held{handle, releaseOperationID, signedEnvelopeDigest, digest, false, false};

    return changeState([&](State& state) -> Fence {
        // Replay comes before the checks for a new fence. Otherwise a repeated call would be
        // refused by the fence it had bound itself.
        if (replay(acquireID, digest, state)) {
            // Recorded with this digest: answer the fence as it stands now.
            const auto bound = state.resources.find(key);
            if (bound != state.resources.end() && bound->second == resource) {
                // A fence that is still held is answered only while its handle validates. An ended
                // fence, below, is answered without this check, so its outcome stays readable
                // after the authority has moved on.
                validate(handle, state);
                return held;
            }
            const bool released = state.operations.contains(releaseID);
            const bool abandoned = state.operations.contains(abandonID);
            // With no matching resource, exactly one outcome must be recorded. Neither (false ==
            // false) means the binding vanished without an end, and both (true == true) contradict
            // each other. A resource still found here sits under the key with other contents,
            // which is corrupt as well.
            if (released == abandoned || bound != state.resources.end()) {
                throw Error::corruptState("release fence replay");
            }
            Fence ended = held;
            ended.releasedAfterActivation = released;
            ended.abandonedBeforeActivation = abandoned;
            return ended;
        }
        validate(handle, state);
        if (state.pendingSwitches.contains(coordinate(handle.accountID, handle.checkoutID))) {
            throw Error::of(Error::Case::conflict);
        }
        // The acquisition is not recorded, yet its key is taken. Refusing here keeps the
        // assignment below from overwriting that binding.
        if (state.resources.contains(key)) refuseFenceScope();
        // One bound fence per authority and epoch, whatever its release.
        for (const auto& [boundKey, bound] : state.resources) {
            // The key is built from the digest, so a fence for another release has another key and
            // only a scan finds it. For example, a fence bound for authority X at epoch 3 blocks a
            // second release at epoch 3, but not one at epoch 4.
            if (bound.kind == TrustedUnifiedScopedResourceKind::releaseFence &&
                bound.authorityID == handle.authorityID && bound.epoch == handle.activationEpoch) {
                refuseFenceScope();
            }
        }
        state.resources[key] = resource;
        // Binding replaces no authority, hence the empty previous authority. The epoch and
        // resource stored in this receipt are what persistedReleaseFence later rebuilds the fence
        // from.
        append(acquireID, digest, Action::resourceBound, handle.accountID, handle.checkoutID, std::nullopt,
               TrustedRegistryActivation{handle.authorityID, handle.activationEpoch}, resource, state);
        return held;
    });
}

// Returns normally when the value agrees with the state and throws otherwise.
void TrustedRootMultiAuthorityRegistry::validateReleaseFence(const Fence& fence) {
    // The digest is computed outside the exclusive section; the state's own
    // refusals (read, state check) come before any verdict on the value.
    const std::string digest = releaseFenceDigest(fence.handle, fence.releaseOperationID, fence.signedEnvelopeDigest);
    const State state = readValidatedState();

    // The fence's identity is its digest: a value whose resourceID is not
    // the digest of its own handle, release and envelope, recorded under its
    // acquire ID, names no fence, however well its flags agree with the
    // state. A fence never has both outcomes.
    const std::string acquireID = Fence::acquireID(fence.releaseOperationID);
    const auto recordedDigest = state.digests.find(acquireID);
    if (digest != fence.resourceID || (fence.releasedAfterActivation && fence.abandonedBeforeActivation) ||
        !state.operations.contains(acquireID) || recordedDigest == state.digests.end() ||
        recordedDigest->second != digest) {
        refuseFenceScope();
    }

    const auto bound = state.resources.find(fence.resourceKey());
    const bool matches = bound != state.resources.end() &&
                         bound->second.kind == TrustedUnifiedScopedResourceKind::releaseFence &&
                         bound->second.resourceID == fence.resourceID &&
                         bound->second.authorityID == fence.handle.authorityID;
    // Still bound at the fence's own epoch, so only a value with both flags false tells the truth,
    // and its handle must validate too.
    if (matches && bound->second.epoch == fence.handle.activationEpoch) {
        if (fence.releasedAfterActivation || fence.abandonedBeforeActivation) refuseFenceScope();
        validate(fence.handle, state);
        return;
    }
    // Only the presence of the release record is tested, because its digest also covers activation
    // evidence that a fence value does not carry.
    if (fence.releasedAfterActivation) {
        if (!state.operations.contains(Fence::releaseID(fence.releaseOperationID))) refuseFenceScope();
        return;
    }
    if (fence.abandonedBeforeActivation) {
        if (!state.operations.contains(Fence::abandonID(fence.releaseOperationID))) refuseFenceScope();
        return;
    }
    // A value claiming to be held but not bound is refused in any case. Validating first lets a
    // handle that fails report its own error instead of a scope mismatch.
    validate(fence.handle, state);
    refuseFenceScope();
}

// Rebuilds a fence from the log for a caller that has no fence value. A release that was never
// acquired gives nullopt; a well-formed argument that disagrees with an existing record gives
// corruptState.
std::optional<TrustedRootMultiAuthorityRegistry::Fence> TrustedRootMultiAuthorityRegistry::persistedReleaseFence(
    const std::string& authorityID, const std::string& accountID, const std::string& checkoutID,
    const std::string& rootComponent, const std::string& enrollmentAdapterCodeIdentity,
    const std::string& releaseOperationID, const std::string& signedEnvelopeDigest) {
    requireFenceEnvelopeDigest(signedEnvelopeDigest);
    const State state = readValidatedState();
    const std::string acquireID = Fence::acquireID(releaseOperationID);
    const auto recorded = state.operations.find(acquireID);
    if (recorded == state.operations.end()) return std::nullopt;

    const Receipt& receipt = recorded->second;
    if (receipt.action != Action::resourceBound || receipt.accountID != accountID ||
        receipt.checkoutID != checkoutID || receipt.activeAuthorityID != authorityID || !receipt.activationEpoch ||
        receipt.resourceKind != TrustedUnifiedScopedResourceKind::releaseFence || !receipt.resourceID ||
        !isLowercaseHexDigest(*receipt.resourceID)) {
        throw Error::corruptState("persisted release fence");
    }
    // The receipt written by append holds no root component or adapter identity, so these two are
    // compared with the authority's descriptor.
    const auto descriptor = state.authorities.find(authorityID);
    if (descriptor == state.authorities.end() || descriptor->second.accountID != accountID ||
        descriptor->second.checkoutID != checkoutID || descriptor->second.rootComponent != rootComponent ||
        descriptor->second.enrollmentAdapterCodeIdentity != enrollmentAdapterCodeIdentity) {
        throw Error::corruptState("persisted release fence");
    }

    // The epoch comes from the receipt, not from the caller, so the digest is recomputed for the
    // activation the fence was acquired under.
    const Handle handle{authorityID, accountID, checkoutID, *receipt.activationEpoch, rootComponent,
                        enrollmentAdapterCodeIdentity};
    const std::string digest = releaseFenceDigest(handle, releaseOperationID, signedEnvelopeDigest);
    const auto recordedDigest = state.digests.find(acquireID);
    if (digest != *receipt.resourceID || recordedDigest == state.digests.end() || recordedDigest->second != digest) {
        throw Error::corruptState("persisted release fence digest");
    }

    const auto resource = state.resources.find(
        TrustedAuthorityRegistryKeys::resourceKey(TrustedUnifiedScopedResourceKind::releaseFence, digest));
    const bool bound = resource != state.resources.end() && resource->second == fenceResource(handle, digest);
    const bool released = state.operations.contains(Fence::releaseID(releaseOperationID));
    const bool abandoned = state.operations.contains(Fence::abandonID(releaseOperationID));
    // Exactly one stage may hold: 1+0+0 is held, 0+1+0 released, 0+0+1 abandoned. A sum of 0 means
    // the fence was lost without an end, and 2 or 3 means stages that exclude each other.
    if (static_cast<int>(bound) + static_cast<int>(released) + static_cast<int>(abandoned) != 1) {
        throw Error::corruptState("persisted release fence lifecycle");
    }
    return Fence{handle, releaseOperationID, signedEnvelopeDigest, digest, released, abandoned};
}

}  // namespace orvel::trusted_core_service
