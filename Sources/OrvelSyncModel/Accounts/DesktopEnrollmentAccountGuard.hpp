#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/DesktopEnrollmentAccountDecision.hpp"

namespace orvel::sync_model {

// Whether a sign-in may bind this Mac's drive to its account. Pure; account
// identifiers compare as exact, case-sensitive texts and nothing is trimmed.
struct DesktopEnrollmentAccountGuard {
    DesktopEnrollmentAccountGuard() = delete;

    // incomingAccountID: the callback's account. verifiedIncomingAccountID:
    // the account the callback's coordinator reports for its token (nothing
    // when that failed). persistedAccountID: the credentials file's account
    // marker. verifiedCurrentAccountID: the account the current credentials'
    // coordinator reports (nothing without credentials or on failure).
    // hasCurrentCredentials: the file yields a coordinator address and token.
    // backingRootHasEntries: the drive's backing folder holds more than the
    // starter content, or could not be examined.
    static DesktopEnrollmentAccountDecision decide(std::string_view incomingAccountID,
                                                   const std::optional<std::string>& verifiedIncomingAccountID,
                                                   const std::optional<std::string>& persistedAccountID,
                                                   const std::optional<std::string>& verifiedCurrentAccountID,
                                                   bool hasCurrentCredentials, bool backingRootHasEntries);
};

}  // namespace orvel::sync_model
