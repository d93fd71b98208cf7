/*
 * Names the operation that carries an enumerate payload and checks the directory identifier and
 * the page size, leaving cookie and verifier unchecked.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedEnumeratePayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedEnumeratePayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::enumerate};
    return ops;
}

void TrustedEnumeratePayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    TrustedVolumePayloadValidation::identifier(directoryHandleID, "payload.directoryHandleID");
    // The limit is signed, so 0 and -1 both fail the first test; the maximum itself is accepted.
    if (limit < 1 || limit > TrustedXPCDataPlane::maximumDirectoryEntries) {
        TrustedVolumePayloadValidation::fail("payload.limit");
    }
}

}  // namespace orvel::trusted_ipc
