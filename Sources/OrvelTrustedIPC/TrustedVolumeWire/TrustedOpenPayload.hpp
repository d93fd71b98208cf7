#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "handle.open": open the file `inode` / `handleID` in `mode`,
// replacing the caller's open `previous` of the same file when present.
// Answered by the new TrustedVolumeOpenHandle.
struct TrustedOpenPayload {
    std::uint64_t inode = 0;
    std::string handleID;
    std::optional<TrustedVolumeOpenHandle> previous;
    TrustedVolumeOpenMode mode = TrustedVolumeOpenMode::read;

    static constexpr auto wireFields() {
        using P = TrustedOpenPayload;
        return std::tuple{wireField("inode", &P::inode), wireField("handleID", &P::handleID),
                          wireField("previous", &P::previous), wireField("mode", &P::mode)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The request names the open that `previous` names, or none when there is
    // no `previous` ("openID-payload").
    void validateEnvelope(const TrustedXPCDataPlaneRequest& request) const;
    // inode at least 2 ("payload.inode"), handleID an identifier
    // ("payload.handleID"); a present `previous` passes the open-handle rule
    // and names this inode and handle ("payload.previous"). The mode may
    // differ from the previous open's.
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedOpenPayload&, const TrustedOpenPayload&) = default;
};

}  // namespace orvel::trusted_ipc
