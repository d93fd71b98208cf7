/*
 * Builds the guard's decisions and gives their log names; the two factories divide the cases so
 * that an account text accompanies refuseDifferentAccount alone.
 */
#include "OrvelSyncModel/Accounts/DesktopEnrollmentAccountDecision.hpp"

#include <stdexcept>

namespace orvel::sync_model {

DesktopEnrollmentAccountDecision DesktopEnrollmentAccountDecision::refuseDifferentAccount(std::string current) {
    return DesktopEnrollmentAccountDecision(Case::refuseDifferentAccount, std::move(current));
}

DesktopEnrollmentAccountDecision DesktopEnrollmentAccountDecision::of(Case c) {
    // Without this throw a caller could build a refusal whose current() is empty, as if no account
    // were bound.
    if (c == Case::refuseDifferentAccount) {
        throw std::invalid_argument("refuseDifferentAccount carries the current account");
    }
    return DesktopEnrollmentAccountDecision(c, {});
}

std::string_view DesktopEnrollmentAccountDecision::name() const noexcept {
    switch (case_) {
        case Case::refuseDifferentAccount: return "refuseDifferentAccount";
        case Case::allowInitial: return "allowInitial";
        case Case::allowSameAccount: return "allowSameAccount";
        case Case::refuseUnverifiedIncomingCredential: return "refuseUnverifiedIncomingCredential";
        case Case::refuseIncomingCredentialMismatch: return "refuseIncomingCredentialMismatch";
        case Case::refuseUnverifiedExistingCredential: return "refuseUnverifiedExistingCredential";
        case Case::refuseExistingCredentialBindingMismatch: return "refuseExistingCredentialBindingMismatch";
        case Case::refuseUnboundBackingRoot: return "refuseUnboundBackingRoot";
    }
    // Reached only by a value outside the enumeration, such as a cast integer. The switch has no
    // default, so a compiler can warn when a new case has no name.
    return "unknown";
}

}  // namespace orvel::sync_model
