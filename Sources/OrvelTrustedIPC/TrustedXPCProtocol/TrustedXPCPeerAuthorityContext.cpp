/*
 * Vets peer authority records, testing the identity hash and build text first and the role
 * afterwards. Malformed text surfaces as the validators' invalidRequest, while a wrong role raises
 * a data plane failure for the mount adapter and sessionDenied for the sync agent.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerAuthorityContext.hpp"

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

void TrustedXPCPeerAuthorityContext::validate() const {
    TrustedXPCWireValidation::hash(recoveryIdentityHash, "peerAuthority.recoveryIdentityHash");
    validateBuild(authenticatedBuild, "peerAuthority.authenticatedBuild");
    if (role != TrustedXPCRole::mountAdapter) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::unauthenticated);
    }
}

void TrustedSyncAgentPeerAuthorityContext::validate() const {
    TrustedXPCWireValidation::hash(recoveryIdentityHash, "syncPeerAuthority.recoveryIdentityHash");
    validateBuild(authenticatedBuild, "syncPeerAuthority.authenticatedBuild");
    // User id 0 passes; the refused value 0xffffffff is the one TrustedXPCPeerFacts::isValid
    // rejects too.
    if (teamIdentifier != TrustedXPC::teamIdentifier || bundleIdentifier != TrustedXPC::syncAgentBundleIdentifier ||
        role != TrustedXPCRole::syncAgent || effectiveUserIdentifier == 0xffffffffu) {
        throw TrustedXPCError(TrustedXPCError::Case::sessionDenied);
    }
}

}  // namespace orvel::trusted_ipc
