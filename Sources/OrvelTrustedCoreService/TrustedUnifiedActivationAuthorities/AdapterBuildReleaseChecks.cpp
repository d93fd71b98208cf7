// The release enrollment check and the two release binding checks of the
// adapter-build authority.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorityChecks.hpp"

namespace orvel::trusted_core_service {

namespace {

using ReleaseCheckError = TrustedUnifiedActivationError;
using ReleaseChecks = TrustedAdapterBuildAuthorityChecks;

// Checks a release enrollment on its own, and then a release binding against the enrollment and
// the state that currently holds. The enrollment's schema version selects the binding type that is
// required, and the strict type goes on to its own method. A binding has to start from the active
// artifact and coordinate, keep the enrolled domain, floors and signer key, and lead to a
// different artifact. Signature and time limits are not examined here; validateAuthorization
// covers those. Nothing in the state is modified, so a refusal leaves it as it was.
void requireRelease(bool holds) {
    if (!holds) throw ReleaseCheckError::of(ReleaseCheckError::Case::rollbackRejected);
}

// Kept apart from requireRelease so that a missing enrollment or the wrong type of binding is
// reported as signatureRejected, while a mismatch of values is reported as rollbackRejected.
void requireReleaseSchema(bool holds) {
    if (!holds) throw ReleaseCheckError::of(ReleaseCheckError::Case::signatureRejected);
}

// The three identifiers and the namespace digest of a release domain.
void validateReleaseDomainForm(const TrustedAdapterBuildReleaseDomain& domain) {
    validateActivationIdentifier(domain.authorityID, "authorityID");
    validateActivationIdentifier(domain.accountID, "accountID");
    validateActivationIdentifier(domain.checkoutID, "checkoutID");
    if (!ReleaseChecks::isLowercaseDigest(domain.namespaceDigest)) {
        throw ReleaseCheckError::invalidRequest("namespaceDigest");
    }
}

// Turns the exception into a result, so that hasCurrentStrictFields can use it in one condition
// and the caller sees the common schema error. The field name passed below is therefore lost with
// the caught error. Exceptions of other types still pass through.
bool passesActivationIdentifier(const std::string& value) {
    try {
        validateActivationIdentifier(value, "enrollmentAdapterCodeIdentity");
        return true;
    } catch (const ReleaseCheckError&) {
        return false;
    }
}

// Applies the rule used for store path components: 1 to 96 ASCII letters, digits, "-", "_" or ".",
// with "." and ".." refused. A name such as "a/b" gives false.
bool passesPathComponent(const std::string& value) {
    try {
        TrustedActivationAtomicStateCore::validatePathComponent(value);
        return true;
    } catch (const ReleaseCheckError&) {
        return false;
    }
}

// The strict fields of an enrollment naming schema 4 or above.
bool hasCurrentStrictFields(const TrustedAdapterBuildReleaseEnrollment& enrollment) {
    // The version has to equal the strict one, so a higher version fails here too. Each optional
    // is tested before it is dereferenced, and the order within each pair has to stay that way.
    return enrollment.releaseAuthorizationSchemaVersion == TrustedAdapterBuildState::strictReleaseSchemaVersion &&
           enrollment.artifactIdentitySHA256 && ReleaseChecks::isLowercaseDigest(*enrollment.artifactIdentitySHA256) &&
           enrollment.authorityKeyringVersion && *enrollment.authorityKeyringVersion >= 1 &&
           enrollment.authorityKeyringDigest && ReleaseChecks::isLowercaseDigest(*enrollment.authorityKeyringDigest) &&
           enrollment.rootComponent && passesPathComponent(*enrollment.rootComponent) &&
           enrollment.enrollmentAdapterCodeIdentity && passesActivationIdentifier(*enrollment.enrollmentAdapterCodeIdentity);
}

// The activated artifact entry under `artifact` is exactly `target`.
bool recordsActivatedArtifact(const TrustedAdapterBuildState& state, const std::string& artifact,
                              const TrustedAdapterBuildIdentity& target) {
    // An unknown artifact and a known artifact recorded for another build both give false; the
    // digest alone is not enough.
    const auto found = state.activatedArtifacts.find(artifact);
    return found != state.activatedArtifacts.end() && found->second == target;
}

}  // namespace

// Accepts two kinds of enrollment: one without a schema version and without strict fields, and one
// with the exact strict version and all strict fields valid. The checks common to both run first,
// so a bad domain or floor is reported before any schema problem.
void TrustedAdapterBuildAuthorityChecks::validateEnrollment(const TrustedAdapterBuildReleaseEnrollment& enrollment,
                                                            const TrustedAdapterBuildIdentity& enrollmentIdentity) {
    validateReleaseDomainForm(enrollment.domain);
    validateActivationIdentifier(enrollment.signerKeyID, "signerKeyID");
    // The rollback floor has to lie between 1 and the enrolled build's own sequence. With an
    // enrolled sequence of 7, floors 1 to 7 pass and 8 is refused, as the enrolled build would
    // then be below its own floor.
    if (!isLowercaseDigest(enrollment.artifactSHA256) || enrollment.protocolFloor != 2 ||
        enrollment.protectedStoreSchemaVersion != 2 || enrollment.accountGuardVersion == 0 ||
        enrollment.rollbackFloorSequence < 1 || enrollment.rollbackFloorSequence > enrollmentIdentity.releaseSequence ||
        enrollment.signerAuthorityEpoch <= 0 || !isLowercaseDigest(enrollment.protectedCoordinateDigest)) {
        throw ReleaseCheckError::invalidRequest("releaseEnrollment");
    }

    // Both tests are needed: a single strict field is enough to spoil an enrollment without a
    // version, whereas the operator rollback error below requires the full set.
    const bool anyStrictField = enrollment.artifactIdentitySHA256 || enrollment.authorityKeyringVersion ||
                                enrollment.authorityKeyringDigest || enrollment.rootComponent ||
                                enrollment.enrollmentAdapterCodeIdentity;
    const bool allStrictFields = enrollment.artifactIdentitySHA256 && enrollment.authorityKeyringVersion &&
                                 enrollment.authorityKeyringDigest && enrollment.rootComponent &&
                                 enrollment.enrollmentAdapterCodeIdentity;
    const auto& schemaVersion = enrollment.releaseAuthorizationSchemaVersion;
    // No version means the older form. Strict fields without a version are refused instead of
    // being ignored.
    if (!schemaVersion) {
        if (anyStrictField) throw ReleaseCheckError::invalidRequest("releaseEnrollment schema");
        return;
    }
    if (*schemaVersion < TrustedAdapterBuildState::strictReleaseSchemaVersion) {
        // Only the presence of the fields is tested, not their content. A full set under an older
        // version gets its own error carrying that version; a partial set is simply an invalid
        // request.
        if (allStrictFields) throw ReleaseCheckError::legacyReleaseAuthorityRequiresOperatorRollback(*schemaVersion);
        throw ReleaseCheckError::invalidRequest("releaseEnrollment schema");
    }
    if (!hasCurrentStrictFields(enrollment)) throw ReleaseCheckError::invalidRequest("releaseEnrollment schema");
}

// Compares an authorization with the enrolled release and the present state, and throws at the
// first mismatch. For the strict schema it only selects the binding and hands over; the
// comparisons further down serve the older binding.
void TrustedAdapterBuildAuthorityChecks::validateReleaseBinding(const TrustedAdapterBuildAuthorization& authorization,
                                                                const TrustedAdapterBuildState& state) {
    // Has to come before the dereference on the next line.
    requireReleaseSchema(state.releaseEnrollment.has_value());
    const TrustedAdapterBuildReleaseEnrollment& enrollment = *state.releaseEnrollment;
    // The enrollment decides which binding is demanded, not the authorization. Under a strict
    // enrollment an authorization with the older binding is refused, so it cannot choose the older
    // set of rules.
    if (enrollment.releaseAuthorizationSchemaVersion == TrustedAdapterBuildState::strictReleaseSchemaVersion) {
        requireReleaseSchema(!authorization.releaseBinding && authorization.releaseBindingV3);
        validateReleaseBindingV3(authorization, *authorization.releaseBindingV3, enrollment, state);
        return;
    }
    requireReleaseSchema(!authorization.releaseBindingV3 && authorization.releaseBinding);
    const TrustedAdapterBuildReleaseBinding& binding = *authorization.releaseBinding;

    validateReleaseDomainForm(binding.domain);
    validateActivationIdentifier(binding.signerKeyID, "signerKeyID");

    requireRelease(binding.domain == enrollment.domain);
    // The authorization applies only on top of the artifact that is active now; one signed for
    // another starting artifact is refused.
    requireRelease(state.activeArtifactSHA256 == binding.currentArtifactSHA256);
    // The form is checked as well as the difference, so two unequal but malformed texts do not
    // pass as a change of artifact.
    requireRelease(isLowercaseDigest(binding.currentArtifactSHA256) && isLowercaseDigest(binding.targetArtifactSHA256) &&
                   binding.currentArtifactSHA256 != binding.targetArtifactSHA256);
    // Both ends have to equal the enrolled value, so a transition cannot raise or lower the
    // protocol floor; the store schema below is held the same way.
    requireRelease(binding.currentProtocolFloor == enrollment.protocolFloor &&
                   binding.targetProtocolFloor == enrollment.protocolFloor);
    requireRelease(binding.currentProtectedStoreSchemaVersion == enrollment.protectedStoreSchemaVersion &&
                   binding.targetProtectedStoreSchemaVersion == enrollment.protectedStoreSchemaVersion);
    // A higher guard version is accepted here: with 3 enrolled, 4 passes and 2 is refused. The V3
    // check demands equality.
    requireRelease(binding.accountGuardVersion >= enrollment.accountGuardVersion);
    // The binding has to repeat the enrolled floor, and the target may sit on it: with a floor of
    // 5, sequence 5 passes and 4 is refused. This applies to rollbacks too.
    requireRelease(binding.rollbackFloorSequence == enrollment.rollbackFloorSequence &&
                   authorization.target.releaseSequence >= binding.rollbackFloorSequence);
    requireRelease(binding.signerKeyID == enrollment.signerKeyID);
    // An epoch equal to the high-water mark passes and a lower one is refused. The test against
    // zero stands on its own, so it does not depend on the mark stored in the state.
    requireRelease(binding.signerAuthorityEpoch > 0 &&
                   binding.signerAuthorityEpoch >= state.signerAuthorityEpochHighWater);
    requireRelease(isLowercaseDigest(binding.forwardAuthorizationDigest) &&
                   isLowercaseDigest(binding.reverseAuthorizationDigest) &&
                   isLowercaseDigest(binding.transitionReceiptDigest) &&
                   isLowercaseDigest(binding.priorProtectedCoordinateDigest) &&
                   isLowercaseDigest(binding.targetProtectedCoordinateDigest));
    // Links the transition to the active coordinate in the way the artifact test links it to the
    // active artifact, and requires the coordinate to change.
    requireRelease(state.activeProtectedCoordinateDigest == binding.priorProtectedCoordinateDigest &&
                   binding.priorProtectedCoordinateDigest != binding.targetProtectedCoordinateDigest);
    // A rollback may only return to an artifact recorded as activated, with the same build
    // identity. Updates and reupgrades need no such record.
    if (authorization.kind == TrustedAdapterBuildAuthorization::Kind::rollback) {
        requireRelease(recordsActivatedArtifact(state, binding.targetArtifactSHA256, authorization.target));
    }
}

// The strict counterpart of the checks above, which also ties in the artifact identities, the root
// component, the enrolling code identity and the keyring. The enrollment and binding are passed in
// because validateReleaseBinding has already established that both are present.
void TrustedAdapterBuildAuthorityChecks::validateReleaseBindingV3(
    const TrustedAdapterBuildAuthorization& authorization, const TrustedAdapterBuildReleaseBindingV3& binding,
    const TrustedAdapterBuildReleaseEnrollment& enrollment, const TrustedAdapterBuildState& state) {
    validateReleaseDomainForm(binding.domain);
    validateActivationIdentifier(binding.signerKeyID, "signerKeyID");

    // A V3 binding can carry another version, so its presence does not settle the schema; the
    // number itself has to match.
    requireRelease(binding.schemaVersion == TrustedAdapterBuildState::strictReleaseSchemaVersion);
    requireRelease(binding.domain == enrollment.domain);
    requireRelease(enrollment.rootComponent == binding.rootComponent &&
                   enrollment.enrollmentAdapterCodeIdentity == binding.enrollmentAdapterCodeIdentity);
    // The artifact and its identity digest have to match the state together; agreement on only one
    // of them is refused.
    requireRelease(state.activeArtifactSHA256 == binding.currentArtifactSHA256 &&
                   state.activeArtifactIdentitySHA256 == binding.currentArtifactIdentitySHA256);
    // Both digests have to change. A new artifact digest with an unchanged identity digest is
    // refused, and so is the reverse.
    requireRelease(isLowercaseDigest(binding.currentArtifactSHA256) && isLowercaseDigest(binding.targetArtifactSHA256) &&
                   isLowercaseDigest(binding.currentArtifactIdentitySHA256) &&
                   isLowercaseDigest(binding.targetArtifactIdentitySHA256) &&
                   binding.currentArtifactSHA256 != binding.targetArtifactSHA256 &&
                   binding.currentArtifactIdentitySHA256 != binding.targetArtifactIdentitySHA256);
    // The target values are compared with the current ones, which have just been matched to the
    // enrollment, so all three are equal when this passes.
    requireRelease(binding.currentProtocolFloor == enrollment.protocolFloor &&
                   binding.targetProtocolFloor == binding.currentProtocolFloor &&
                   binding.currentProtectedStoreSchemaVersion == enrollment.protectedStoreSchemaVersion &&
                   binding.targetProtectedStoreSchemaVersion == binding.currentProtectedStoreSchemaVersion);
    // Exact equality, stricter than the older binding: with 3 enrolled, 4 is refused as well as 2.
    requireRelease(binding.accountGuardVersion == enrollment.accountGuardVersion);
    requireRelease(binding.rollbackFloorSequence == enrollment.rollbackFloorSequence &&
                   authorization.target.releaseSequence >= binding.rollbackFloorSequence);
    requireRelease(binding.signerKeyID == enrollment.signerKeyID && binding.signerAuthorityEpoch > 0 &&
                   binding.signerAuthorityEpoch >= state.signerAuthorityEpochHighWater);
    // The enrollment's keyring digest is optional; if it were absent, the comparison with the
    // binding's plain value would be false and the binding refused.
    requireRelease(enrollment.authorityKeyringVersion == binding.authorityKeyringVersion &&
                   enrollment.authorityKeyringDigest == binding.authorityKeyringDigest &&
                   isLowercaseDigest(binding.authorityKeyringDigest));
    requireRelease(isLowercaseDigest(binding.forwardAuthorizationDigest) &&
                   isLowercaseDigest(binding.reverseAuthorizationDigest) &&
                   isLowercaseDigest(binding.transitionReceiptDigest) &&
                   isLowercaseDigest(binding.priorProtectedCoordinateDigest) &&
                   isLowercaseDigest(binding.targetProtectedCoordinateDigest));
    requireRelease(state.activeProtectedCoordinateDigest == binding.priorProtectedCoordinateDigest &&
                   binding.priorProtectedCoordinateDigest != binding.targetProtectedCoordinateDigest);
    if (authorization.kind == TrustedAdapterBuildAuthorization::Kind::rollback) {
        const auto identity = state.activatedArtifactIdentityDigests.find(binding.targetArtifactSHA256);
        // The identity digest lives in a separate map from the activated build, so the target
        // needs a matching entry in both. The test against end() has to precede the access to
        // identity->second.
        requireRelease(recordsActivatedArtifact(state, binding.targetArtifactSHA256, authorization.target) &&
                       identity != state.activatedArtifactIdentityDigests.end() &&
                       identity->second == binding.targetArtifactIdentitySHA256);
    }
}

}  // namespace orvel::trusted_core_service
