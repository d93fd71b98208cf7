#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvel::sync_model {

// The executor's named crash-injection points, in the order the activation
// path passes them. Not JSON-coded.
enum class TrustedActivationAdminFailpoint {
    beforeAdmission,
    afterAdmissionReturn,
    afterAdmission,
    afterAttach,
    beforeMount,
    afterMount,
    afterLeaseAcquire,
    afterJournaledLease,
    afterActiveReceiptBeforeActiveJournal,
    afterActiveJournal,
};

// Every point, `beforeAdmission` first and `afterActiveJournal` last.
inline constexpr std::array<TrustedActivationAdminFailpoint, 10> allTrustedActivationAdminFailpoints = {
    TrustedActivationAdminFailpoint::beforeAdmission,
    TrustedActivationAdminFailpoint::afterAdmissionReturn,
    TrustedActivationAdminFailpoint::afterAdmission,
    TrustedActivationAdminFailpoint::afterAttach,
    TrustedActivationAdminFailpoint::beforeMount,
    TrustedActivationAdminFailpoint::afterMount,
    TrustedActivationAdminFailpoint::afterLeaseAcquire,
    TrustedActivationAdminFailpoint::afterJournaledLease,
    TrustedActivationAdminFailpoint::afterActiveReceiptBeforeActiveJournal,
    TrustedActivationAdminFailpoint::afterActiveJournal,
};

// The raw value of a point is its name.
std::string_view rawValue(TrustedActivationAdminFailpoint point) noexcept;
// The point whose name is exactly `text` (case-sensitive), or none.
std::optional<TrustedActivationAdminFailpoint> trustedActivationAdminFailpoint(std::string_view text) noexcept;

}  // namespace orvel::sync_model
