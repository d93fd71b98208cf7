#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNodeKind.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "overlay.create": a new file or directory `name` in the
// directory `parentHandleID`, with permission bits `mode` (0 to 0777).
// Answered by TrustedMutationReply.
struct TrustedCreatePayload {
    std::string parentHandleID;
    std::string name;
    TrustedVolumeNodeKind kind = TrustedVolumeNodeKind::file;
    std::uint32_t mode = 0;

    static constexpr auto wireFields() {
        using P = TrustedCreatePayload;
        return std::tuple{wireField("parentHandleID", &P::parentHandleID), wireField("name", &P::name),
                          wireField("kind", &P::kind), wireField("mode", &P::mode)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // parentHandleID an identifier ("payload.parentHandleID"), the name rule
    // ("payload.name"), mode below 512 ("payload.mode").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedCreatePayload&, const TrustedCreatePayload&) = default;
};

}  // namespace orvel::trusted_ipc
