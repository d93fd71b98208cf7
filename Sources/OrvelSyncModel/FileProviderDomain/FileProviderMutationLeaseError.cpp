/*
 * Turns a mutation lease error case into its message once, at construction, and stores the case
 * and errno beside it, so equality rests on those two values and not on the text.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLeaseError.hpp"

namespace orvel::sync_model {

FileProviderMutationLeaseError::FileProviderMutationLeaseError(Case c, int errnoValue)
    : std::runtime_error(text(c, errnoValue)), case_(c), errno_(errnoValue) {}

std::string FileProviderMutationLeaseError::text(Case c, int errnoValue) {
    switch (c) {
        case Case::lockFailed:
            return "lockFailed(errno: " + std::to_string(errnoValue) + ")";
        case Case::appGroupUnavailable:
            return "appGroupUnavailable";
        case Case::reprojectionPending:
            return "reprojectionPending";
        case Case::exclusiveLeaseRequired:
            return "exclusiveLeaseRequired";
    }
    // Reached only by a value outside the enumerators, because each case above returns.
    return "reprojectionPending";
}

}  // namespace orvel::sync_model
