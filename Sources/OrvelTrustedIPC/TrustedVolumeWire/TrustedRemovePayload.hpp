#pragma once

#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "overlay.remove": the node `handleID`, named `name` in the
// directory `parentHandleID`. Answered by TrustedMutationReply.
struct TrustedRemovePayload {
    std::string parentHandleID;
    std::string handleID;
    std::string name;

    static constexpr auto wireFields() {
        using P = TrustedRemovePayload;
        return std::tuple{wireField("parentHandleID", &P::parentHandleID), wireField("handleID", &P::handleID),
                          wireField("name", &P::name)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // parentHandleID and handleID identifiers ("payload.parentHandleID",
    // "payload.handleID"), then the name rule ("payload.name").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedRemovePayload&, const TrustedRemovePayload&) = default;
};

}  // namespace orvel::trusted_ipc
