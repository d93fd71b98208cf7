/*
 * Converts failpoints to their text names and back. The reverse lookup compares its input with the
 * output of the same switch that names the points, so the two directions cannot drift apart.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminFailpoint.hpp"

namespace orvel::sync_model {

std::string_view rawValue(TrustedActivationAdminFailpoint point) noexcept {
    using F = TrustedActivationAdminFailpoint;
    switch (point) {
        case F::beforeAdmission: return "beforeAdmission";
        case F::afterAdmissionReturn: return "afterAdmissionReturn";
        case F::afterAdmission: return "afterAdmission";
        case F::afterAttach: return "afterAttach";
        case F::beforeMount: return "beforeMount";
        case F::afterMount: return "afterMount";
        case F::afterLeaseAcquire: return "afterLeaseAcquire";
        case F::afterJournaledLease: return "afterJournaledLease";
        case F::afterActiveReceiptBeforeActiveJournal: return "afterActiveReceiptBeforeActiveJournal";
        case F::afterActiveJournal: return "afterActiveJournal";
    }
    // Reached only by a value outside the enumerators, such as one made with a cast.
    return {};
}

std::optional<TrustedActivationAdminFailpoint> trustedActivationAdminFailpoint(std::string_view text) noexcept {
    // A point left out of this array is not found, even if the switch names it.
    for (const auto point : allTrustedActivationAdminFailpoints)
        if (rawValue(point) == text) return point;
    return std::nullopt;
}

}  // namespace orvel::sync_model
