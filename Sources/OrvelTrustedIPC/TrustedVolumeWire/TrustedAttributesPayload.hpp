#pragma once

#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "view.attributes": the node whose attributes are wanted.
// Answered by a TrustedVolumeNode.
struct TrustedAttributesPayload {
    std::string handleID;

    static constexpr auto wireFields() { return std::tuple{wireField("handleID", &TrustedAttributesPayload::handleID)}; }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // handleID an identifier ("payload.handleID").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedAttributesPayload&, const TrustedAttributesPayload&) = default;
};

}  // namespace orvel::trusted_ipc
