#pragma once

#include <span>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"

namespace orvel::trusted_ipc {

// The payload of "overlay.synchronize". Answered by a TrustedDurabilityReceipt
// whatever `wait` holds; no checks.
struct TrustedSynchronizePayload {
    bool wait = false;

    static constexpr auto wireFields() { return std::tuple{wireField("wait", &TrustedSynchronizePayload::wait)}; }
    static std::span<const TrustedXPCDataPlaneOperation> operations();

    friend bool operator==(const TrustedSynchronizePayload&, const TrustedSynchronizePayload&) = default;
};

}  // namespace orvel::trusted_ipc
