/*
 * Maps journal phases to their raw text and back. The journal writes this text and hands the
 * reverse lookup to its decoder, so after a string is changed here, journals stored with the old
 * one no longer match a phase.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPhase.hpp"

#include <array>

namespace orvel::sync_model {

std::string_view rawValue(TrustedActivationAdminPhase value) noexcept {
    switch (value) {
        case TrustedActivationAdminPhase::verifiedReady: return "verifiedReady";
        case TrustedActivationAdminPhase::admitting: return "admitting";
        case TrustedActivationAdminPhase::admissionAccepted: return "admissionAccepted";
        case TrustedActivationAdminPhase::attaching: return "attaching";
        case TrustedActivationAdminPhase::attached: return "attached";
        case TrustedActivationAdminPhase::mounting: return "mounting";
        case TrustedActivationAdminPhase::mounted: return "mounted";
        case TrustedActivationAdminPhase::leaseAcquired: return "leaseAcquired";
        case TrustedActivationAdminPhase::active: return "active";
        case TrustedActivationAdminPhase::rollbackRequired: return "rollbackRequired";
        case TrustedActivationAdminPhase::poisoned: return "poisoned";
    }
    // Only a value outside the enumerators gets here.
    return {};
}

std::optional<TrustedActivationAdminPhase> trustedActivationAdminPhase(std::string_view text) noexcept {
    // Must list every enumerator. The array takes its size from the initialisers, so an omission
    // still compiles: rawValue would write the phase, but reading it back would find none.
    static constexpr std::array all = {
        TrustedActivationAdminPhase::verifiedReady,
        TrustedActivationAdminPhase::admitting,
        TrustedActivationAdminPhase::admissionAccepted,
        TrustedActivationAdminPhase::attaching,
        TrustedActivationAdminPhase::attached,
        TrustedActivationAdminPhase::mounting,
        TrustedActivationAdminPhase::mounted,
        TrustedActivationAdminPhase::leaseAcquired,
        TrustedActivationAdminPhase::active,
        TrustedActivationAdminPhase::rollbackRequired,
        TrustedActivationAdminPhase::poisoned,
    };
    // The raw texts are all distinct, so the first match is the only one and the order of the list
    // does not affect the result.
    for (const auto value : all)
        if (rawValue(value) == text) return value;
    return std::nullopt;
}

}  // namespace orvel::sync_model
