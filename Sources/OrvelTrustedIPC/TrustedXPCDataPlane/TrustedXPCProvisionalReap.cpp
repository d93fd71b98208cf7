/*
 * Range checks for both sides of a reaper pass: an unusable request is reported as
 * invalidArgument, an impossible count in the receipt as integrityFailure.
 */
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalReap.hpp"

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

void TrustedXPCProvisionalReapRequest::validate() const {
    if (limit < 1 || limit > TrustedXPCDataPlane::maximumProvisionalReapBatch || nowMilliseconds < 0) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
    }
}

void TrustedXPCProvisionalReapReceipt::validate(std::int64_t limit) const {
    // The limit itself is taken as given. With a limit of 8, a count of 8 passes and 9 throws
    // before the hash is looked at.
    if (reapedCount < 0 || reapedCount > limit) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }
    TrustedXPCWireValidation::hash(receiptHash, "reap.receiptHash");
}

}  // namespace orvel::trusted_ipc
