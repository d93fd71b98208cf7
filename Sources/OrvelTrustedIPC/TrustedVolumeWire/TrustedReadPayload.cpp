/*
 * Names the operation that carries a read payload, matches its open ID against the request, and
 * checks the identifiers and the byte range.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"

namespace orvel::trusted_ipc {

using Validation = TrustedVolumePayloadValidation;

std::span<const TrustedXPCDataPlaneOperation> TrustedReadPayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::read};
    return ops;
}

void TrustedReadPayload::validateEnvelope(const TrustedXPCDataPlaneRequest& request) const {
    Validation::sameOpenID(request, openID);
}

void TrustedReadPayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    Validation::identifier(handleID, "payload.handleID");
    // A read may come without an open, so the identifier rule applies only when an ID is present.
    if (openID) Validation::identifier(*openID, "payload.openID");
    if (length < 1 || length > TrustedXPCDataPlane::maximumIOChunkBytes) Validation::fail("payload.length");
    // Comes after the length check because the cast would turn a length of -1 into 2^64 - 1. With
    // length 2048, the highest accepted offset is 2^63 - 2049.
    Validation::endWithinSignedRange(offset, static_cast<std::uint64_t>(length), "payload.offset");
}

}  // namespace orvel::trusted_ipc
