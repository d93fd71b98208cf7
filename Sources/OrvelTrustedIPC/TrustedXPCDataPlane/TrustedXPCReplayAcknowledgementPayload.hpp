#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"

namespace orvel::trusted_ipc {

// The payload of a replay acknowledgement: which recorded result of an
// earlier call the core may retire.
struct TrustedXPCReplayAcknowledgementPayload {
    std::string operation;
    std::string stableID;
    std::int64_t chunkIndex = 0;
    std::string digest;

    void validate() const;

    // Keyed form: "operation", "stableID", "chunkIndex" (a number), "digest".
    static constexpr auto wireFields() {
        using P = TrustedXPCReplayAcknowledgementPayload;
        return std::tuple{wireField("operation", &P::operation), wireField("stableID", &P::stableID),
                          wireField("chunkIndex", &P::chunkIndex), wireField("digest", &P::digest)};
    }
    friend bool operator==(const TrustedXPCReplayAcknowledgementPayload&,
                           const TrustedXPCReplayAcknowledgementPayload&) = default;
};

}  // namespace orvel::trusted_ipc
