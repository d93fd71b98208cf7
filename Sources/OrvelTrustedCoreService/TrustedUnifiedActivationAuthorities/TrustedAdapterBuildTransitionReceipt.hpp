#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The receipt of one accepted transition of the adapter-build authority
// (staging, activation, abort, cancellation of an unstaged protected
// release), or its read-only recovery report. A stored receipt is a link of
// the authority's hash chain: `revision` and `authorityReceiptHash` are the
// revision and chain head its append produced.
//
// Keys on disk: the field names; an absent optional is left out, never
// null. A receipt without optional fields is `active`, `authorityReceiptHash`,
// `operationID`, `phase`, `revision`.
struct TrustedAdapterBuildTransitionReceipt {
    // The kind of transition. Travels as its name; `recovered` is never stored.
    enum class Phase { pending, activated, aborted, recovered };

    std::string operationID;
    Phase phase = Phase::pending;
    TrustedAdapterBuildIdentity active;
    std::optional<TrustedAdapterBuildIdentity> pendingTarget;
    std::optional<std::string> authorizationOperationID;
    std::optional<std::string> authorizationDigest;
    std::optional<std::string> transitionReceiptDigest;
    std::optional<std::string> executionReceiptDigest;
    std::optional<std::string> protectedCoordinateDigest;
    std::optional<std::string> artifactSHA256;
    std::int64_t revision = 0;
    std::string authorityReceiptHash;

    static auto unifiedFields() {
        using R = TrustedAdapterBuildTransitionReceipt;
        return std::tuple{
            unifiedField("operationID", &R::operationID),
            unifiedField("phase", &R::phase),
            unifiedField("active", &R::active),
            unifiedField("pendingTarget", &R::pendingTarget),
            unifiedField("authorizationOperationID", &R::authorizationOperationID),
            unifiedField("authorizationDigest", &R::authorizationDigest),
            unifiedField("transitionReceiptDigest", &R::transitionReceiptDigest),
            unifiedField("executionReceiptDigest", &R::executionReceiptDigest),
            unifiedField("protectedCoordinateDigest", &R::protectedCoordinateDigest),
            unifiedField("artifactSHA256", &R::artifactSHA256),
            unifiedField("revision", &R::revision),
            unifiedField("authorityReceiptHash", &R::authorityReceiptHash),
        };
    }

    friend bool operator==(const TrustedAdapterBuildTransitionReceipt&,
                           const TrustedAdapterBuildTransitionReceipt&) = default;
};

// The raw value of a phase: "pending", "activated", "aborted", "recovered".
std::string_view text(TrustedAdapterBuildTransitionReceipt::Phase phase) noexcept;
// The phase whose raw value is exactly `raw`, letter case included.
std::optional<TrustedAdapterBuildTransitionReceipt::Phase> parseTrustedAdapterBuildTransitionReceiptPhase(
    std::string_view raw) noexcept;

template <>
struct TrustedUnifiedEnumText<TrustedAdapterBuildTransitionReceipt::Phase> {
    static std::string_view text(TrustedAdapterBuildTransitionReceipt::Phase phase) {
        return trusted_core_service::text(phase);
    }
    static std::optional<TrustedAdapterBuildTransitionReceipt::Phase> parse(std::string_view raw) {
        return parseTrustedAdapterBuildTransitionReceiptPhase(raw);
    }
    static constexpr std::string_view expected = "\"pending\", \"activated\", \"aborted\" or \"recovered\"";
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedAdapterBuildTransitionReceipt::Phase>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<
          orvel::trusted_core_service::TrustedAdapterBuildTransitionReceipt::Phase> {};
