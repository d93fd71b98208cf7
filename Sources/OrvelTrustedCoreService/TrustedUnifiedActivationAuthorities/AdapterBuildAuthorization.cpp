// The kind texts, the signing payload and the digest of a signed build
// authorization.

#include <array>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"

namespace orvel::trusted_core_service {

namespace {

// Builds the two outputs taken from a build authorization: the bytes its signature covers and a
// digest naming the authorization. The signed bytes come in three forms, and the release binding
// that is present picks the form. The three share the common fields copied by one template and
// differ in the payload type and the binding added to it. The texts here are looked up by the
// numeric value of Kind, so their order has to follow the enumerators.
constexpr std::array<std::string_view, 3> kAdapterBuildKindNames{"update", "rollback", "reupgrade"};

// Fields 1 to 7 of the authorization, under the same keys, into a payload.
template <typename Payload>
Payload adapterBuildPayloadOf(const TrustedAdapterBuildAuthorization& authorization) {
    Payload payload;
    // The domain comes from the Payload type, not from the authorization, so the choice of form
    // alone fixes it. The signature is left out, since this payload is what the signature is
    // checked against.
    payload.domain = std::string(Payload::signingDomain);
    payload.operationID = authorization.operationID;
    payload.kind = authorization.kind;
    payload.from = authorization.from;
    payload.target = authorization.target;
    payload.issuedAtMilliseconds = authorization.issuedAtMilliseconds;
    payload.expiresAtMilliseconds = authorization.expiresAtMilliseconds;
    payload.authorizationNonce = authorization.authorizationNonce;
    return payload;
}

}  // namespace

std::string_view text(TrustedAdapterBuildAuthorization::Kind kind) noexcept {
    // Precondition: kind is a declared enumerator. Its value is used directly as the index, so
    // value 1 yields "rollback".
    return kAdapterBuildKindNames[static_cast<std::size_t>(kind)];
}

std::optional<TrustedAdapterBuildAuthorization::Kind> parseTrustedAdapterBuildAuthorizationKind(
    std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedAdapterBuildAuthorization::Kind>(kAdapterBuildKindNames, raw);
}

std::string TrustedAdapterBuildAuthorization::signingPayload() const {
    // With both bindings set, any single form would leave the other binding outside the signed
    // bytes, so the call throws instead of preferring one.
    if (releaseBinding && releaseBindingV3) {
        throw TrustedUnifiedActivationError::invalidRequest("multiple release binding schemas");
    }
    if (releaseBindingV3) {
        auto payload = adapterBuildPayloadOf<ReleaseUnsignedV3>(*this);
        // Set from the binding type's constant; the binding copied below still carries its own
        // schemaVersion, which validateReleaseBindingV3 compares separately.
        payload.schemaVersion = TrustedAdapterBuildReleaseBindingV3::currentSchemaVersion;
        payload.releaseBindingV3 = *releaseBindingV3;
        return TrustedActivationCanonical::data(payload);
    }
    if (releaseBinding) {
        auto payload = adapterBuildPayloadOf<ReleaseUnsigned>(*this);
        payload.releaseBinding = *releaseBinding;
        return TrustedActivationCanonical::data(payload);
    }
    return TrustedActivationCanonical::data(adapterBuildPayloadOf<LegacyUnsigned>(*this));
}

std::string TrustedAdapterBuildAuthorization::digest() const {
    // Encodes the authorization object itself, not the signing payload, so the check against two
    // bindings in signingPayload() is not run here.
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(*this));
}

}  // namespace orvel::trusted_core_service
