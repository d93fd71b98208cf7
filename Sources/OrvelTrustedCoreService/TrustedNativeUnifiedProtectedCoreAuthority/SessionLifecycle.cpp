#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

namespace orvel::trusted_core_service {

// Not served yet: the operations routed here answer "unsupported".
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::handleSessionLifecycle(
    const trusted_ipc::TrustedXPCDataPlaneRequest&, trusted_ipc::TrustedXPCDataPlaneOperation,
    const trusted_ipc::TrustedXPCPeerAuthorityContext&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

}  // namespace orvel::trusted_core_service
