#pragma once

#include <cstdint>
#include <string>

namespace orvel::trusted_ipc {

// The payload of a replay acknowledgement: which recorded result of an
// earlier call the core may retire.
struct TrustedXPCReplayAcknowledgementPayload {
    std::string operation;
    std::string stableID;
    std::int64_t chunkIndex = 0;
    std::string digest;

    void validate() const;
    friend bool operator==(const TrustedXPCReplayAcknowledgementPayload&,
                           const TrustedXPCReplayAcknowledgementPayload&) = default;
};

}  // namespace orvel::trusted_ipc
