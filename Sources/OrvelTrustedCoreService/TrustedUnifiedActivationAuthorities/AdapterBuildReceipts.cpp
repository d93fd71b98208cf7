// Receipt phases, execution bindings, request digests, activated-release
// proofs and capabilities, and protected-release recovery values of the
// adapter-build authority.

#include <array>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildExecutionBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildProtectedReleaseRecovery.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"

namespace orvel::trusted_core_service {

namespace {

// Supplies the value types around a build transition: names for receipt phases, digests that tie
// an execution, a request or an activation proof to its exact content, and the outcomes of a
// recovery. The object digests hash the canonical encoding of the whole object, while the request
// digests hash a short text joined from its parts. The factories keep related fields consistent,
// such as a proof with its digest, or a recovery case with the one value it carries. The phase
// texts are indexed by enumerator value and have to stay in that order.
constexpr std::array<std::string_view, 4> kAdapterBuildReceiptPhaseNames{"pending", "activated", "aborted",
                                                                         "recovered"};

}  // namespace

std::string_view text(TrustedAdapterBuildTransitionReceipt::Phase phase) noexcept {
    // The phase has to be a declared enumerator, as the index is not range-checked; value 0 yields
    // "pending".
    return kAdapterBuildReceiptPhaseNames[static_cast<std::size_t>(phase)];
}

std::optional<TrustedAdapterBuildTransitionReceipt::Phase> parseTrustedAdapterBuildTransitionReceiptPhase(
    std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedAdapterBuildTransitionReceipt::Phase>(kAdapterBuildReceiptPhaseNames, raw);
}

// The first six arguments are plain strings of the same type, so the compiler cannot notice two
// swapped digests; callers have to keep this order. Nothing is checked for digest form here.
TrustedAdapterBuildExecutionBinding TrustedAdapterBuildExecutionBinding::make(
    std::string authorizationDigest, std::string transitionReceiptDigest, std::string installerEvidenceDigest,
    std::string protectedTransitionReceiptDigest, std::string priorProtectedCoordinateDigest,
    std::string targetProtectedCoordinateDigest, std::optional<std::string> installerSignedEnvelopeDigest) {
    TrustedAdapterBuildExecutionBinding binding;
    binding.authorizationDigest = std::move(authorizationDigest);
    binding.transitionReceiptDigest = std::move(transitionReceiptDigest);
    binding.installerEvidenceDigest = std::move(installerEvidenceDigest);
    binding.protectedTransitionReceiptDigest = std::move(protectedTransitionReceiptDigest);
    binding.priorProtectedCoordinateDigest = std::move(priorProtectedCoordinateDigest);
    binding.targetProtectedCoordinateDigest = std::move(targetProtectedCoordinateDigest);
    binding.installerSignedEnvelopeDigest = std::move(installerSignedEnvelopeDigest);
    // Fixed rather than passed in, so a binding made here never states that the runtime was
    // activated.
    binding.runtimeActivationPerformed = false;
    return binding;
}

std::string TrustedAdapterBuildExecutionBinding::executionReceiptDigest() const {
    // Computed anew on each call and not stored, so altering an encoded field after make() gives
    // another digest.
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(*this));
}

std::string TrustedAdapterBuildRequestDigests::activation(const std::string& pendingOperationID,
                                                          const std::string& operationID,
                                                          const std::optional<std::string>& executionReceiptDigest) {
    // For pending ID "p1" and operation ID "o1" without a receipt digest, the hashed text is
    // "activate:p1:o1:" followed by legacyExecution. Only an absent value gets that replacement; a
    // present but empty string is hashed as empty. Changing the prefix, the separator or the order
    // changes the digest for the same request.
    return TrustedActivationCanonical::digest("activate:" + pendingOperationID + ":" + operationID + ":" +
                                              executionReceiptDigest.value_or(legacyExecution));
}

std::string TrustedAdapterBuildRequestDigests::abort(const std::string& pendingOperationID,
                                                     const std::string& operationID) {
    // The leading word keeps an abort apart from an activation that names the same two IDs.
    return TrustedActivationCanonical::digest("abort:" + pendingOperationID + ":" + operationID);
}

std::string TrustedAdapterBuildActivatedReleaseProof::canonicalReceiptDigest() const {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(*this));
}

TrustedAdapterBuildActivatedReleaseCapability TrustedAdapterBuildActivatedReleaseCapability::of(
    TrustedAdapterBuildActivatedReleaseProof proof) {
    // The digest has to be taken before the proof is moved: the braces below are evaluated left to
    // right, so computing it there would hash a moved-from proof.
    std::string digest = proof.canonicalReceiptDigest();
    return {std::move(proof), std::move(digest)};
}

// Aborted and pending recoveries carry the receipt and no capability; the case value alone tells
// the two apart.
TrustedAdapterBuildProtectedReleaseRecovery TrustedAdapterBuildProtectedReleaseRecovery::aborted(
    TrustedAdapterBuildTransitionReceipt receipt) {
    return {Case::aborted, std::move(receipt), std::nullopt};
}

TrustedAdapterBuildProtectedReleaseRecovery TrustedAdapterBuildProtectedReleaseRecovery::pending(
    TrustedAdapterBuildTransitionReceipt receipt) {
    return {Case::pending, std::move(receipt), std::nullopt};
}

TrustedAdapterBuildProtectedReleaseRecovery TrustedAdapterBuildProtectedReleaseRecovery::activated(
    TrustedAdapterBuildActivatedReleaseCapability capability) {
    // The only case with a capability; the receipt stays empty, so readers have to look at the
    // case before taking either value.
    return {Case::activated, std::nullopt, std::move(capability)};
}

TrustedAdapterBuildProtectedReleaseRecovery TrustedAdapterBuildProtectedReleaseRecovery::absent() {
    // Both values are empty, so there is nothing to read beyond the case.
    return {Case::absent, std::nullopt, std::nullopt};
}

}  // namespace orvel::trusted_core_service
