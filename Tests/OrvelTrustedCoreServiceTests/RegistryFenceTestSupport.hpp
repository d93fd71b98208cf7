#pragma once

// Release fence fixtures of the registry suites: fences with their digest
// computed here from the acquisition material's literal shape, adapter-build
// evidence that matches a fence (an activated-release proof and capability,
// an aborted receipt), and the registry's released and abandoned results
// built by hand. Free of GoogleTest, so the fuzz seed writers use it too.

#include <cstdint>
#include <string>
#include <utility>

#include "AdapterBuildRecordTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityActivationHandle.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistryReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryAbandonedFenceReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleaseFence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleasedFenceProof.hpp"

namespace orvel::registry_fence_test {

using trusted_core_service::Json;
using trusted_core_service::TrustedActivationCanonical;
using trusted_core_service::TrustedAdapterBuildActivatedReleaseCapability;
using trusted_core_service::TrustedAdapterBuildActivatedReleaseProof;
using trusted_core_service::TrustedAdapterBuildTransitionReceipt;
using trusted_core_service::TrustedUnifiedAuthorityActivationHandle;
using trusted_core_service::TrustedUnifiedAuthorityRegistryReceipt;
using trusted_core_service::TrustedUnifiedRegistryAbandonedFenceReceipt;
using trusted_core_service::TrustedUnifiedRegistryReleasedFenceCapability;
using trusted_core_service::TrustedUnifiedRegistryReleasedFenceProof;
using trusted_core_service::TrustedUnifiedRegistryReleaseFence;
using trusted_core_service::TrustedUnifiedScopedResourceKind;
using FencePhase = TrustedAdapterBuildTransitionReceipt::Phase;

// A protected release's operation ID: an exact lowercase UUID, as a strict
// authorization needs. `n` picks one of several.
inline std::string fenceReleaseOperationID(int n = 1) {
    std::string id = "4f1c2a9e-0b7d-4e55-9a3c-1d2e3f4051";
    id += static_cast<char>('0' + (n / 10) % 10);
    id += static_cast<char>('0' + n % 10);
    return id;
}

// The envelope digest of the fixtures: 64 "e" unless another digit is given.
inline std::string fenceEnvelopeDigest(char c = 'e') { return std::string(64, c); }

// A handle of account "acct" and checkout "main" for authority
// `authorityID`, stored in "<authorityID>-root".
inline TrustedUnifiedAuthorityActivationHandle fenceHandle(const std::string& authorityID = "authority-a",
                                                           std::int64_t epoch = 1) {
    return TrustedUnifiedAuthorityActivationHandle{authorityID, "acct", "main", epoch, authorityID + "-root",
                                                   "com.vorne.orvel.adapter"};
}

// The JSON value a record is written as.
template <typename Record>
Json encodedFenceValue(const Record& record) {
    return trusted_core_service::TrustedUnifiedCoding<Record>::encode(record);
}

// The fence digest written out here rather than taken from the registry:
// SHA-256 of the canonical JSON of {domain, handle, releaseOperationID,
// signedEnvelopeDigest}.
inline std::string fenceDigest(const TrustedUnifiedAuthorityActivationHandle& handle,
                               const std::string& releaseOperationID, const std::string& signedEnvelopeDigest) {
    const Json material{
        {"domain", "quillbank-registry-protected-release-fence-v1"},
        {"handle", encodedFenceValue(handle)},
        {"releaseOperationID", releaseOperationID},
        {"signedEnvelopeDigest", signedEnvelopeDigest},
    };
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::jsonData(material));
}

// A held fence (both flags false) with its digest as resource ID.
inline TrustedUnifiedRegistryReleaseFence heldFence(
    const TrustedUnifiedAuthorityActivationHandle& handle = fenceHandle(),
    const std::string& releaseOperationID = fenceReleaseOperationID(),
    const std::string& signedEnvelopeDigest = fenceEnvelopeDigest()) {
    return TrustedUnifiedRegistryReleaseFence{handle, releaseOperationID, signedEnvelopeDigest,
                                              fenceDigest(handle, releaseOperationID, signedEnvelopeDigest), false,
                                              false};
}

inline TrustedUnifiedRegistryReleaseFence withFlags(TrustedUnifiedRegistryReleaseFence fence, bool released,
                                                     bool abandoned) {
    fence.releasedAfterActivation = released;
    fence.abandonedBeforeActivation = abandoned;
    return fence;
}

// The adapter-build authority's proof of the activated protected release
// that `fence` admitted: a strict authorization of the fence's release
// operation, the fence's envelope digest and resource ID, an execution
// binding and the `activated` receipt of activation "activate-1".
inline TrustedAdapterBuildActivatedReleaseProof activatedReleaseProof(const TrustedUnifiedRegistryReleaseFence& fence) {
    using namespace adapter_build_test;
    auto authorization = signedAuthorization(std::nullopt, releaseBindingV3());
    authorization.operationID = fence.releaseOperationID;
    signAuthorization(authorization);

    TrustedAdapterBuildActivatedReleaseProof proof;
    proof.authorization = authorization;
    proof.authorizationDigest = authorization.digest();
    proof.signedInstallerEnvelopeDigest = fence.signedEnvelopeDigest;
    proof.registryReleaseFenceResourceID = fence.resourceID;
    proof.executionBinding = executionBinding(proof.authorizationDigest);
    proof.activationOperationID = "activate-1";
    const std::string executionDigest = proof.executionBinding.executionReceiptDigest();
    proof.activationCommandDigest = trusted_core_service::TrustedAdapterBuildRequestDigests::activation(
        fence.releaseOperationID, proof.activationOperationID, executionDigest);

    auto& receipt = proof.activatedReceipt;
    receipt = minimalReceipt(FencePhase::activated, proof.activationOperationID, 2);
    receipt.active = authorization.target;
    receipt.authorizationOperationID = fence.releaseOperationID;
    receipt.authorizationDigest = proof.authorizationDigest;
    receipt.transitionReceiptDigest = authorization.releaseBindingV3->transitionReceiptDigest;
    receipt.executionReceiptDigest = executionDigest;
    receipt.protectedCoordinateDigest = authorization.releaseBindingV3->targetProtectedCoordinateDigest;
    receipt.artifactSHA256 = authorization.releaseBindingV3->targetArtifactSHA256;
    return proof;
}

