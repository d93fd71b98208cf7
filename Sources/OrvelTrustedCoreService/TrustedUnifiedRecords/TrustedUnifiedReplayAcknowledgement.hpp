#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"

namespace orvel::trusted_core_service {

// Retires one stored answer: the key and the request digest it was stored under.
struct TrustedUnifiedReplayAcknowledgement {
    TrustedUnifiedReplayKey key;
    std::string digest;

    static constexpr auto unifiedFields() {
        using A = TrustedUnifiedReplayAcknowledgement;
        return std::tuple{
            unifiedField("key", &A::key),
            unifiedField("digest", &A::digest),
        };
    }
    friend bool operator==(const TrustedUnifiedReplayAcknowledgement&,
                           const TrustedUnifiedReplayAcknowledgement&) = default;
};

}  // namespace orvel::trusted_core_service
