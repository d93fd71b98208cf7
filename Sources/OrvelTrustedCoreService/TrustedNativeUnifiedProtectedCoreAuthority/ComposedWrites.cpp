#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

namespace orvel::trusted_core_service {

// Not served yet: writes and truncations answer "unsupported".
TrustedNativeUnifiedProtectedCoreAuthority::ComposedMutationOutcome
TrustedNativeUnifiedProtectedCoreAuthority::composedWrite(const ComposedMutationContext&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedTruncate(const ComposedMutationContext&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

}  // namespace orvel::trusted_core_service
