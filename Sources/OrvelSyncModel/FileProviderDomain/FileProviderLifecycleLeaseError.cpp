/*
 * Turns an error case into its message once, at construction, and keeps the case and errno as
 * fields so that callers can compare errors without parsing text.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLeaseError.hpp"

namespace orvel::sync_model {

FileProviderLifecycleLeaseError::FileProviderLifecycleLeaseError(Case c, int errnoValue)
    : std::runtime_error(text(c, errnoValue)), case_(c), errno_(errnoValue) {}

std::string FileProviderLifecycleLeaseError::text(Case c, int errnoValue) {
    switch (c) {
        case Case::lockFailed:
            return "lockFailed(errno: " + std::to_string(errnoValue) + ")";
        case Case::appGroupUnavailable:
            return "appGroupUnavailable";
        case Case::migrationPending:
            return "migrationPending";
    }
    // Reached only by a value outside the enumerators, because each case above returns.
    return "migrationPending";
}

}  // namespace orvel::sync_model
