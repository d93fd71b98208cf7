#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// An external authority receipt used up by a decision, with the result
// handed back for it. The recovered state keeps consumed receipts by
// `receiptID` and the highest epoch consumed per repository.
struct TrustedUnifiedAuthorityReceiptConsumption {
    std::string receiptID;
    std::string repositoryID;
    std::string operation;
    std::int64_t authorityEpoch = 0;
    std::string receiptDigest;
    Bytes resultPayload;
    std::string resultDigest;  // SHA-256 of `resultPayload`
    bool destructive = false;

    static constexpr auto unifiedFields() {
        using C = TrustedUnifiedAuthorityReceiptConsumption;
        return std::tuple{
            unifiedField("receiptID", &C::receiptID),
            unifiedField("repositoryID", &C::repositoryID),
            unifiedField("operation", &C::operation),
            unifiedField("authorityEpoch", &C::authorityEpoch),
            unifiedField("receiptDigest", &C::receiptDigest),
            unifiedField("resultPayload", &C::resultPayload),
            unifiedField("resultDigest", &C::resultDigest),
            unifiedField("destructive", &C::destructive),
        };
    }
    friend bool operator==(const TrustedUnifiedAuthorityReceiptConsumption&,
                           const TrustedUnifiedAuthorityReceiptConsumption&) = default;
};

}  // namespace orvel::trusted_core_service
