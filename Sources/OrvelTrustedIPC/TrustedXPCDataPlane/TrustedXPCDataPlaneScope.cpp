#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

void TrustedXPCDataPlaneScope::validate() const {
    validateIdentifier(accountID, "scope.accountID");
    validateIdentifier(checkoutID, "scope.checkoutID");
    validateIdentifier(namespaceID, "scope.namespaceID");
    validateIdentifier(mountID, "scope.mountID");
    TrustedXPCWireValidation::hash(mountIncarnationID, "scope.mountIncarnationID");
    validateIdentifier(leaseID, "scope.leaseID");
    TrustedXPCWireValidation::hash(viewHash, "scope.viewHash");
    TrustedXPCWireValidation::hash(generationID, "scope.generationID");
}

}  // namespace orvel::trusted_ipc
