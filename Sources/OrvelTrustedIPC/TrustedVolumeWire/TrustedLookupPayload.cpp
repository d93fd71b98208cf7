/*
 * Names the operation that carries a lookup payload and applies the same parent and name checks as
 * TrustedCreatePayload.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedLookupPayload::operations() {
    // Static because the returned span only points at the array, which must outlive the call.
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::lookup};
    return ops;
}

void TrustedLookupPayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::identifier(parentHandleID, "payload.parentHandleID");
    TrustedVolumePayloadValidation::name(name, "payload.name");
}

}  // namespace orvel::trusted_ipc
