#pragma once

#include <optional>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"

namespace orvel::trusted_ipc {

// The reply to "handle.close": the open that remains and the scope returned
// with it, both present after a close that retains a mode and both absent
// (an empty object) after a full close. No checks of its own.
struct TrustedCloseOpenReply {
    std::optional<TrustedVolumeOpenHandle> open;
    std::optional<TrustedXPCDataPlaneScope> scope;

    static constexpr auto wireFields() {
        return std::tuple{wireField("open", &TrustedCloseOpenReply::open),
                          wireField("scope", &TrustedCloseOpenReply::scope)};
    }

    friend bool operator==(const TrustedCloseOpenReply&, const TrustedCloseOpenReply&) = default;
};

}  // namespace orvel::trusted_ipc
