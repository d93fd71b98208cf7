#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// One capability the trusted authority may grant, coded as its raw text.
class TrustedAuthorityCapability {
public:
    enum class Case {
        authenticatedPeer,         // "authenticated-peer-v1"
        authenticatedMountRebind,  // "authenticated-mount-rebind-v2"
        combinedViewReads,         // "combined-view-reads-v1"
        durableOverlayAdmission,   // "durable-overlay-admission-v1"
        exactViewLeases,           // "exact-view-leases-v1"
        handleBoundReads,          // "handle-bound-reads-v1"
        integrityAttestation,      // "integrity-attestation-v1"
        noCompatibilityFallback,   // "no-compatibility-fallback-v1"
        publicationCAS,            // "publication-cas-v1"
        recoveryStatus,            // "recovery-status-v1"
    };

    constexpr TrustedAuthorityCapability(Case c) noexcept : case_(c) {}  // NOLINT(google-explicit-constructor)
    static constexpr TrustedAuthorityCapability authenticatedPeer() noexcept { return Case::authenticatedPeer; }
    static constexpr TrustedAuthorityCapability authenticatedMountRebind() noexcept {
        return Case::authenticatedMountRebind;
    }
    static constexpr TrustedAuthorityCapability combinedViewReads() noexcept { return Case::combinedViewReads; }
    static constexpr TrustedAuthorityCapability durableOverlayAdmission() noexcept {
        return Case::durableOverlayAdmission;
    }
    static constexpr TrustedAuthorityCapability exactViewLeases() noexcept { return Case::exactViewLeases; }
    static constexpr TrustedAuthorityCapability handleBoundReads() noexcept { return Case::handleBoundReads; }
    static constexpr TrustedAuthorityCapability integrityAttestation() noexcept { return Case::integrityAttestation; }
    static constexpr TrustedAuthorityCapability noCompatibilityFallback() noexcept {
        return Case::noCompatibilityFallback;
    }
    static constexpr TrustedAuthorityCapability publicationCAS() noexcept { return Case::publicationCAS; }
    static constexpr TrustedAuthorityCapability recoveryStatus() noexcept { return Case::recoveryStatus; }

    // All ten capabilities, in declaration order.
    static const std::array<TrustedAuthorityCapability, 10> allCases;
    // The capability whose raw text is exactly `raw` (case-sensitive, version
    // suffix included); nothing for any other text.
    static std::optional<TrustedAuthorityCapability> fromRawValue(std::string_view raw) noexcept;

    constexpr Case capabilityCase() const noexcept { return case_; }
    std::string_view rawValue() const noexcept;

    constexpr bool operator==(const TrustedAuthorityCapability&) const = default;
    // Declaration order, so that sets of capabilities iterate predictably.
    constexpr bool operator<(const TrustedAuthorityCapability& other) const noexcept { return case_ < other.case_; }

private:
    Case case_;
};

namespace trusted_authority_coding {

// A capability is its raw text; any other text fails the whole decoding.
template <>
struct Coding<TrustedAuthorityCapability> {
    static Json encode(TrustedAuthorityCapability value) { return std::string(value.rawValue()); }
    static TrustedAuthorityCapability decode(const JsonView& view) {
        const std::string raw = view.asString();
        const auto capability = TrustedAuthorityCapability::fromRawValue(raw);
        if (!capability) view.fail(JsonError::Case::wrongType, "not a trusted-authority capability: \"" + raw + "\"");
        return *capability;
    }
};

}  // namespace trusted_authority_coding

}  // namespace orvel::sync_model

template <>
struct std::hash<orvel::sync_model::TrustedAuthorityCapability> {
    std::size_t operator()(orvel::sync_model::TrustedAuthorityCapability capability) const noexcept {
        return std::hash<std::string_view>{}(capability.rawValue());
    }
};
