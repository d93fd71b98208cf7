#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "overlay.truncate": set the size of `handleID` to `size`,
// through `open` when present. Answered by TrustedMutationReply.
struct TrustedTruncatePayload {
    std::string handleID;
    std::optional<TrustedVolumeOpenHandle> open;
    std::uint64_t size = 0;

    static constexpr auto wireFields() {
        using P = TrustedTruncatePayload;
        return std::tuple{wireField("handleID", &P::handleID), wireField("open", &P::open),
                          wireField("size", &P::size)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // As a write chunk: the request names the open that `open` names, or none
    // ("openID-payload").
    void validateEnvelope(const TrustedXPCDataPlaneRequest& request) const;
    // handleID an identifier ("payload.handleID"); a present `open` passes the
    // open-handle rule and names this handle ("payload.open"), whatever its
    // mode; size at most 2^63 - 1 ("payload.size").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedTruncatePayload&, const TrustedTruncatePayload&) = default;
};

}  // namespace orvel::trusted_ipc
