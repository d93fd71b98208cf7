#pragma once

#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"

namespace orvel::trusted_ipc {

// The reply to "cartridge.prepare" and "cartridge.recover": the session the
// cartridge opened and the data-plane scope in force for it.
// No checks of its own.
struct TrustedOpenCartridgeReply {
    TrustedVolumeSession session;
    TrustedXPCDataPlaneScope scope;

    static constexpr auto wireFields() {
        return std::tuple{wireField("session", &TrustedOpenCartridgeReply::session), wireField("scope", &TrustedOpenCartridgeReply::scope)};
    }

    friend bool operator==(const TrustedOpenCartridgeReply&, const TrustedOpenCartridgeReply&) = default;
};

}  // namespace orvel::trusted_ipc
