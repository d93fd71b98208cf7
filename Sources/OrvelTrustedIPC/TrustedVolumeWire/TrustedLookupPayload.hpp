#pragma once

#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "view.lookup": find `name` in the directory `parentHandleID`.
// Answered by a TrustedVolumeNode.
struct TrustedLookupPayload {
    std::string parentHandleID;
    std::string name;

    static constexpr auto wireFields() {
        using P = TrustedLookupPayload;
        return std::tuple{wireField("parentHandleID", &P::parentHandleID), wireField("name", &P::name)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // parentHandleID an identifier ("payload.parentHandleID"), then the name
    // rule ("payload.name").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedLookupPayload&, const TrustedLookupPayload&) = default;
};

}  // namespace orvel::trusted_ipc
