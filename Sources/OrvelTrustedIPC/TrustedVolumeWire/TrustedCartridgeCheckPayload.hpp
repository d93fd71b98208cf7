#pragma once

#include <array>
#include <span>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeRequestPayload.hpp"

namespace orvel::trusted_ipc {

// The bare cartridge descriptor is the payload of "cartridge.check": any
// request carries it, and its semantic check is the cartridge rule.
template <>
struct TrustedXPCVolumeRequestPayloadConformance<TrustedCartridgeDescriptor> {
    static std::span<const TrustedXPCDataPlaneOperation> operations() {
        static constexpr std::array ops{TrustedXPCDataPlaneOperation::checkCartridge};
        return ops;
    }
    static void validateEnvelope(const TrustedCartridgeDescriptor&, const TrustedXPCDataPlaneRequest&) {}
    static void validateSemantics(const TrustedCartridgeDescriptor& cartridge, const TrustedXPCDataPlaneRequest&) {
        TrustedVolumePayloadValidation::cartridge(cartridge);
    }
};

}  // namespace orvel::trusted_ipc
