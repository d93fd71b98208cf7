/*
 * Names the two operations that carry an open-cartridge payload and passes its descriptor to the
 * shared cartridge check.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgePayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedOpenCartridgePayload::operations() {
    // Prepare and recover share this payload type, so a rule added to validateSemantics applies to
    // both.
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::prepareCartridge,
                                    TrustedXPCDataPlaneOperation::recoverCartridge};
    return ops;
}

void TrustedOpenCartridgePayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::cartridge(cartridge);
}

}  // namespace orvel::trusted_ipc
