#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_core_service {

std::string TrustedNativeUnifiedProtectedCoreAuthority::composedCreatedLogicalID(const std::string& recoveryIdentityHash,
                                                                                 const std::string& mutationID) {
    return trusted_ipc::TrustedIPCSHA256::hex(recoveryIdentityHash + ":" + mutationID);
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedCreate(const ComposedMutationContext&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedRemove(const ComposedMutationContext&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedRename(const ComposedMutationContext&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

}  // namespace orvel::trusted_core_service
