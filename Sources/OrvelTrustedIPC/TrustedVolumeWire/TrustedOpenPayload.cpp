/*
 * Names the operation that carries an open payload, matches its previous open against the request,
 * and checks that a replacement stays on the same file.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

using Validation = TrustedVolumePayloadValidation;

std::span<const TrustedXPCDataPlaneOperation> TrustedOpenPayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::openFile};
    return ops;
}

void TrustedOpenPayload::validateEnvelope(const TrustedXPCDataPlaneRequest& request) const {
    Validation::sameOpenID(request, previous);
}

void TrustedOpenPayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    // Inodes 0 and 1 are refused; 2 is the lowest accepted.
    if (inode < 2) Validation::fail("payload.inode");
    Validation::identifier(handleID, "payload.handleID");
    if (previous) {
        Validation::open(*previous);
        // Both parts must match: with inode 7 requested, a previous open on inode 9 is refused
        // even if the handle IDs agree.
        if (previous->inode != inode || previous->handleID != handleID) Validation::fail("payload.previous");
    }
}

}  // namespace orvel::trusted_ipc
