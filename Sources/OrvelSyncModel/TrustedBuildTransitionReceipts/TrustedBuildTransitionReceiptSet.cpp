/*
 * Builds the set of required receipt names from the header's constants on first use.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptSet.hpp"

namespace orvel::sync_model {

const std::set<std::string>& TrustedBuildTransitionReceiptSet::requiredFiles() {
    // The order written here does not matter: the set sorts, so iteration runs drained, forward,
    // rollback artifact, rollback authorization, target.
    static const std::set<std::string> files = {std::string(drainedAuthority), std::string(targetArtifact),
                                                std::string(forwardAuthorization), std::string(rollbackArtifact),
                                                std::string(rollbackAuthorization)};
    return files;
}

}  // namespace orvel::sync_model
