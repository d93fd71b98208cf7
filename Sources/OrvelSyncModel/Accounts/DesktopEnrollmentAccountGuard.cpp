/*
 * Decides through a chain of early returns in which the first match wins. The incoming credential
 * is judged first, then a Mac without credentials, then the existing binding. The order matters,
 * because each optional is dereferenced only after its own presence test.
 */
#include "OrvelSyncModel/Accounts/DesktopEnrollmentAccountGuard.hpp"

namespace orvel::sync_model {

DesktopEnrollmentAccountDecision DesktopEnrollmentAccountGuard::decide(
    std::string_view incomingAccountID, const std::optional<std::string>& verifiedIncomingAccountID,
    const std::optional<std::string>& persistedAccountID, const std::optional<std::string>& verifiedCurrentAccountID,
    bool hasCurrentCredentials, bool backingRootHasEntries) {
    using Case = DesktopEnrollmentAccountDecision::Case;
    const auto decision = [](Case c) { return DesktopEnrollmentAccountDecision::of(c); };

    if (!verifiedIncomingAccountID) return decision(Case::refuseUnverifiedIncomingCredential);
    if (*verifiedIncomingAccountID != incomingAccountID) return decision(Case::refuseIncomingCredentialMismatch);
    if (!hasCurrentCredentials) {
        // A marker without credentials is a binding nobody can verify.
        if (persistedAccountID) return decision(Case::refuseUnverifiedExistingCredential);
        if (backingRootHasEntries) return decision(Case::refuseUnboundBackingRoot);
        return decision(Case::allowInitial);
    }
    if (!verifiedCurrentAccountID) return decision(Case::refuseUnverifiedExistingCredential);
    // A missing marker is no conflict: the verified account alone then decides.
    if (persistedAccountID && *persistedAccountID != *verifiedCurrentAccountID) {
        return decision(Case::refuseExistingCredentialBindingMismatch);
    }
    // The incoming identifier already equals its verified account here, so this compares two
    // verified accounts. With "a" bound and "b" incoming, the refusal carries "a".
    if (*verifiedCurrentAccountID == incomingAccountID) return decision(Case::allowSameAccount);
    return DesktopEnrollmentAccountDecision::refuseDifferentAccount(*verifiedCurrentAccountID);
}

}  // namespace orvel::sync_model
