#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// The phase of an activation journal, coded as its raw text (the case name).
// The first nine follow one another on the activation path.
enum class TrustedActivationAdminPhase {
    verifiedReady,
    admitting,
    admissionAccepted,
    attaching,
    attached,
    mounting,
    mounted,
    leaseAcquired,
    active,
    rollbackRequired,
    poisoned,
};

std::string_view rawValue(TrustedActivationAdminPhase value) noexcept;
// The case whose raw value is exactly `text` (case-sensitive), or none.
std::optional<TrustedActivationAdminPhase> trustedActivationAdminPhase(std::string_view text) noexcept;

}  // namespace orvel::sync_model
