#pragma once

#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "overlay.rename": move `handleID` from `sourceName` in
// `sourceParentHandleID` to `destinationName` in `destinationParentHandleID`,
// replacing `replacedHandleID` there when present. Answered by
// TrustedMutationReply.
struct TrustedRenamePayload {
    std::string handleID;
    std::string sourceParentHandleID;
    std::string sourceName;
    std::string destinationParentHandleID;
    std::string destinationName;
    std::optional<std::string> replacedHandleID;

    static constexpr auto wireFields() {
        using P = TrustedRenamePayload;
        return std::tuple{wireField("handleID", &P::handleID),
                          wireField("sourceParentHandleID", &P::sourceParentHandleID),
                          wireField("sourceName", &P::sourceName),
                          wireField("destinationParentHandleID", &P::destinationParentHandleID),
                          wireField("destinationName", &P::destinationName),
                          wireField("replacedHandleID", &P::replacedHandleID)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The three identifiers ("payload.handleID", "payload.sourceParentHandleID",
    // "payload.destinationParentHandleID"); a present replacedHandleID is an
    // identifier other than handleID ("payload.replacedHandleID"); then the
    // name rule on both names ("payload.sourceName", "payload.destinationName").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedRenamePayload&, const TrustedRenamePayload&) = default;
};

}  // namespace orvel::trusted_ipc
