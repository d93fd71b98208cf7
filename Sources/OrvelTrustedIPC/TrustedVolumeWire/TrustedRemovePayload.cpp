/*
 * Ties the remove payload to its single operation and checks its three texts in turn, handing the
 * validator a dotted path for each.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedRemovePayload::operations() {
    // Static storage keeps the array alive after the return, since the span merely points at it.
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::remove};
    return ops;
}

void TrustedRemovePayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::identifier(parentHandleID, "payload.parentHandleID");
    TrustedVolumePayloadValidation::identifier(handleID, "payload.handleID");
    TrustedVolumePayloadValidation::name(name, "payload.name");
}

}  // namespace orvel::trusted_ipc
