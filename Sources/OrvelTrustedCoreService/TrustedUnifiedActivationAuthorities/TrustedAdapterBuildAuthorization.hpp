#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseBindingV3.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One signed, time-limited transition of the active mount-adapter build from
// `from` to `target`, optionally bound to a protected release by a
// second-schema or a current release binding. The signer signs the signing
// payload (never the signature itself); the authority checks identifiers,
// lifetime, eligibility and signature when it consumes the authorization.
// The record accepts any values, both bindings at once included.
//
// Keys on disk: `authorizationNonce`, `expiresAtMilliseconds`, `from`,
// `issuedAtMilliseconds`, `kind`, `operationID`, `releaseBinding` (when
// present), `releaseBindingV3` (when present), `signature` (standard padded
// Base64), `target`.
struct TrustedAdapterBuildAuthorization {
    // Which eligibility rule the transition must meet. Travels as its name.
    enum class Kind { update, rollback, reupgrade };

    std::string operationID;
    Kind kind = Kind::update;
    TrustedAdapterBuildIdentity from;
    TrustedAdapterBuildIdentity target;
    std::int64_t issuedAtMilliseconds = 0;
    std::int64_t expiresAtMilliseconds = 0;
    std::string authorizationNonce;
    std::optional<TrustedAdapterBuildReleaseBinding> releaseBinding;
    std::optional<TrustedAdapterBuildReleaseBindingV3> releaseBindingV3;
    Bytes signature;

    // The payload of an authorization without release binding.
    struct LegacyUnsigned {
        static constexpr std::string_view signingDomain = "quillbank-signed-adapter-build-transition-v1";

        std::string domain;
        std::string operationID;
        Kind kind = Kind::update;
        TrustedAdapterBuildIdentity from;
        TrustedAdapterBuildIdentity target;
        std::int64_t issuedAtMilliseconds = 0;
        std::int64_t expiresAtMilliseconds = 0;
        std::string authorizationNonce;

        static auto unifiedFields();
        friend bool operator==(const LegacyUnsigned&, const LegacyUnsigned&) = default;
    };

    // The payload of an authorization with only a second-schema binding.
    struct ReleaseUnsigned {
        static constexpr std::string_view signingDomain = "quillbank-signed-adapter-build-release-transition-v2";

        std::string domain;
        std::string operationID;
        Kind kind = Kind::update;
        TrustedAdapterBuildIdentity from;
        TrustedAdapterBuildIdentity target;
        std::int64_t issuedAtMilliseconds = 0;
        std::int64_t expiresAtMilliseconds = 0;
        std::string authorizationNonce;
        TrustedAdapterBuildReleaseBinding releaseBinding;

        static auto unifiedFields();
        friend bool operator==(const ReleaseUnsigned&, const ReleaseUnsigned&) = default;
    };

    // The payload of an authorization with only a current binding; its
    // schema version and domain are the binding's own.
    struct ReleaseUnsignedV3 {
        static constexpr std::string_view signingDomain = TrustedAdapterBuildReleaseBindingV3::signingDomain;

        std::int64_t schemaVersion = TrustedAdapterBuildReleaseBindingV3::currentSchemaVersion;
        std::string domain;
        std::string operationID;
        Kind kind = Kind::update;
        TrustedAdapterBuildIdentity from;
        TrustedAdapterBuildIdentity target;
        std::int64_t issuedAtMilliseconds = 0;
        std::int64_t expiresAtMilliseconds = 0;
        std::string authorizationNonce;
        TrustedAdapterBuildReleaseBindingV3 releaseBindingV3;

        static auto unifiedFields();
        friend bool operator==(const ReleaseUnsignedV3&, const ReleaseUnsignedV3&) = default;
    };

    // The exact bytes the signature is made over: the canonical JSON of the
    // payload schema that the present binding selects (none: LegacyUnsigned;
    // only releaseBinding: ReleaseUnsigned; only releaseBindingV3:
    // ReleaseUnsignedV3). Both bindings present: invalidRequest("multiple
    // release binding schemas"). An encoding failure passes on unchanged.
    // Reads nothing but the authorization.
    std::string signingPayload() const;

