#pragma once

#include <span>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "view.refresh": the access coordinates of the session to
// renew. Answered by TrustedSessionReply. Encoded exactly as
// TrustedAccessPayload; only the operations that carry it differ.
struct TrustedRefreshPayload {
    TrustedVolumeAccess access;

    static constexpr auto wireFields() { return std::tuple{wireField("access", &TrustedRefreshPayload::access)}; }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The access rule on `access` ("payload.access.<field>").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedRefreshPayload&, const TrustedRefreshPayload&) = default;
};

}  // namespace orvel::trusted_ipc
