/*
 * Names the operation that carries a refresh payload and leaves its whole semantic check to the
 * shared access rule, without consulting the request.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRefreshPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedRefreshPayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::refresh};
    return ops;
}

void TrustedRefreshPayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::access(access);
}

}  // namespace orvel::trusted_ipc
