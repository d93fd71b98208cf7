/*
 * Turns bytes from a random source into unbiased integers. The range draw takes whole 64-bit
 * values, redraws those that would skew the result, then reduces and shifts the rest.
 */
#include "OrvelSyncModel/Recovery/RandomSourceRecoveryGenerator.hpp"

#include <array>
#include <stdexcept>

namespace orvel::sync_model {

std::uint64_t RandomSourceRecoveryGenerator::nextUInt64(platform::crypto::RandomSource& source) {
    std::array<std::uint8_t, 8> bytes{};
    source.fill(bytes);
    std::uint64_t value = 0;
    for (std::size_t k = bytes.size(); k-- > 0;) value = (value << 8) | bytes[k];
    return value;
}

std::uint16_t RandomSourceRecoveryGenerator::nextUInt16() {
    std::array<std::uint8_t, 2> bytes{};
    source_.fill(bytes);
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::int64_t RandomSourceRecoveryGenerator::nextInRange(std::int64_t lowest, std::int64_t highest) {
    if (lowest > highest) throw std::invalid_argument("an empty range has no random value");
    // Width of the range less one, in unsigned arithmetic (wraps correctly
    // for the full signed range).
    const std::uint64_t span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
    std::uint64_t offset = 0;
    // Here span + 1 would wrap to 0 and the remainder below would divide by zero; any 64-bit value
    // already fits.
    if (span == UINT64_MAX) {
        offset = nextUInt64(source_);
    } else {
        const std::uint64_t count = span + 1;
        // Values below `threshold` would make the low residues more likely.
        const std::uint64_t threshold = (std::uint64_t{0} - count) % count;
        // For 1 to 6, count is 6 and threshold is 4: values 0 to 3 are redrawn, leaving a multiple
        // of 6 values.
        std::uint64_t value = 0;
        do {
            value = nextUInt64(source_);
        } while (value < threshold);
        offset = value % count;
    }
    // Added unsigned so that it cannot overflow: lowest -3 with offset 5 gives 2.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + offset);
}

}  // namespace orvel::sync_model
