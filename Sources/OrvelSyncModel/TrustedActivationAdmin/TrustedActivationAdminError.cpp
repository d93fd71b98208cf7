/*
 * Builds an activation administration error and fixes its message at construction, from the case
 * and the payload that belongs to it.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {
namespace {

std::string describeActivationAdminError(TrustedActivationAdminError::Case c, const std::string& text,
                                         TrustedActivationAdminFailpoint point) {
    using Case = TrustedActivationAdminError::Case;
    switch (c) {
        case Case::invalidAdmission:
        case Case::commandFailed:
        case Case::rollbackFailed:
        case Case::poisoned: return text;
        case Case::simulatedCrash: return "simulated crash at " + std::string(rawValue(point));
        case Case::executorDisabled: return "activation executor is disabled";
        case Case::lockUnavailable: return "activation lock is unavailable";
    }
    // Reached only by a value outside the enumeration, since the switch returns for each named
    // case.
    return text;
}

}  // namespace

// The message is made while the base class is initialised, which happens before `text` is moved
// into its member, so the move cannot empty the string too early.
TrustedActivationAdminError::TrustedActivationAdminError(Case c, std::string text,
                                                         TrustedActivationAdminFailpoint point)
    : std::runtime_error(describeActivationAdminError(c, text, point)),
      case_(c),
      text_(std::move(text)),
      failpoint_(point) {}

}  // namespace orvel::sync_model
