#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

namespace orvel::trusted_core_service {

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::openFile(
    const ComposedRequest&, const trusted_ipc::TrustedOpenPayload&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::closeFile(
    const ComposedRequest&, const trusted_ipc::TrustedCloseOpenPayload&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::readFile(
    const ComposedRequest&, const trusted_ipc::TrustedReadPayload&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::unsupported);
}

TrustedUnifiedOpenPinChange TrustedNativeUnifiedProtectedCoreAuthority::pinChange(
    TrustedUnifiedOpenPinChange::Kind kind, const TrustedUnifiedValidatedOpenPin&) {
    TrustedUnifiedOpenPinChange change;
    change.kind = kind;
    return change;
}

void TrustedNativeUnifiedProtectedCoreAuthority::requireSafeOpenRebase(const TrustedUnifiedValidatedOpenPin&,
                                                                       const trusted_core::TrustedProjectionViewCoordinate&,
                                                                       const trusted_core::TrustedProtectedViewStore&) {
    throw trusted_ipc::TrustedXPCDataPlaneFailure(trusted_ipc::TrustedXPCDataPlaneErrorCode::busy,
                                                  "open-rebase-target-missing");
}

}  // namespace orvel::trusted_core_service
