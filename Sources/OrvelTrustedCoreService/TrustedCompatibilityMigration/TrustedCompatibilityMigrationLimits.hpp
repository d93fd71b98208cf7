#pragma once

#include <cstdint>

namespace orvel::trusted_core_service {

// The bounds a migration runs under, chosen by whoever runs it (no defaults).
struct TrustedCompatibilityMigrationLimits {
    // Ceilings for the aggregate bounds: 8 TiB of content, 256 MiB retained.
    static constexpr std::uint64_t maximumAggregateBytes = 8796093022208ULL;
    static constexpr std::uint64_t maximumAggregateRetainedBytes = 268435456ULL;

    std::int64_t maximumNodes;
    std::int64_t maximumDepth;
    std::int64_t maximumComponentBytes;
    std::int64_t maximumPathBytes;
    std::uint64_t maximumFileBytes;
    std::uint64_t maximumAggregateLogicalBytes;
    std::uint64_t maximumAggregateAllocatedBytes;
    std::uint64_t maximumAggregateRetainedPathBytes;
    std::uint64_t maximumAggregateRetainedMetadataBytes;
    std::int64_t maximumSidecarBytes;

    friend bool operator==(const TrustedCompatibilityMigrationLimits&,
                           const TrustedCompatibilityMigrationLimits&) = default;
};

}  // namespace orvel::trusted_core_service
