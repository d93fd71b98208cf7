#pragma once

// The checks of the signed adapter-build authority, as pure functions of
// their arguments: the signed authorization check, the release enrollment
// and release binding checks, and the full check of a state value with its
// protected-release operation records. The authority runs them with its own
// signature verifier and clock; they touch no store and keep nothing.
// Internal to the authority (and its tests and fuzz targets).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthorityState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core_service {

struct TrustedAdapterBuildAuthorityChecks {
    TrustedAdapterBuildAuthorityChecks() = delete;

    // Accepts or refuses a signature (second argument) over a signing
    // payload (first argument); true means valid.
    using SignatureVerifier = std::function<bool(std::string_view payload, platform::crypto::ByteView signature)>;
    // Milliseconds since 1970.
    using Clock = std::function<std::int64_t()>;

    // Longest lifetime of an authorization with a current (strict) binding.
    static constexpr std::int64_t strictAuthorizationLifetimeMilliseconds = 900000;
    // Longest lifetime of any other authorization.
    static constexpr std::int64_t legacyAuthorizationLifetimeMilliseconds = 86400000;
    // How far a non-strict authorization may be issued ahead of the clock.
    static constexpr std::int64_t issueTimeSkewMilliseconds = 300000;

    // Exactly 64 characters, each "0"-"9" or "a"-"f".
    static bool isLowercaseDigest(std::string_view text) noexcept;
    // The authorization carries a current binding.
    static bool isStrict(const TrustedAdapterBuildAuthorization& authorization) noexcept;
    // ... whose schema version is the current one, 4.
    static bool isStrictSchema4(const TrustedAdapterBuildAuthorization& authorization) noexcept;

    // The signed authorization check: identifiers, the strict operation
    // UUID, release sequences, nonce, lifetime, (with `requireFresh`) the
    // time window against one reading of `now`, `from` differing from
    // `target`, and the signature over the signing payload. The clock is
    // read also without `requireFresh`. Refusals are invalidRequest(field),
    // invalidRequest("strict release operation UUID") and signatureRejected;
    // the signing payload's own error passes on.
    static void validateAuthorization(const TrustedAdapterBuildAuthorization& authorization, bool requireFresh,
                                      const SignatureVerifier& signatureVerifier, const Clock& now);

    // A release enrollment for the enrolled build (only its release
    // sequence is read): domain identifiers, baseline ranges, and either the
    // legacy form (no schema fields) or the strict schema 4 with all five
    // strict fields. Refusals are invalidRequest with the field name,
    // "releaseEnrollment" or "releaseEnrollment schema", and
    // legacyReleaseAuthorityRequiresOperatorRollback for a complete
    // enrollment of an older schema.
    static void validateEnrollment(const TrustedAdapterBuildReleaseEnrollment& enrollment,
                                   const TrustedAdapterBuildIdentity& enrollmentIdentity);

    // The binding of `authorization` may be applied to `state`: the schema
    // the state's enrollment admits (else signatureRejected), the binding's
    // form (invalidRequest with the field name), and its consistency with
    // the enrollment and the active release (else rollbackRejected).
    static void validateReleaseBinding(const TrustedAdapterBuildAuthorization& authorization,
                                       const TrustedAdapterBuildState& state);
    // The same for a current binding under a strict enrollment.
    static void validateReleaseBindingV3(const TrustedAdapterBuildAuthorization& authorization,
                                         const TrustedAdapterBuildReleaseBindingV3& binding,
                                         const TrustedAdapterBuildReleaseEnrollment& enrollment,
                                         const TrustedAdapterBuildState& state);

    // Every invariant of a stored state, in a fixed order, stopping at the
    // first broken one: identities, bounds, release fields, receipts,
    // history and pending authorizations (through the authorization check
    // without the clock comparisons) and protected-release records.
    static void validateState(const TrustedAdapterBuildState& state, const SignatureVerifier& signatureVerifier,
                              const Clock& now);
    // One protected-release operation record against its state.
    static void validateProtectedReleaseOperationRecord(const TrustedProtectedReleaseAuthorityOperationRecord& record,
                                                        const TrustedAdapterBuildState& state);
};

}  // namespace orvel::trusted_core_service
