/*
 * Checks the word list, the phrase generator and the random generator beneath it. Scripted sources
 * fix the exact draws, so the tests can tell which values are discarded and which word each
 * accepted one selects; seeded sources then check general properties over many phrases. The
 * scripted doubles throw when their values run out, and remaining() shows whether any were left,
 * so together they prove the exact number of draws used.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Recovery/RandomSourceRecoveryGenerator.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPhrase.hpp"
#include "OrvelSyncModelTests/Recovery/ScriptedRecoveryRandom.hpp"

namespace orvel::sync_model::recovery_phrase_tests {
namespace {

using recovery_testing::ScriptedRecoveryByteSource;
using recovery_testing::ScriptedRecoveryRandom;

TEST(RecoveryPhrase, WordlistHas312DistinctWordsInItsOrder) {
    const auto& list = RecoveryPhrase::wordlist();
    ASSERT_EQ(list.size(), 312u);
    // A set drops duplicates, so a full count of 312 proves that no word occurs twice.
    EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), 312u);
    EXPECT_EQ(list[0], "able");
    EXPECT_EQ(list[1], "acid");
    EXPECT_EQ(list[9], "album");
    EXPECT_EQ(list[310], "zoom");
    EXPECT_EQ(list[311], "zesty");
    for (const auto word : list) {
        EXPECT_GE(word.size(), 4u) << word;
        EXPECT_LE(word.size(), 8u) << word;
        EXPECT_TRUE(std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << word;
    }
    // Alphabetical except that "zesty" stands last.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end() - 1));
    // "zesty" sorts before "zoom", so the list as a whole is not sorted and a binary search over
    // all of it could miss words.
    EXPECT_LT(list[311], list[310]);
}

TEST(RecoveryPhrase, Constants) {
    EXPECT_EQ(RecoveryPhrase::wordCount, 10);
    EXPECT_EQ(RecoveryPhrase::entropyBits, 82.85402218862248);
    EXPECT_DOUBLE_EQ(RecoveryPhrase::entropyBits, 10 * std::log2(312.0));
    // 210 * 312 = 65520 is the largest multiple of 312 that 16 bits can hold. Taking the remaining
    // 16 values as well would make the first 16 words slightly likelier than the others.
    EXPECT_EQ(RecoveryPhrase::drawLimit, 210u * 312u);
}

TEST(RecoveryPhrase, DrawsZeroToNineGiveTheFirstTenWords) {
    ScriptedRecoveryRandom draws({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(RecoveryPhrase::generate(draws), "Able acid acorn actor adapt agent agree aisle alarm album");
    EXPECT_EQ(draws.remaining(), 0u);
}

TEST(RecoveryPhrase, DrawsFrom65520AreDiscardedAnd65519IsZesty) {
    std::vector<std::uint16_t> script;
    // The counter is wider than 16 bits because a uint16_t would wrap from 65535 to 0 and the loop
    // would never end.
    for (std::uint32_t v = 65520; v <= 65535; ++v) script.push_back(static_cast<std::uint16_t>(v));
    // The highest accepted value: 65519 = 209 * 312 + 311, which selects index 311.
    script.push_back(65519);                      // zesty, capitalised
    script.push_back(312);                        // wraps to able
    script.push_back(623);                        // 623 mod 312 = 311: zesty
    script.push_back(65535);                      // discarded
    for (int k = 0; k < 7; ++k) script.push_back(310);  // zoom
    ScriptedRecoveryRandom draws(script);
    EXPECT_EQ(RecoveryPhrase::generate(draws), "Zesty able zesty zoom zoom zoom zoom zoom zoom zoom");
    EXPECT_EQ(draws.remaining(), 0u);
    // 27 draws give ten words: 16 are discarded at the start and one more in the middle, so a
    // rejected draw costs a draw but never a word.
    EXPECT_EQ(draws.drawCount, script.size());
}

TEST(RecoveryPhrase, RandomSourceGivesTheLowSixteenBitsOfEach64BitValue) {
    // The high bits differ from row to row and must not affect the result. Twelve values go in,
    // two are discarded and ten words come out; the byte source also throws unless exactly eight
    // bytes are requested at a time.
    ScriptedRecoveryByteSource source({
        0xFFFF'FFFF'FFFF'0000ull,  // able
        0x0000'0000'0000'FFF0ull,  // 65520: discarded
        0x1234'5678'9ABC'FFFFull,  // 65535: discarded
        0xFFFF'FFFF'FFFF'FFEFull,  // 65519: zesty
        0x0000'0001'0000'0001ull,  // acid
        0x8000'0000'0000'0138ull,  // 312: able
        2, 3, 4, 5, 6, 7,
    });
    EXPECT_EQ(RecoveryPhrase::generate(source), "Able zesty acid able acorn actor adapt agent agree aisle");
    EXPECT_EQ(source.remaining(), 0u);
}

TEST(RecoveryPhrase, GeneratedPhrasesAreTenListedWordsInCanonicalForm) {
    const auto& list = RecoveryPhrase::wordlist();
    const std::set<std::string_view> listed(list.begin(), list.end());
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        platform::crypto::SeededRandomSource source(seed);
        RandomSourceRecoveryGenerator generator(source);
        // Both overloads read from the same source one after the other, so the second phrase
        // continues the random stream and does not repeat the first.
        for (const std::string& phrase : {RecoveryPhrase::generate(source), RecoveryPhrase::generate(generator)}) {
            SCOPED_TRACE(seed);
            const auto words = RecoveryPassphrase::words(phrase);
            ASSERT_EQ(words.size(), 10u);
            std::string joined;
            for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
            EXPECT_EQ(joined, phrase);  // single spaces, nothing before or after
            // Fatal on purpose, since the conversion to lower case below subtracts 'A' and is
            // right only for an ASCII capital.
            ASSERT_TRUE(phrase[0] >= 'A' && phrase[0] <= 'Z');
            EXPECT_EQ(std::count_if(phrase.begin(), phrase.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), 1);
            std::string first = words[0];
            first[0] = static_cast<char>(first[0] - 'A' + 'a');
            EXPECT_TRUE(listed.count(first));
            for (std::size_t k = 1; k < words.size(); ++k) EXPECT_TRUE(listed.count(words[k])) << words[k];
            // A generated phrase must already be in canonical form, so normalising it when it is
            // typed back changes nothing.
            EXPECT_EQ(RecoveryPassphrase::canonical(phrase), phrase);
        }
    }
}

TEST(RandomSourceRecoveryGenerator, RangeDrawsRejectTheBiasedLowValues) {
    // 2^64 mod 3 = 1, so the value 0 is redrawn; 4 mod 3 = 1.
    ScriptedRecoveryByteSource source({0, 4, 0xFFFF'FFFF'FFFF'FFFFull});
    RandomSourceRecoveryGenerator generator(source);
    // The accepted remainder is added to the lower bound: 4 mod 3 = 1, and 1 + 1 = 2. Two of the
    // three values are used up.
    EXPECT_EQ(generator.nextInRange(1, 3), 2);
    EXPECT_EQ(source.remaining(), 1u);
    // The whole signed range takes the value as it is.
    using Limits = std::numeric_limits<std::int64_t>;
    // This range has 2^64 values, a count that does not fit in 64 bits, so no remainder can be
    // taken. The value is an offset from the minimum: min + (2^64 - 1) = max, where a plain cast
    // would give -1.
    EXPECT_EQ(generator.nextInRange(Limits::min(), Limits::max()), Limits::max());
    // The source is empty by now, so the bounds must be checked before drawing; otherwise the
    // source's own logic_error would come out instead.
    EXPECT_THROW((void)generator.nextInRange(2, 1), std::invalid_argument);
}

TEST(RandomSourceRecoveryGenerator, SixteenBitDrawsCoverTheWholeRange) {
    platform::crypto::SeededRandomSource source(7);
    RandomSourceRecoveryGenerator generator(source);
    // Each starts at the opposite extreme, so the first draw replaces both unless it is itself an
    // extreme.
    std::uint16_t lowest = 65535;
    std::uint16_t highest = 0;
    for (int k = 0; k < 20000; ++k) {
        const auto value = generator.nextUInt16();
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    // About 20000 * 64 / 65536, or 20 draws, are expected in each outer band, and the fixed seed
    // makes the run repeatable.
    EXPECT_LT(lowest, 64);
    EXPECT_GT(highest, 65535 - 64);
}

}  // namespace
}  // namespace orvel::sync_model::recovery_phrase_tests