    // The authorization digest: lowercase hexadecimal SHA-256 of the canonical
    // JSON of the whole authorization, signature included.
    std::string digest() const;

    static auto unifiedFields() {
        using A = TrustedAdapterBuildAuthorization;
        return std::tuple{
            unifiedField("operationID", &A::operationID),
            unifiedField("kind", &A::kind),
            unifiedField("from", &A::from),
            unifiedField("target", &A::target),
            unifiedField("issuedAtMilliseconds", &A::issuedAtMilliseconds),
            unifiedField("expiresAtMilliseconds", &A::expiresAtMilliseconds),
            unifiedField("authorizationNonce", &A::authorizationNonce),
            unifiedField("releaseBinding", &A::releaseBinding),
            unifiedField("releaseBindingV3", &A::releaseBindingV3),
            unifiedField("signature", &A::signature),
        };
    }

    friend bool operator==(const TrustedAdapterBuildAuthorization&, const TrustedAdapterBuildAuthorization&) = default;
};

// The raw value of a kind: "update", "rollback", "reupgrade".
std::string_view text(TrustedAdapterBuildAuthorization::Kind kind) noexcept;
// The kind whose raw value is exactly `raw`, letter case included.
std::optional<TrustedAdapterBuildAuthorization::Kind> parseTrustedAdapterBuildAuthorizationKind(
    std::string_view raw) noexcept;

template <>
struct TrustedUnifiedEnumText<TrustedAdapterBuildAuthorization::Kind> {
    static std::string_view text(TrustedAdapterBuildAuthorization::Kind kind) {
        return trusted_core_service::text(kind);
    }
    static std::optional<TrustedAdapterBuildAuthorization::Kind> parse(std::string_view raw) {
        return parseTrustedAdapterBuildAuthorizationKind(raw);
    }
    static constexpr std::string_view expected = "\"update\", \"rollback\" or \"reupgrade\"";
};

inline auto TrustedAdapterBuildAuthorization::LegacyUnsigned::unifiedFields() {
    using P = LegacyUnsigned;
    return std::tuple{
        unifiedField("domain", &P::domain),
        unifiedField("operationID", &P::operationID),
        unifiedField("kind", &P::kind),
        unifiedField("from", &P::from),
        unifiedField("target", &P::target),
        unifiedField("issuedAtMilliseconds", &P::issuedAtMilliseconds),
        unifiedField("expiresAtMilliseconds", &P::expiresAtMilliseconds),
        unifiedField("authorizationNonce", &P::authorizationNonce),
    };
}

inline auto TrustedAdapterBuildAuthorization::ReleaseUnsigned::unifiedFields() {
    using P = ReleaseUnsigned;
    return std::tuple{
        unifiedField("domain", &P::domain),
        unifiedField("operationID", &P::operationID),
        unifiedField("kind", &P::kind),
        unifiedField("from", &P::from),
        unifiedField("target", &P::target),
        unifiedField("issuedAtMilliseconds", &P::issuedAtMilliseconds),
        unifiedField("expiresAtMilliseconds", &P::expiresAtMilliseconds),
        unifiedField("authorizationNonce", &P::authorizationNonce),
        unifiedField("releaseBinding", &P::releaseBinding),
    };
}

inline auto TrustedAdapterBuildAuthorization::ReleaseUnsignedV3::unifiedFields() {
    using P = ReleaseUnsignedV3;
    return std::tuple{
        unifiedField("schemaVersion", &P::schemaVersion),
        unifiedField("domain", &P::domain),
        unifiedField("operationID", &P::operationID),
        unifiedField("kind", &P::kind),
        unifiedField("from", &P::from),
        unifiedField("target", &P::target),
        unifiedField("issuedAtMilliseconds", &P::issuedAtMilliseconds),
        unifiedField("expiresAtMilliseconds", &P::expiresAtMilliseconds),
        unifiedField("authorizationNonce", &P::authorizationNonce),
        unifiedField("releaseBindingV3", &P::releaseBindingV3),
    };
}

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedAdapterBuildAuthorization::Kind>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<
          orvel::trusted_core_service::TrustedAdapterBuildAuthorization::Kind> {};
