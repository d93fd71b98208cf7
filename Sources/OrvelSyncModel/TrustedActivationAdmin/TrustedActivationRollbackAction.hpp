#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// What a rollback authorization permits, coded as its raw text.
enum class TrustedActivationRollbackAction {
    deactivate,
    retryRollbackRequired,
    recoverPoisoned,
};

std::string_view rawValue(TrustedActivationRollbackAction value) noexcept;
// The case whose raw value is exactly `text` (case-sensitive), or none.
std::optional<TrustedActivationRollbackAction> trustedActivationRollbackAction(std::string_view text) noexcept;

}  // namespace orvel::sync_model
