#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayResult.hpp"

namespace orvel::trusted_core_service {

// The store's answer to a decision: the journal head after it, the published
// view, whether the decision had been applied before, and the replay result
// (absent for a decision without a replay key).
struct TrustedUnifiedDecisionReceipt {
    std::int64_t sequence = 0;
    std::string receiptHash;
    TrustedUnifiedPublishedView view;
    bool replayed = false;
    std::optional<TrustedUnifiedReplayResult> replayResult;

    static constexpr auto unifiedFields() {
        using R = TrustedUnifiedDecisionReceipt;
        return std::tuple{
            unifiedField("sequence", &R::sequence),
            unifiedField("receiptHash", &R::receiptHash),
            unifiedField("view", &R::view),
            unifiedField("replayed", &R::replayed),
            unifiedField("replayResult", &R::replayResult),
        };
    }
    friend bool operator==(const TrustedUnifiedDecisionReceipt&, const TrustedUnifiedDecisionReceipt&) = default;
};

}  // namespace orvel::trusted_core_service
