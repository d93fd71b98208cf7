/*
 * Maps the rollback actions to fixed texts and back. Parsing runs the printing function over a
 * list of actions, so the spellings live in one switch.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAction.hpp"

#include <array>

namespace orvel::sync_model {

std::string_view rawValue(TrustedActivationRollbackAction value) noexcept {
    switch (value) {
        case TrustedActivationRollbackAction::deactivate: return "deactivate";
        case TrustedActivationRollbackAction::retryRollbackRequired: return "retry-rollback-required";
        case TrustedActivationRollbackAction::recoverPoisoned: return "recover-poisoned";
    }
    return {};
}

std::optional<TrustedActivationRollbackAction> trustedActivationRollbackAction(std::string_view text) noexcept {
    // An enumerator left out of this list would still print, but its text would parse to none.
    static constexpr std::array all = {
        TrustedActivationRollbackAction::deactivate,
        TrustedActivationRollbackAction::retryRollbackRequired,
        TrustedActivationRollbackAction::recoverPoisoned,
    };
    for (const auto value : all)
        if (rawValue(value) == text) return value;
    return std::nullopt;
}

}  // namespace orvel::sync_model
