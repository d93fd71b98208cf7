/*
 * Ties the access payload to its three session operations and hands its semantic check to the
 * shared access rule.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAccessPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedAccessPayload::operations() {
    // Static storage keeps the array alive after the return; the span only points at it.
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::closeSession,
                                    TrustedXPCDataPlaneOperation::revokeSession,
                                    TrustedXPCDataPlaneOperation::statistics};
    return ops;
}

void TrustedAccessPayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::access(access);
}

}  // namespace orvel::trusted_ipc
