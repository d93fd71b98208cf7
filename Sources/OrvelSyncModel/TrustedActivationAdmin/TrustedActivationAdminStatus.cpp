/*
 * Maps activation states to their stored texts and back, with the switch as the single source of
 * the texts: parsing compares the input with the output of `rawValue` for each listed state.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminStatus.hpp"

#include <array>

namespace orvel::sync_model {

std::string_view rawValue(TrustedActivationAdminStatus value) noexcept {
    switch (value) {
        case TrustedActivationAdminStatus::verifiedReady: return "verified-ready";
        case TrustedActivationAdminStatus::mounting: return "mounting";
        case TrustedActivationAdminStatus::active: return "active";
        case TrustedActivationAdminStatus::degradedPoisoned: return "degraded-poisoned";
        case TrustedActivationAdminStatus::rollbackRequired: return "rollback-required";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast.
    return {};
}

std::optional<TrustedActivationAdminStatus> trustedActivationAdminStatus(std::string_view text) noexcept {
    // Kept by hand: a new state missing here would still be written as text but never be read
    // back.
    static constexpr std::array all = {
        TrustedActivationAdminStatus::verifiedReady,
        TrustedActivationAdminStatus::mounting,
        TrustedActivationAdminStatus::active,
        TrustedActivationAdminStatus::degradedPoisoned,
        TrustedActivationAdminStatus::rollbackRequired,
    };
    for (const auto value : all)
        if (rawValue(value) == text) return value;
    return std::nullopt;
}

}  // namespace orvel::sync_model
