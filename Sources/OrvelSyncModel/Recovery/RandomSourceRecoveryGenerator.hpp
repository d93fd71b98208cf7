#pragma once

#include <cstdint>

#include "OrvelSyncModel/Recovery/RecoveryRandomGenerator.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::sync_model {

// Draws from a random byte source: two bytes (little-endian) for a 16-bit
// value, and rejection sampling over 64-bit values for a range, so that
// every value of the range is equally likely. The source must outlive the
// generator.
class RandomSourceRecoveryGenerator final : public RecoveryRandomGenerator {
public:
    explicit RandomSourceRecoveryGenerator(platform::crypto::RandomSource& source) : source_(source) {}

    std::uint16_t nextUInt16() override;
    // Throws std::invalid_argument when `lowest` is above `highest`.
    std::int64_t nextInRange(std::int64_t lowest, std::int64_t highest) override;

    // A 64-bit value from the source's next eight bytes, little-endian.
    static std::uint64_t nextUInt64(platform::crypto::RandomSource& source);

private:
    platform::crypto::RandomSource& source_;
};

}  // namespace orvel::sync_model
