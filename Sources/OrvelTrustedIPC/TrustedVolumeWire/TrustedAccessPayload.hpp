#pragma once

#include <span>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "view.close", "view.revoke" (answered with an empty payload)
// and "view.statistics" (answered with TrustedVolumeStatistics): the access
// coordinates of the session. Encoded exactly as TrustedRefreshPayload.
struct TrustedAccessPayload {
    TrustedVolumeAccess access;

    static constexpr auto wireFields() { return std::tuple{wireField("access", &TrustedAccessPayload::access)}; }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The access rule on `access` ("payload.access.<field>").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedAccessPayload&, const TrustedAccessPayload&) = default;
};

}  // namespace orvel::trusted_ipc
