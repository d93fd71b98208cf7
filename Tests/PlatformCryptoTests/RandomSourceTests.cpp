/*
 * Checks the random sources: the seeded one must repeat for a seed and differ between seeds, and
 * the system-backed ones must fill what is asked without handing out the same bytes twice. Repeats
 * within many draws are found by putting them in a set and checking that each insertion is new.
 * The buffered source is tested under both fork guards: in one thread, across threads sharing one
 * object, and across a fork, where the child sends its draw back through a pipe for the parent to
 * compare.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::platform::crypto {
namespace {

TEST(SeededRandomSource, SameSeedGivesSameStream) {
    SeededRandomSource a(42);
    SeededRandomSource b(42);
    // Both objects must draw the same lengths in the same order, since each draw moves the stream
    // on; the lengths include zero and both sides of 32.
    for (std::size_t count : {0u, 1u, 31u, 32u, 33u, 100u}) {
        EXPECT_EQ(a.bytes(count), b.bytes(count)) << count;
    }
}

TEST(SeededRandomSource, DifferentSeedsDiffer) {
    EXPECT_NE(SeededRandomSource(1).bytes(32), SeededRandomSource(2).bytes(32));
    // These seeds differ in the top bit alone, so a seed cut to 32 bits would give equal streams.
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
    // The stream is 261 bytes: the last full block starts at 224, and the 5-byte tail is left out
    // of the comparison.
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

using ForkGuard = BufferedSystemRandomSource::ForkGuard;

// Both guards: the kernel's wipe (where the kernel has it) and the process
// check it falls back to.
class BufferedSystemRandomSourceTest : public ::testing::TestWithParam<ForkGuard> {};

INSTANTIATE_TEST_SUITE_P(Guards, BufferedSystemRandomSourceTest,
                         ::testing::Values(ForkGuard::wipeOnFork, ForkGuard::processIdentifier),
                         [](const auto& info) {
                             return info.param == ForkGuard::wipeOnFork ? "wipeOnFork" : "processIdentifier";
                         });

TEST_P(BufferedSystemRandomSourceTest, HandsOutEachByteOnce) {
    BufferedSystemRandomSource source(GetParam());
    // Only this direction is certain: under wipeOnFork the answer depends on the kernel, so
    // nothing is asserted.
    if (GetParam() == ForkGuard::processIdentifier) {
        EXPECT_FALSE(source.wipesOnFork());
    }
    EXPECT_TRUE(source.bytes(0).empty());
    // Small draws across several refills of the page, and draws too large to
    // be buffered: no 16-byte draw ever repeats, none is all zero.
    std::set<Bytes> seen;
    for (int i = 0; i < 1000; ++i) {
        const Bytes draw = source.bytes(16);
        ASSERT_EQ(draw.size(), 16u);
        EXPECT_NE(draw, Bytes(16, 0));
        EXPECT_TRUE(seen.insert(draw).second) << "draw " << i << " repeated an earlier one";
    }
    EXPECT_EQ(source.bytes(5000).size(), 5000u);
    EXPECT_EQ(source.bytes(1023).size(), 1023u);
    EXPECT_EQ(source.bytes(1025).size(), 1025u);
}

TEST_P(BufferedSystemRandomSourceTest, ThreadsNeverShareADraw) {
    BufferedSystemRandomSource source(GetParam());
    constexpr int threads = 4;
    constexpr int draws = 500;
    // Sized before the threads start, so each thread appends to its own inner list without a lock;
    // only the source is shared.
    std::vector<std::vector<Bytes>> got(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int i = 0; i < draws; ++i) got[static_cast<std::size_t>(t)].push_back(source.bytes(16));
        });
    }
    for (auto& thread : running) thread.join();
    std::set<Bytes> seen;
    for (const auto& list : got) {
        for (const auto& draw : list) EXPECT_TRUE(seen.insert(draw).second);
    }
}

// The parent has bytes left in its page when it forks; the child's next draw
// must not be the parent's next draw.
TEST_P(BufferedSystemRandomSourceTest, ForkedChildNeverRepeatsTheParentsBytes) {
    BufferedSystemRandomSource source(GetParam());
    (void)source.bytes(16);  // the page is filled, most of it unread
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // No assertion runs in the child; it reports through the pipe and its exit status. _exit skips
    // the exit handlers and stdio buffers copied from the parent.
    if (child == 0) {
        ::close(pipeEnds[0]);
        const Bytes draw = source.bytes(64);
        const bool written = ::write(pipeEnds[1], draw.data(), draw.size()) == static_cast<ssize_t>(draw.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Bytes childDraw(64);
    std::size_t got = 0;
    // A read may return less than asked. End of file arrives only when all write ends are closed,
    // which is why the parent closes its own first.
    while (got < childDraw.size()) {
        const ssize_t n = ::read(pipeEnds[0], childDraw.data() + got, childDraw.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, childDraw.size());
    // The fork copied the unread bytes, so without a guard both 64-byte draws would start at the
    // same place and match.
    const Bytes parentDraw = source.bytes(64);
    EXPECT_NE(childDraw, parentDraw);
    EXPECT_NE(childDraw, Bytes(64, 0));
}

}  // namespace
}  // namespace orvel::platform::crypto
