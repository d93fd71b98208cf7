#include <gtest/gtest.h>

#include <set>

#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::platform::crypto {
namespace {

TEST(SeededRandomSource, SameSeedGivesSameStream) {
    SeededRandomSource a(42);
    SeededRandomSource b(42);
    for (std::size_t count : {0u, 1u, 31u, 32u, 33u, 100u}) {
        EXPECT_EQ(a.bytes(count), b.bytes(count)) << count;
    }
}

TEST(SeededRandomSource, DifferentSeedsDiffer) {
    EXPECT_NE(SeededRandomSource(1).bytes(32), SeededRandomSource(2).bytes(32));
    EXPECT_NE(SeededRandomSource(0).bytes(32), SeededRandomSource(std::uint64_t{1} << 63).bytes(32));
}

TEST(SeededRandomSource, StreamAdvancesBetweenCalls) {
    SeededRandomSource source(7);
    std::set<Bytes> seen;
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(seen.insert(source.bytes(32)).second) << "call " << i << " repeated an earlier block";
    }
}

TEST(SeededRandomSource, LongFillHasNoRepeatedBlocks) {
    SeededRandomSource source(9);
    Bytes stream = source.bytes(32 * 8 + 5);
    ASSERT_EQ(stream.size(), 32u * 8 + 5);
    std::set<Bytes> blocks;
    for (std::size_t i = 0; i + 32 <= stream.size(); i += 32) {
        EXPECT_TRUE(blocks.insert(Bytes(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + 32))).second);
    }
}

TEST(SystemRandomSource, FillsRequestedLength) {
    SystemRandomSource source;
    EXPECT_TRUE(source.bytes(0).empty());
    // Two 64-byte draws agreeing, or one being all zero, would mean the buffer
    // was never written.
    Bytes first = source.bytes(64);
    Bytes second = source.bytes(64);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
    EXPECT_NE(first, Bytes(64, 0));
    EXPECT_EQ(source.bytes(1 << 20).size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace orvel::platform::crypto
