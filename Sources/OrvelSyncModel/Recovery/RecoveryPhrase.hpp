#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Recovery/RecoveryRandomGenerator.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::sync_model {

// Generated recovery phrases: ten words drawn uniformly from a fixed list of
// 312 words, the first capitalised, joined with single spaces. A phrase is a
// secret: it is never logged.
struct RecoveryPhrase {
    RecoveryPhrase() = delete;

    static constexpr std::int64_t wordCount = 10;
    static constexpr std::size_t wordlistSize = 312;
    // 10 × log2(312).
    static constexpr double entropyBits = 82.85402218862248;
    // 210 × 312: 16-bit draws at or above it are discarded, so that every
    // word is equally likely.
    static constexpr std::uint32_t drawLimit = 65520;

    // The word list: lower-case ASCII words of 4 to 8 letters, all distinct,
    // in alphabetical order except that "zesty" stands last, after "zoom".
    static const std::array<std::string_view, wordlistSize>& wordlist();

    // A new phrase from `source`: for each word, the low 16 bits of a fresh
    // 64-bit value (eight bytes, little-endian), redrawn while at or above
    // `drawLimit`, then taken modulo 312. Production passes the system's
    // secure random source.
    static std::string generate(platform::crypto::RandomSource& source);
    // A new phrase by the same rules from the generator's 16-bit draws. A
    // generator that only yields values at or above `drawLimit` never
    // finishes a phrase.
    static std::string generate(RecoveryRandomGenerator& generator);
};

}  // namespace orvel::sync_model
