/*
 * Joins a request's key and digest to its answer, the rule for how long that answer stays, and its
 * place in the journal and in time. The key hash is not stored inside the entry; validation
 * computes it again from `key` and compares it with the table key, so `key` must not change while
 * the entry stays in place.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayCursor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayResult.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayRetention.hpp"

namespace orvel::trusted_core_service {

// One live entry of the replay table, keyed by its key hash. `lifecycle`
// and `expectedViewHash` are present exactly for "lifecycle." operations.
struct TrustedUnifiedReplayState {
    TrustedUnifiedReplayKey key;
    std::string digest;  // the request digest the answer belongs to
    TrustedUnifiedReplayResult result;
    TrustedUnifiedReplayRetention retention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    std::optional<TrustedUnifiedLifecycleSuccessor> lifecycle;
    std::optional<std::string> expectedViewHash;
    // The default 0 is not valid in a stored entry: validation wants a value from 1 up to the
    // sequence of the state.
    std::int64_t decisionSequence = 0;
    // Its milliseconds must not be negative, and its `requestID` goes into the decision that
    // validation rebuilds from this entry.
    TrustedUnifiedReplayCursor cursor;

    static constexpr auto unifiedFields() {
        using S = TrustedUnifiedReplayState;
        return std::tuple{
            unifiedField("key", &S::key),
            unifiedField("digest", &S::digest),
            unifiedField("result", &S::result),
            unifiedField("retention", &S::retention),
            unifiedField("lifecycle", &S::lifecycle),
            unifiedField("expectedViewHash", &S::expectedViewHash),
            unifiedField("decisionSequence", &S::decisionSequence),
            unifiedField("cursor", &S::cursor),
        };
    }
    friend bool operator==(const TrustedUnifiedReplayState&, const TrustedUnifiedReplayState&) = default;
};

}  // namespace orvel::trusted_core_service
