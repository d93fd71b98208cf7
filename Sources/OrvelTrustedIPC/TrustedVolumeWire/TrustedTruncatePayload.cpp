/*
 * Names the truncate operation and checks the payload in two parts, one against the request's open
 * and one on its own fields.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"

#include <array>
#include <limits>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

using Validation = TrustedVolumePayloadValidation;

std::span<const TrustedXPCDataPlaneOperation> TrustedTruncatePayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::truncate};
    return ops;
}

void TrustedTruncatePayload::validateEnvelope(const TrustedXPCDataPlaneRequest& request) const {
    Validation::sameOpenID(request, open);
}

void TrustedTruncatePayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    Validation::identifier(handleID, "payload.handleID");
    if (open) {
        Validation::open(*open);
        // The open handle carries a handleID of its own; without this check the payload could name
        // two different files.
        if (open->handleID != handleID) Validation::fail("payload.open");
    }
    // The bound is the largest signed 64-bit value: 9223372036854775807 passes and
    // 9223372036854775808 fails.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) Validation::fail("payload.size");
}

}  // namespace orvel::trusted_ipc
