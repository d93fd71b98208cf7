#pragma once

#include <cstdint>

#include "OrvelSyncModel/TrustedAuthority/TrustedNodeHandle.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The answer to a ranged read. It is never coded.
struct TrustedReadResult {
    TrustedNodeHandle handle;
    std::int64_t offset;
    platform::crypto::Bytes bytes;
    bool eof;

    bool operator==(const TrustedReadResult&) const = default;
};

}  // namespace orvel::sync_model
