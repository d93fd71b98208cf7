/*
 * Names the operation that carries a create payload and checks the parent, the name and the mode,
 * in that order.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedCreatePayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::create};
    return ops;
}

void TrustedCreatePayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::identifier(parentHandleID, "payload.parentHandleID");
    TrustedVolumePayloadValidation::name(name, "payload.name");
    // 512 is octal 01000: 0777 (511) passes, while set-ID and sticky bits are refused. The field
    // is unsigned, so no lower bound is needed.
    if (mode >= 512) TrustedVolumePayloadValidation::fail("payload.mode");
}

}  // namespace orvel::trusted_ipc
