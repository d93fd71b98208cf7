#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// The count, digest and lowered count of a snapshot's timestamp-fidelity list.
struct TrustedCompatibilityTimestampFidelitySummary {
    // The digest of an empty fidelity set as the producer of an inventory
    // writes it: SHA-256 of "quillbank-timestamp-fidelity-v1", one zero byte,
    // "empty". It is not what a snapshot without records computes (that is the
    // digest of the text "[]"): whoever holds an inventory against a snapshot
    // compares with the computed summary.
    static const std::string& emptyDigest();

    std::int64_t count = 0;
    std::string digest;
    std::int64_t createdLoweredCount = 0;

    static constexpr auto compatibilityFields() {
        using S = TrustedCompatibilityTimestampFidelitySummary;
        return std::tuple{compatibilityField("count", &S::count), compatibilityField("digest", &S::digest),
                          compatibilityField("createdLoweredCount", &S::createdLoweredCount)};
    }

    friend bool operator==(const TrustedCompatibilityTimestampFidelitySummary& a,
                           const TrustedCompatibilityTimestampFidelitySummary& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
