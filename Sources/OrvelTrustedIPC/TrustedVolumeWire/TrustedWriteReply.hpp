#pragma once

#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableWriteReceipt.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"

namespace orvel::trusted_ipc {

// The reply to the final chunk of a write: the durable receipt of the whole
// write and the data-plane scope it leaves in force. No checks of its own.
struct TrustedWriteReply {
    TrustedDurableWriteReceipt receipt;
    TrustedXPCDataPlaneScope scope;

    static constexpr auto wireFields() {
        return std::tuple{wireField("receipt", &TrustedWriteReply::receipt),
                          wireField("scope", &TrustedWriteReply::scope)};
    }

    friend bool operator==(const TrustedWriteReply&, const TrustedWriteReply&) = default;
};

}  // namespace orvel::trusted_ipc
