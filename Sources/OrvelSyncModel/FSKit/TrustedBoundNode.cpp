/*
 * Checks a node handle against a view receipt before the node is used; one combined test covers
 * all parts, so the error does not say which part failed.
 */
#include "OrvelSyncModel/FSKit/TrustedBoundNode.hpp"

#include "OrvelSyncModel/FSKit/TrustedHex64.hpp"
#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"

namespace orvel::sync_model {

void TrustedBoundNode::validate(const TrustedViewReceipt& receipt) const {
    if (handle.viewHash != receipt.viewHash || handle.generationID != receipt.generationID || handle.leaseID.empty() ||
        !isTrustedHex64(handle.handleID) || !isTrustedHex64(handle.nodeID) || !isTrustedHex64(handle.itemVersion)) {
        throw TrustedModeError::invalidBinding();
    }
}

}  // namespace orvel::sync_model
