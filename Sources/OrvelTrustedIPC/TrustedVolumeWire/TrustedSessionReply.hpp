#pragma once

#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"

namespace orvel::trusted_ipc {

// The reply to "view.refresh": the renewed session and the data-plane scope
// in force for it.
// No checks of its own.
struct TrustedSessionReply {
    TrustedVolumeSession session;
    TrustedXPCDataPlaneScope scope;

    static constexpr auto wireFields() {
        return std::tuple{wireField("session", &TrustedSessionReply::session), wireField("scope", &TrustedSessionReply::scope)};
    }

    friend bool operator==(const TrustedSessionReply&, const TrustedSessionReply&) = default;
};

}  // namespace orvel::trusted_ipc
