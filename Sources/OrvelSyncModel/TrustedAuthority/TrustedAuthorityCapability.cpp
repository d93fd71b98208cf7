/*
 * Holds the list of capabilities and their raw texts. Parsing searches that list through rawValue,
 * so both directions share one table of texts.
 */
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCapability.hpp"

namespace orvel::sync_model {

// The type has no default constructor, so listing fewer than ten entries does not compile.
const std::array<TrustedAuthorityCapability, 10> TrustedAuthorityCapability::allCases = {
    Case::authenticatedPeer,  Case::authenticatedMountRebind, Case::combinedViewReads, Case::durableOverlayAdmission,
    Case::exactViewLeases,    Case::handleBoundReads,         Case::integrityAttestation,
    Case::noCompatibilityFallback, Case::publicationCAS,      Case::recoveryStatus,
};

// An enumerator added without its own case would fall through to the last return and share the
// text of recoveryStatus.
std::string_view TrustedAuthorityCapability::rawValue() const noexcept {
    switch (case_) {
        case Case::authenticatedPeer: return "authenticated-peer-v1";
        case Case::authenticatedMountRebind: return "authenticated-mount-rebind-v2";
        case Case::combinedViewReads: return "combined-view-reads-v1";
        case Case::durableOverlayAdmission: return "durable-overlay-admission-v1";
        case Case::exactViewLeases: return "exact-view-leases-v1";
        case Case::handleBoundReads: return "handle-bound-reads-v1";
        case Case::integrityAttestation: return "integrity-attestation-v1";
        case Case::noCompatibilityFallback: return "no-compatibility-fallback-v1";
        case Case::publicationCAS: return "publication-cas-v1";
        case Case::recoveryStatus: return "recovery-status-v1";
    }
    return "recovery-status-v1";
}

std::optional<TrustedAuthorityCapability> TrustedAuthorityCapability::fromRawValue(std::string_view raw) noexcept {
    // A capability left out of allCases could be written but never read back. The version suffix
    // counts: "authenticated-mount-rebind-v1" matches nothing, since the text ends in v2.
    for (const auto capability : allCases) {
        if (capability.rawValue() == raw) return capability;
    }
    return std::nullopt;
}

}  // namespace orvel::sync_model
