#pragma once

#include <cstdint>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"

namespace orvel::trusted_ipc {

// The reply to an accepted write chunk that is not the final one: the chunk
// index of the request that carried it. No checks of its own.
struct TrustedWriteChunkAck {
    std::int64_t acceptedChunkIndex = 0;

    static constexpr auto wireFields() {
        return std::tuple{wireField("acceptedChunkIndex", &TrustedWriteChunkAck::acceptedChunkIndex)};
    }

    friend bool operator==(const TrustedWriteChunkAck&, const TrustedWriteChunkAck&) = default;
};

}  // namespace orvel::trusted_ipc