inline TrustedAdapterBuildActivatedReleaseCapability activatedCapability(const TrustedUnifiedRegistryReleaseFence& fence) {
    return TrustedAdapterBuildActivatedReleaseCapability::of(activatedReleaseProof(fence));
}

// The adapter-build authority's `aborted` receipt of the cancelled release
// that `fence` admitted.
inline TrustedAdapterBuildTransitionReceipt abortedReceipt(const TrustedUnifiedRegistryReleaseFence& fence,
                                                           std::int64_t revision = 2) {
    auto receipt = adapter_build_test::minimalReceipt(FencePhase::aborted, fence.releaseOperationID, revision);
    receipt.authorizationOperationID = fence.releaseOperationID;
    receipt.authorizationDigest = adapter_build_test::hexDigest('4');
    receipt.transitionReceiptDigest = adapter_build_test::hexDigest('9');
    receipt.protectedCoordinateDigest = adapter_build_test::hexDigest('8');
    receipt.artifactSHA256 = adapter_build_test::hexDigest('3');
    return receipt;
}

// The release digest written out here: SHA-256 of the canonical JSON of
// {activatedAuthorityCapabilityDigest, activatedAuthorityProof, domain,
// fence with both flags false}.
inline std::string fenceReleaseDigest(const TrustedUnifiedRegistryReleaseFence& fence,
                                      const TrustedAdapterBuildActivatedReleaseCapability& capability) {
    const Json material{
        {"domain", "quillbank-registry-protected-release-fence-release-v2"},
        {"fence", encodedFenceValue(withFlags(fence, false, false))},
        {"activatedAuthorityProof", encodedFenceValue(capability.proof)},
        {"activatedAuthorityCapabilityDigest", capability.canonicalReceiptDigest},
    };
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::jsonData(material));
}

// The abandon digest written out here: SHA-256 of the canonical JSON of
// {abortedAuthorityReceipt, domain, fence with both flags false}.
inline std::string fenceAbandonDigest(const TrustedUnifiedRegistryReleaseFence& fence,
                                      const TrustedAdapterBuildTransitionReceipt& aborted) {
    const Json material{
        {"domain", "quillbank-registry-protected-release-fence-abandon-v1"},
        {"fence", encodedFenceValue(withFlags(fence, false, false))},
        {"abortedAuthorityReceipt", encodedFenceValue(aborted)},
    };
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::jsonData(material));
}

// The retire receipt a fence's release or abandonment records under
// `operationID` at `revision`, with a chain hash of 64 `hashDigit`.
inline TrustedUnifiedAuthorityRegistryReceipt fenceRetireReceipt(const TrustedUnifiedRegistryReleaseFence& fence,
                                                                 const std::string& operationID,
                                                                 std::int64_t revision, char hashDigit = '7') {
    return TrustedUnifiedAuthorityRegistryReceipt{operationID,
                                                  TrustedUnifiedAuthorityRegistryReceipt::Action::resourceRetired,
                                                  fence.handle.accountID,
                                                  fence.handle.checkoutID,
                                                  fence.handle.authorityID,
                                                  fence.handle.authorityID,
                                                  fence.handle.activationEpoch,
                                                  TrustedUnifiedScopedResourceKind::releaseFence,
                                                  fence.resourceID,
                                                  revision,
                                                  std::string(64, hashDigit)};
}

// A released-fence proof as a release of `fence` at revision 3 records it.
inline TrustedUnifiedRegistryReleasedFenceProof releasedFenceProof(
    const TrustedUnifiedRegistryReleaseFence& fence = heldFence()) {
    const auto capability = activatedCapability(fence);
    return TrustedUnifiedRegistryReleasedFenceProof{
        withFlags(fence, true, false), capability.proof, capability.canonicalReceiptDigest,
        fenceReleaseDigest(fence, capability),
        fenceRetireReceipt(fence, TrustedUnifiedRegistryReleaseFence::releaseID(fence.releaseOperationID), 3)};
}

// An abandoned-fence receipt as an abandonment of `fence` records it.
inline TrustedUnifiedRegistryAbandonedFenceReceipt abandonedFenceReceipt(
    const TrustedUnifiedRegistryReleaseFence& fence = heldFence()) {
    const auto aborted = abortedReceipt(fence);
    return TrustedUnifiedRegistryAbandonedFenceReceipt{withFlags(fence, false, true), aborted,
                                                       fenceAbandonDigest(fence, aborted)};
}

}  // namespace orvel::registry_fence_test
