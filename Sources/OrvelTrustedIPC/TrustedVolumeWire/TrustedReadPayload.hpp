#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "handle.read": `length` bytes (1 to 2048) of `handleID` from
// `offset`, through the open `openID` when present. Answered by
// TrustedReadReply.
struct TrustedReadPayload {
    std::string handleID;
    std::optional<std::string> openID;
    std::uint64_t offset = 0;
    std::int64_t length = 0;

    static constexpr auto wireFields() {
        using P = TrustedReadPayload;
        return std::tuple{wireField("handleID", &P::handleID), wireField("openID", &P::openID),
                          wireField("offset", &P::offset), wireField("length", &P::length)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The request names the same open as `openID`, or none when it is absent
    // ("openID-payload").
    void validateEnvelope(const TrustedXPCDataPlaneRequest& request) const;
    // handleID an identifier ("payload.handleID"), a present openID an
    // identifier ("payload.openID"), length 1 to 2048 ("payload.length"),
    // offset + length at most 2^63 - 1 ("payload.offset").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedReadPayload&, const TrustedReadPayload&) = default;
};

}  // namespace orvel::trusted_ipc
