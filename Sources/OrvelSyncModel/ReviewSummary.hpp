#pragma once

#include <cstdint>
#include <string>

namespace orvel::sync_model {

// One review of a project's changes ("review.list", "review.submit").
struct ReviewSummary {
    std::string reviewId;
    std::string runId;         // empty when the worker gives none
    std::string title;         // the review identifier when the worker gives none
    std::string state = "open";
    bool gateSatisfied = false;
    bool operator==(const ReviewSummary&) const = default;
};

// One hit of a project-wide search ("omni.search").
struct OmniHit {
    std::string id;
    std::string title;    // the identifier when the worker gives none
    std::string summary;  // empty when the worker gives none
    bool verified = false;
    bool operator==(const OmniHit&) const = default;
};

// The project's secret broker ("broker.status").
struct BrokerStatus {
    bool brokered = false;
    std::int64_t tripwireHits = 0;
    std::string detail;
    bool operator==(const BrokerStatus&) const = default;
};

}  // namespace orvel::sync_model
