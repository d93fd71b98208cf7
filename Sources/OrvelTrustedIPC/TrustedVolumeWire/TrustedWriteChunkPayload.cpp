/*
 * Ties a write chunk to its data-plane operation and checks it in two parts: validateEnvelope()
 * against the request's openID, and validateSemantics() on the chunk's own fields. The second also
 * reads the request's finalChunk flag.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeLimits.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"

namespace orvel::trusted_ipc {

using Validation = TrustedVolumePayloadValidation;

std::span<const TrustedXPCDataPlaneOperation> TrustedWriteChunkPayload::operations() {
    // The array is static because the returned span only points at it; a plain local would be gone
    // after the return.
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::write};
    return ops;
}

void TrustedWriteChunkPayload::validateEnvelope(const TrustedXPCDataPlaneRequest& request) const {
    Validation::sameOpenID(request, open);
}

void TrustedWriteChunkPayload::validateSemantics(const TrustedXPCDataPlaneRequest& request) const {
    Validation::identifier(handleID, "payload.handleID");
    if (open) {
        Validation::open(*open);
        if (open->handleID != handleID) Validation::fail("payload.open");
    }
    const std::size_t count = bytes.size();
    // Bounding the size first means the cast to a signed count below cannot overflow.
    if (count > static_cast<std::size_t>(TrustedXPCDataPlane::maximumIOChunkBytes)) Validation::fail("payload.bytes");
    const auto n = static_cast<std::int64_t>(count);
    if (totalBytes < 0 || totalBytes > trustedVolumeMaximumIOBytes) Validation::fail("payload.bytes");
    // For a write of 5000 bytes, a chunk of 904 passes and so does one of 2048; the sum over
    // chunks is not tracked here. With totalBytes 0, any non-empty chunk fails.
    if (n > totalBytes) Validation::fail("payload.bytes");
    if (n == 0 && (totalBytes != 0 || !request.fields().finalChunk)) Validation::fail("payload.bytes");
    Validation::endWithinSignedRange(offset, static_cast<std::uint64_t>(n), "payload.offset");
}

}  // namespace orvel::trusted_ipc
