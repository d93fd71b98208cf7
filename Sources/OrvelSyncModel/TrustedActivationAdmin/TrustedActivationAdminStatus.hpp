#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// The coarse public state of an activation, coded as its raw text.
enum class TrustedActivationAdminStatus {
    verifiedReady,
    mounting,
    active,
    degradedPoisoned,
    rollbackRequired,
};

std::string_view rawValue(TrustedActivationAdminStatus value) noexcept;
// The case whose raw value is exactly `text` (case-sensitive), or none.
std::optional<TrustedActivationAdminStatus> trustedActivationAdminStatus(std::string_view text) noexcept;

}  // namespace orvel::sync_model
