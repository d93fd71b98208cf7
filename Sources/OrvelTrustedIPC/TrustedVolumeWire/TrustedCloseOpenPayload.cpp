/*
 * Names the one operation that carries a close payload and checks the payload in two parts:
 * against the request around it, and on its own.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedCloseOpenPayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::closeFile};
    return ops;
}

void TrustedCloseOpenPayload::validateEnvelope(const TrustedXPCDataPlaneRequest& request) const {
    // A close always has an open, so it is wrapped in a filled optional to fit the check that
    // TrustedOpenPayload shares.
    TrustedVolumePayloadValidation::sameOpenID(request, std::optional<TrustedVolumeOpenHandle>(open));
}

void TrustedCloseOpenPayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::open(open);
}

}  // namespace orvel::trusted_ipc
