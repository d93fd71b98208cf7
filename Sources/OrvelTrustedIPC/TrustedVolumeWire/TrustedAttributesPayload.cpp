/*
 * Ties the attributes payload to its single operation and checks its node handle.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAttributesPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedAttributesPayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::attributes};
    return ops;
}

void TrustedAttributesPayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    // The second argument is the field path that identifies the checked value within the payload.
    TrustedVolumePayloadValidation::identifier(handleID, "payload.handleID");
}

}  // namespace orvel::trusted_ipc
