#pragma once

#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableMutationReceipt.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"

namespace orvel::trusted_ipc {

// The reply to "overlay.create", "overlay.remove", "overlay.rename" and
// "overlay.truncate": the mutation's durable receipt and the data-plane scope
// it leaves in force. No checks of its own.
struct TrustedMutationReply {
    TrustedDurableMutationReceipt receipt;
    TrustedXPCDataPlaneScope scope;

    static constexpr auto wireFields() {
        return std::tuple{wireField("receipt", &TrustedMutationReply::receipt),
                          wireField("scope", &TrustedMutationReply::scope)};
    }

    friend bool operator==(const TrustedMutationReply&, const TrustedMutationReply&) = default;
};

}  // namespace orvel::trusted_ipc
