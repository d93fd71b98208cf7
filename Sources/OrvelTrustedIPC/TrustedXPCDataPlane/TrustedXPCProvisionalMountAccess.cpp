/*
 * Checks a mount grant in two stages: first the shape of each text field in declaration order,
 * then the sign of the expiry and the match with the caller's session hash.
 */
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalMountAccess.hpp"

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

void TrustedXPCProvisionalMountAccess::validate(std::string_view peerSessionBindingHash) const {
    validateIdentifier(provisionalID, "provisional.provisionalID");
    validateIdentifier(mountID, "provisional.mountID");
    TrustedXPCWireValidation::hash(mountIncarnationID, "provisional.mountIncarnationID");
    TrustedXPCWireValidation::hash(commitCapability, "provisional.commitCapability");
    TrustedXPCWireValidation::hash(abortCapability, "provisional.abortCapability");
    TrustedXPCWireValidation::hash(activePeerSessionBindingHash, "provisional.activePeerSessionBindingHash");
    // No clock is read here: an expiry of 1 passes and 0 fails. The hashes must match byte for
    // byte.
    if (expiresAtMilliseconds <= 0 || activePeerSessionBindingHash != peerSessionBindingHash) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::unauthenticated);
    }
}

}  // namespace orvel::trusted_ipc
