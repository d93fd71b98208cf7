#pragma once

#include <cstdint>
#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The payload of a replay acknowledgement: which recorded result of an
// earlier call the core may retire.
struct TrustedXPCReplayAcknowledgementPayload {
    std::string operation;
    std::string stableID;
    std::int64_t chunkIndex = 0;
    std::string digest;

    void validate() const;

    // Keyed encoding: an object with the members "operation", "stableID",
    // "chunkIndex" (a number) and "digest". Reading takes them back unchecked
    // and ignores any other member; a member that is missing, null, of another
    // type, fractional or outside the signed 64-bit range throws
    // platform::json::JsonError.
    platform::json::Json toJson() const;
    static TrustedXPCReplayAcknowledgementPayload fromJson(const platform::json::JsonView& view);
    friend bool operator==(const TrustedXPCReplayAcknowledgementPayload&,
                           const TrustedXPCReplayAcknowledgementPayload&) = default;
};

}  // namespace orvel::trusted_ipc
