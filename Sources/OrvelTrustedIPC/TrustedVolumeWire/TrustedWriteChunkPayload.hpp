#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// One chunk of a write to `handleID`, made through `open` when present: at
// most 2048 `bytes` written at `offset`, of a whole write of `totalBytes`
// (0 to 1048576, the same in every chunk). A zero-byte write is a single
// empty final chunk. The payload of "overlay.write", answered by
// TrustedWriteChunkAck until the final chunk and by TrustedWriteReply for it.
// Each chunk is checked on its own; ordering and assembly of the chunks are
// the daemon's.
struct TrustedWriteChunkPayload {
    std::string handleID;
    std::optional<TrustedVolumeOpenHandle> open;
    std::uint64_t offset = 0;
    platform::crypto::Bytes bytes;
    std::int64_t totalBytes = 0;

    static constexpr auto wireFields() {
        using P = TrustedWriteChunkPayload;
        return std::tuple{wireField("handleID", &P::handleID), wireField("open", &P::open),
                          wireField("offset", &P::offset), wireField("bytes", &P::bytes),
                          wireField("totalBytes", &P::totalBytes)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // The request names the open that `open` names, or none when there is no
    // `open` ("openID-payload").
    void validateEnvelope(const TrustedXPCDataPlaneRequest& request) const;
    // In order: handleID an identifier ("payload.handleID"); a present `open`
    // passes the open-handle rule and names this handle ("payload.open"); at
    // most 2048 bytes, totalBytes 0 to 1048576 and not below the chunk's
    // size, an empty chunk only as the final chunk of a zero-byte write
    // ("payload.bytes"); offset + size at most 2^63 - 1 ("payload.offset").
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedWriteChunkPayload&, const TrustedWriteChunkPayload&) = default;
};

}  // namespace orvel::trusted_ipc
