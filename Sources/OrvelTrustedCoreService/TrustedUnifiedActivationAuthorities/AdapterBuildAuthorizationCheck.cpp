// The check every signed build authorization passes before the adapter-build
// authority consumes it, and the digest and schema predicates the other
// checks share.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorityChecks.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::trusted_core_service {

namespace {

using AuthorizationCheckError = TrustedUnifiedActivationError;

// Decides whether a signed build authorization is well formed, within its time limits and
// correctly signed. The checks run from the form of the fields through the time window to the
// signature, so the verifier is called last and only on values that passed the rest. Time,
// identity and signature failures share one error, which does not tell the caller which of them
// occurred. Carrying a V3 binding makes an authorization strict, which changes the rules for its
// operation ID, lifetime and issue time.
[[noreturn]] void refuseAuthorizationSignature() {
    throw AuthorizationCheckError::of(AuthorizationCheckError::Case::signatureRejected);
}

void validateAuthorizationBuild(const TrustedAdapterBuildIdentity& build) {
    validateActivationIdentifier(build.codeIdentity, "codeIdentity");
    // Sequence 0 is refused for the source build as well as for the target.
    if (build.releaseSequence == 0) throw AuthorizationCheckError::invalidRequest("releaseSequence");
}

}  // namespace

bool TrustedAdapterBuildAuthorityChecks::isLowercaseDigest(std::string_view text) noexcept {
    // Exactly 64 characters are required, two for each of the 32 bytes of a SHA-256 digest;
    // uppercase digits fail.
    return platform::encoding::isLowerHex(text, 64);
}

bool TrustedAdapterBuildAuthorityChecks::isStrict(const TrustedAdapterBuildAuthorization& authorization) noexcept {
    // Presence alone decides: a V3 binding with any schemaVersion counts as strict here, while
    // isStrictSchema4 also compares the version.
    return authorization.releaseBindingV3.has_value();
}

bool TrustedAdapterBuildAuthorityChecks::isStrictSchema4(
    const TrustedAdapterBuildAuthorization& authorization) noexcept {
    return authorization.releaseBindingV3 &&
           authorization.releaseBindingV3->schemaVersion == TrustedAdapterBuildState::strictReleaseSchemaVersion;
}

void TrustedAdapterBuildAuthorityChecks::validateAuthorization(const TrustedAdapterBuildAuthorization& authorization,
                                                               bool requireFresh,
                                                               const SignatureVerifier& signatureVerifier,
                                                               const Clock& now) {
    validateActivationIdentifier(authorization.operationID, "operationID");
    const bool strict = isStrict(authorization);
    // The ID has to arrive in the lowercase form already; it is refused rather than converted.
    if (strict && !trusted_durability::TrustedCanonicalUUID::isExactLowercase(authorization.operationID)) {
        throw AuthorizationCheckError::invalidRequest("strict release operation UUID");
    }
    validateAuthorizationBuild(authorization.from);
    validateAuthorizationBuild(authorization.target);
    validateActivationIdentifier(authorization.authorizationNonce, "authorizationNonce");

    // Read once, so that the comparisons below use the same instant. The value matters only when
    // requireFresh is set.
    const std::int64_t clock = now();
    const std::int64_t issued = authorization.issuedAtMilliseconds;
    const std::int64_t expires = authorization.expiresAtMilliseconds;
    // With issued >= 0 and expires > issued the lifetime cannot overflow.
    if (issued < 0 || expires <= issued) refuseAuthorizationSignature();
    const std::int64_t lifetimeLimit =
        strict ? strictAuthorizationLifetimeMilliseconds : legacyAuthorizationLifetimeMilliseconds;
    // The limit is inclusive: a lifetime equal to it passes, one millisecond more is refused. This
    // holds even when freshness is not required.
    if (expires - issued > lifetimeLimit) refuseAuthorizationSignature();

    // Without requireFresh an expired authorization can still pass, but its form, lifetime and
    // signature are checked all the same.
    if (requireFresh) {
        if (clock < 0) refuseAuthorizationSignature();
        // Strict authorizations get no tolerance for clock skew: issued at 1000 and read at 999 is
        // refused. Others may lie ahead by up to issueTimeSkewMilliseconds.
        if (strict && clock < issued) refuseAuthorizationSignature();
        // Both are non-negative here, so the distance ahead cannot overflow.
        if (issued > clock && issued - clock > issueTimeSkewMilliseconds) refuseAuthorizationSignature();
        // The expiry instant itself still counts as valid; refusal starts one millisecond later.
        if (expires < clock) refuseAuthorizationSignature();
    }

    if (authorization.from == authorization.target) refuseAuthorizationSignature();
    if (authorization.signature.empty()) refuseAuthorizationSignature();
    // The payload is rebuilt from the fields just checked, so the signature has to match these
    // very values. Two bindings at once make this call throw before the verifier runs.
    const std::string payload = authorization.signingPayload();
    if (!signatureVerifier(payload, authorization.signature)) refuseAuthorizationSignature();
}

}  // namespace orvel::trusted_core_service
