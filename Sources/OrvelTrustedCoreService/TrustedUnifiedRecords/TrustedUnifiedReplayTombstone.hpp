#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayCursor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"

namespace orvel::trusted_core_service {

// A retired replay entry, keyed by its key hash: the request is known and
// its answer is gone.
struct TrustedUnifiedReplayTombstone {
    TrustedUnifiedReplayKey key;
    std::string digest;
    // The acknowledging decision's sequence, or the checkpoint's at which it expired.
    std::int64_t retiredAtSequence = 0;
    TrustedUnifiedReplayCursor cursor;

    static constexpr auto unifiedFields() {
        using T = TrustedUnifiedReplayTombstone;
        return std::tuple{
            unifiedField("key", &T::key),
            unifiedField("digest", &T::digest),
            unifiedField("retiredAtSequence", &T::retiredAtSequence),
            unifiedField("cursor", &T::cursor),
        };
    }
    friend bool operator==(const TrustedUnifiedReplayTombstone&, const TrustedUnifiedReplayTombstone&) = default;
};

}  // namespace orvel::trusted_core_service
