#pragma once

#include <span>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "cartridge.prepare" and "cartridge.recover": the cartridge to
// open and whether to open it read-only. Answered by TrustedOpenCartridgeReply.
struct TrustedOpenCartridgePayload {
    TrustedCartridgeDescriptor cartridge;
    bool readOnly = false;

    static constexpr auto wireFields() {
        using P = TrustedOpenCartridgePayload;
        return std::tuple{wireField("cartridge", &P::cartridge), wireField("readOnly", &P::readOnly)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The cartridge rule on `cartridge` ("payload.cartridge..."); `readOnly`
    // is free.
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedOpenCartridgePayload&, const TrustedOpenCartridgePayload&) = default;
};

}  // namespace orvel::trusted_ipc
