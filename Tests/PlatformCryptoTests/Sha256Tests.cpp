/*
 * Checks SHA-256 against published digests through one-shot calls, incremental updates, a list of
 * parts, copies and moves. An incremental hasher takes any number of updates and is then finalized
 * once; after that, further use must throw. The table of messages and digests drives the
 * parameterized tests and is reused by the tests for empty input, for threads and for hashing
 * after a very large input.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Crypto/Sha256.hpp"
#include "PlatformCryptoTests/TestBytes.hpp"

namespace orvel::platform::crypto {
namespace {

// The message is raw text held in a std::string, so that one entry can be a million characters
// long, while the digest is lowercase hex.
struct DigestCase {
    const char* name;
    std::string message;
    const char* digest;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

// FIPS 180-2 appendix B and the empty message.
const DigestCase kDigestCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"twoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"millionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class Sha256Vectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Vectors, OneShotMatchesPublishedDigest) {
    const DigestCase& c = GetParam();
    EXPECT_EQ(Sha256::hex(c.message), c.digest);
    EXPECT_EQ(testing::toHex(Sha256::hash(c.message).view()), c.digest);
}

TEST_P(Sha256Vectors, IncrementalMatchesAtEverySplitPoint) {
    const DigestCase& c = GetParam();
    // Every split for the short messages; a handful around block edges for the long one.
    std::vector<std::size_t> splits;
    if (c.message.size() <= 64) {
        // The bound is inclusive so that an empty second part is tried too: 3 characters give 4
        // splits, and the empty message gives one.
        for (std::size_t i = 0; i <= c.message.size(); ++i) splits.push_back(i);
    } else {
        // A block is 64 bytes and padding needs at least 9, so 55 is the longest tail that still
        // fits one block with its padding; 63, 64 and 65 surround the block edge.
        splits = {0, 1, 55, 56, 63, 64, 65, 500000, c.message.size() - 1, c.message.size()};
    }
    std::string_view all = c.message;
    for (std::size_t split : splits) {
        Sha256 hasher;
        hasher.update(all.substr(0, split)).update(all.substr(split));
        EXPECT_EQ(hasher.finalize().hex(), c.digest) << "split at " << split;
        EXPECT_EQ(Sha256::hashParts({bytesOf(all.substr(0, split)), bytesOf(all.substr(split))}).hex(), c.digest)
            << "split at " << split;
        // A copy taken at the split goes on from there; the original is
        // untouched by it and goes on the same way.
        Sha256 original;
        original.update(all.substr(0, split));
        // From here the two hashers are fed separately; shared state would mix the tail in twice
        // and spoil the second digest.
        Sha256 copied = original.copy();
        copied.update(all.substr(split));
        EXPECT_EQ(copied.finalize().hex(), c.digest) << "copy at " << split;
        original.update(all.substr(split));
        EXPECT_EQ(original.finalize().hex(), c.digest) << "original after copy at " << split;
    }
    EXPECT_EQ(Sha256::hashParts({ByteView{}, bytesOf(all), ByteView{}}).hex(), c.digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Vectors, ::testing::ValuesIn(kDigestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256, ByteAtATimeMatchesOneShot) {
    const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 hasher;
    // The view covers the loop variable, so update must take in the character before it returns.
    for (char c : message) hasher.update(std::string_view(&c, 1));
    EXPECT_EQ(hasher.finalize(), Sha256::hash(message));
}

TEST(Sha256, MovedHasherContinuesTheSameState) {
    Sha256 first;
    first.update("ab");
    // The state after "ab" moves over, so adding "c" must give the digest of "abc". The moved-from
    // hasher is not touched again.
    Sha256 second = std::move(first);
    second.update("c");
    EXPECT_EQ(second.finalize().hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, AnEmptyViewOrNoPartsIsTheEmptyMessage) {
    EXPECT_EQ(Sha256::hashParts({}).hex(), kDigestCases[0].digest);
    EXPECT_EQ(Sha256::hash(ByteView{}).hex(), kDigestCases[0].digest);
}

TEST(Sha256, ThreadsHashingAtOnceEachGetTheirOwnDigests) {
    constexpr int threads = 8;
    constexpr int rounds = 500;
    std::atomic<int> wrong{0};
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Holds every worker until all eight have arrived, so that the hashing overlaps.
            start.arrive_and_wait();
            for (int round = 0; round < rounds; ++round) {
                // Each thread walks the vectors from a different place, so
                // that neighbours hash different messages at the same moment.
                const DigestCase& c = kDigestCases[static_cast<std::size_t>(t + round) % 3];
                const std::string_view m = c.message;
                Sha256 hasher;
                hasher.update(m.substr(0, m.size() / 2));
                if (Sha256::hex(m) != c.digest) ++wrong;
                if (Sha256::hash(bytesOf(m)).hex() != c.digest) ++wrong;
                // substr throws when its start is past the end, so the start is capped at 0 for
                // the empty message.
                if (Sha256::hashParts({bytesOf(m.substr(0, 1)), bytesOf(m.substr(std::min<std::size_t>(1, m.size())))})
                        .hex() != c.digest) {
                    ++wrong;
                }
                if (hasher.update(m.substr(m.size() / 2)).finalize().hex() != c.digest) ++wrong;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Sha256, InputsLargerThanOneLibcryptoCallKeepTheirDigest) {
    // 1 GiB and one byte of zeros, more than libcrypto is handed in one call;
    // untouched anonymous pages read as zeros without taking memory.
    const std::size_t size = (std::size_t{1} << 30) + 1;
    void* region = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED rather than null, and the test has to stop before the
    // view is read.
    ASSERT_NE(region, MAP_FAILED);
    const ByteView zeros(static_cast<const std::uint8_t*>(region), size);
    // From an independent implementation (Python's hashlib, sha256sum).
    const char* expected = "6d9bfe50425f2dfe4e2ac07efee1f0bc9d567348ad4aed62704ffe6f5884e9a8";
    EXPECT_EQ(Sha256::hash(zeros).hex(), expected);
    EXPECT_EQ(Sha256().update(zeros).finalize().hex(), expected);
    ::munmap(region, size);
    // The same thread's next hashes start afresh.
    for (const DigestCase& c : kDigestCases) EXPECT_EQ(Sha256::hex(c.message), c.digest) << c.name;
}

TEST(Sha256, UseAfterFinalizeIsRefused) {
    Sha256 hasher;
    hasher.update("abc");
    (void)hasher.finalize();
    // Each refused call must also leave the hasher finalized, as the next one is expected to throw
    // as well.
    EXPECT_THROW(hasher.finalize(), std::logic_error);
    EXPECT_THROW(hasher.update("more"), std::logic_error);
    EXPECT_THROW(static_cast<void>(hasher.copy()), std::logic_error);
}

}  // namespace
}  // namespace orvel::platform::crypto
