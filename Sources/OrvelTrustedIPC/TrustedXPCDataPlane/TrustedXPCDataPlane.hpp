#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::trusted_ipc {

// The data plane's published constants.
struct TrustedXPCDataPlane {
    static constexpr std::int64_t protocolVersion = 2;
    static constexpr std::string_view capabilitySet = "trusted-volume-combined-overlay-v2";
    static constexpr std::int64_t maximumPayloadBytes = 4096;
    static constexpr std::int64_t maximumIOChunkBytes = 2048;
    static constexpr std::int64_t maximumDirectoryEntries = 4;
    static constexpr std::int64_t maximumMessageTextBytes = 1024;
    static constexpr std::int64_t maximumSerializedEnvelopeBytes = 12288;
    static constexpr std::int64_t maximumProvisionalMountsPerIdentity = 32;
    static constexpr std::int64_t maximumProvisionalLifetimeMilliseconds = 300000;
    static constexpr std::int64_t maximumProvisionalReapBatch = 32;
};

}  // namespace orvel::trusted_ipc
