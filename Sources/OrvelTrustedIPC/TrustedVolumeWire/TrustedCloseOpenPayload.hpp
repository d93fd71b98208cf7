#pragma once

#include <optional>
#include <span>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "handle.close": close `open`, keeping it open in the mode
// `retaining` when present. Answered by TrustedCloseOpenReply.
struct TrustedCloseOpenPayload {
    TrustedVolumeOpenHandle open;
    std::optional<TrustedVolumeOpenMode> retaining;

    static constexpr auto wireFields() {
        using P = TrustedCloseOpenPayload;
        return std::tuple{wireField("open", &P::open), wireField("retaining", &P::retaining)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The request names exactly this open ("openID-payload").
    void validateEnvelope(const TrustedXPCDataPlaneRequest& request) const;
    // The open-handle rule on `open`; `retaining` is free.
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedCloseOpenPayload&, const TrustedCloseOpenPayload&) = default;
};

}  // namespace orvel::trusted_ipc
