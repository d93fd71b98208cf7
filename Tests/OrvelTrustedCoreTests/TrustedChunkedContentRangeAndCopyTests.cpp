/*
 * Checks chunked content storage on a real temporary directory: bytes are stored in chunks of one
 * MiB listed by a manifest, read back by range, and turned into new objects by copy-on-write with
 * truncation, zero extension or a patch. The tests compare results with a plain buffer in memory
 * and use chunk digests to see which chunks were shared. Several authority objects are opened over
 * the same two directories and see each other's content through the files. The last suite ends a
 * child process in the middle of a derivation and then repeats the work in the parent.
 */
#include <gtest/gtest.h>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core {
namespace {

using test_support::TempTree;
using testing::outcomeOf;
namespace fs = std::filesystem;
using Authority = TrustedChunkedContentAuthority;
// Offsets in these tests sit around multiples of this value because chunk boundaries fall there:
// an object three times this long has three chunk digests.
constexpr std::int64_t kRangeCopyMiB = 1048576;

// The pattern repeats every 256 bytes, because 31 is odd and the sum is cut to 8 bits, so whole
// MiB chunks of one buffer hold the same bytes. With seed 1 it begins 1, 32, 63.
Bytes rangeCopyPatterned(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
    }
    return bytes;
}

class RangeAndCopyTest : public ::testing::Test {
protected:
    RangeAndCopyTest() {
        // The mode that create_directory gives depends on the umask, so the chmod after it sets
        // owner-only access exactly.
        fs::create_directory(tree / "store");
        ::chmod((tree / "store").c_str(), 0700);
    }
    // Every call opens the same two directories with a limit of 512 MiB per object, so a second
    // authority reads what the first one stored. The empty fourth argument is the failpoint hook
    // that the crash suite fills in.
    Authority authority(Authority::BufferObserver observer = {}) const {
        return Authority(tree / "store" / "content-chunks-v2", tree / "store" / "content-manifests-v2", 536870912, {},
                         std::move(observer));
    }
    // Store something first: the directory iterator throws when the chunk directory does not
    // exist. Subdirectories are walked but not counted.
    std::size_t chunkFiles() const {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(tree / "store" / "content-chunks-v2")) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }
    TempTree tree;
};

TEST_F(RangeAndCopyTest, RangesAreClippedAndSpanChunks) {
    const auto store = authority();
    const Bytes bytes = rangeCopyPatterned(2 * kRangeCopyMiB + 10);
    const auto reference = store.storeBytes(bytes);
    struct Case {
        std::int64_t offset;
        std::int64_t length;
    };
    // The last case starts one byte before a boundary and runs to 2 MiB + 1, so it takes one byte,
    // a whole chunk and one byte more. The length of zero must give no bytes, not an error.
    for (const Case& c : {Case{0, 10}, Case{kRangeCopyMiB - 5, 10}, Case{2 * kRangeCopyMiB, 100}, Case{2 * kRangeCopyMiB + 10, 5},
                          Case{3 * kRangeCopyMiB, 1}, Case{7, 0}, Case{kRangeCopyMiB - 1, kRangeCopyMiB + 2}}) {
        const auto end = std::min<std::int64_t>(c.offset + c.length, static_cast<std::int64_t>(bytes.size()));
        // Offset 2 MiB with length 100 is clipped to the 10 bytes that are left. A start at or
        // past the end is handled apart, because begin() plus such an offset may lie beyond end().
        const Bytes expected = c.offset >= static_cast<std::int64_t>(bytes.size())
                                   ? Bytes{}
                                   : Bytes(bytes.begin() + c.offset, bytes.begin() + end);
        EXPECT_EQ(store.readRange(reference, c.offset, c.length), expected) << c.offset << "+" << c.length;
    }
    // A negative offset is an error, while an offset that is too large only gives an empty result.
    EXPECT_EQ(outcomeOf([&] { store.readRange(reference, -1, 1); }), "invalidInput(\"content read range\")");
    std::vector<std::string> labels;
    const auto observed = authority([&](const std::string& label, std::int64_t) { labels.push_back(label); });
    observed.readRange(reference, 3 * kRangeCopyMiB, 10);
    EXPECT_TRUE(labels.empty()) << "past the end: no chunk read";
    observed.readRange(reference, kRangeCopyMiB - 1, 2);
    // Two bytes from MiB - 1 are the last byte of chunk 0 and the first of chunk 1, so one result
    // is reported, followed by two verified chunks.
    EXPECT_EQ(labels, (std::vector<std::string>{"range-result", "verified-chunk", "verified-chunk"}));
}

TEST_F(RangeAndCopyTest, SameLengthWithoutPatchIsTheBaseItself) {
    const auto store = authority();
    const auto base = store.storeBytes(rangeCopyPatterned(kRangeCopyMiB + 3));
    const std::size_t before = chunkFiles();
    // No offset, no reader and an unchanged length leave nothing to derive, so the same reference
    // comes back and the file count stays as it was.
    EXPECT_EQ(store.copyOnWrite(base, kRangeCopyMiB + 3, std::nullopt, 0, {}), base);
    EXPECT_EQ(chunkFiles(), before);
}

TEST_F(RangeAndCopyTest, TruncationAndExtension) {
    const auto store = authority();
    const Bytes bytes = rangeCopyPatterned(2 * kRangeCopyMiB + 50);
    const auto base = store.storeBytes(bytes);
    // The cut keeps chunk 0 whole and leaves 7 bytes of chunk 1. Reading 3 MiB from it also proves
    // the new length, since clipping must stop at MiB + 7.
    const auto cut = store.copyOnWrite(base, kRangeCopyMiB + 7, std::nullopt, 0, {});
    EXPECT_EQ(store.readRange(cut, 0, 3 * kRangeCopyMiB), Bytes(bytes.begin(), bytes.begin() + kRangeCopyMiB + 7));
    const auto baseManifest = store.readAndValidateManifest(base);
    EXPECT_EQ(store.readAndValidateManifest(cut).chunkDigests[0], baseManifest.chunkDigests[0]) << "shared";
    const auto empty = store.copyOnWrite(base, 0, std::nullopt, 0, {});
    EXPECT_EQ(empty.logicalLength, 0);
    EXPECT_EQ(store.readAndValidateManifest(empty).chunkDigests.size(), 0u);

    const auto one = store.storeBytes(Bytes{42});
    // The single byte 42 is followed by zeros up to 3 MiB: chunk 0 holds 42 and zeros, chunks 1
    // and 2 hold zeros alone and so have equal digests.
    const auto grown = store.copyOnWrite(one, 3 * kRangeCopyMiB, std::nullopt, 0, {});
    const auto manifest = store.readAndValidateManifest(grown);
    ASSERT_EQ(manifest.chunkDigests.size(), 3u);
    EXPECT_EQ(manifest.chunkDigests[1], manifest.chunkDigests[2]) << "two zero chunks share one file";
    Bytes expected(3 * kRangeCopyMiB, 0);
    expected[0] = 42;
    EXPECT_EQ(store.readRange(grown, 0, 3 * kRangeCopyMiB), expected);
    EXPECT_EQ(outcomeOf([&] { store.verifyComplete(grown); }), "ok");
}

TEST_F(RangeAndCopyTest, PatchesRebuildOnlyTheChunksTheyTouch) {
    const auto store = authority();
    Bytes bytes = rangeCopyPatterned(4 * kRangeCopyMiB);
    const auto base = store.storeBytes(bytes);
    const auto baseDigests = store.readAndValidateManifest(base).chunkDigests;
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        // One flag for each of the four base chunks: true where the digest must change.
        std::vector<bool> rebuilt;
    };
    const std::vector<Case> cases = {
        {kRangeCopyMiB - 4, 4, {true, false, false, false}},     // ends exactly on a boundary
        {kRangeCopyMiB - 4, 2 * kRangeCopyMiB + 4, {true, true, true, false}},  // spans three chunks
        {3 * kRangeCopyMiB, 0, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        // With seed 200 the patch begins with 200 where the base holds 133 at MiB - 4. That gap of
        // 67 stays the same along the patch, so a touched chunk cannot end up with its old
        // content.
        const Bytes patch = rangeCopyPatterned(static_cast<std::size_t>(c.length), 200);
        std::vector<std::pair<std::int64_t, std::int64_t>> asked;
        const auto derived = store.copyOnWrite(base, 4 * kRangeCopyMiB, c.offset, c.length, [&](std::int64_t at,
                                                                                     std::int64_t count) {
            asked.emplace_back(at, count);
            EXPECT_LE(count, Authority::streamPiece);
            // The empty answer at the patch's end tells the store that the stream is over. Earlier
            // requests must stay inside the patch, because the slice below is not clipped.
            if (at >= c.length) {
                return Bytes{};
            }
            return Bytes(patch.begin() + at, patch.begin() + at + count);
        });
        const auto digests = store.readAndValidateManifest(derived).chunkDigests;
        for (std::size_t i = 0; i < 4; ++i) {
            // For offset MiB - 4 and length 2 MiB + 4 the patch stops exactly at 3 MiB, so chunks
            // 0 to 2 change and chunk 3 keeps its digest.
            EXPECT_EQ(digests[i] != baseDigests[i], c.rebuilt[i]) << c.offset << " chunk " << i;
        }
        Bytes expected = bytes;
        std::copy(patch.begin(), patch.end(), expected.begin() + c.offset);
        EXPECT_EQ(store.readRange(derived, 0, 4 * kRangeCopyMiB), expected);
        // The last request is for one byte just past the declared length, even when that length is
        // zero. This is how a reader with too much data is found.
        EXPECT_EQ(asked.back(), std::make_pair(c.length, std::int64_t{1}));
        EXPECT_EQ(outcomeOf([&] { store.verifyComplete(derived); }), "ok");
    }
}

TEST_F(RangeAndCopyTest, PatchArgumentAndStreamRules) {
    const auto store = authority();
    const auto base = store.storeBytes(rangeCopyPatterned(100));
    // Ignores the position and fills every request, so it also answers the one-byte request past
    // the end; that makes the readerOverflows case fail.
    const auto reader = [](std::int64_t, std::int64_t count) { return Bytes(static_cast<std::size_t>(count), 1); };
    struct Case {
        const char* label;
        std::int64_t target;
        std::optional<std::int64_t> offset;
        std::int64_t length;
        Authority::ReadCallback read;
        std::string expected;
    };
    // Each case breaks one rule on a base of 100 bytes. In patchPastTarget 98 + 5 is 103, beyond
    // the target of 100; emptyPiece stops before its 5 bytes have come, and tooMuch returns one
    // byte more than was asked for.
    const std::vector<Case> cases = {
        {"negativeTarget", -1, std::nullopt, 0, {}, "limitExceeded(\"object bytes\")"},
        {"hugeTarget", 536870913, std::nullopt, 0, {}, "limitExceeded(\"object bytes\")"},
        {"negativeLength", 100, 0, -1, reader, "invalidInput(\"content patch length\")"},
        {"lengthWithoutOffset", 100, std::nullopt, 5, {}, "invalidInput(\"content patch\")"},
        {"readerWithoutOffset", 100, std::nullopt, 0, reader, "invalidInput(\"content patch\")"},
        {"offsetWithoutReader", 100, 0, 5, {}, "invalidInput(\"content patch range\")"},
        {"patchPastTarget", 100, 98, 5, reader, "invalidInput(\"content patch range\")"},
        {"readerOverflows", 100, 0, 5, reader, "corruptStore(\"content patch overflow\")"},
        {"emptyPiece", 100, 0, 5, [](std::int64_t, std::int64_t) { return Bytes{}; },
         "corruptStore(\"content patch stream\")"},
        {"tooMuch", 100, 0, 5,
         [](std::int64_t, std::int64_t count) { return Bytes(static_cast<std::size_t>(count) + 1, 1); },
         "corruptStore(\"content patch stream\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { store.copyOnWrite(base, c.target, c.offset, c.length, c.read); }), c.expected)
            << c.label;
    }
}

}  // namespace
}  // namespace orvel::trusted_core

namespace orvel::trusted_core {
namespace {

// A derivation that crashes after publishing some of its chunks leaves its
// base intact and no manifest; doing it again gives the complete object.
class CopyOnWriteCrashTest : public RangeAndCopyTest,
                             public ::testing::WithParamInterface<std::pair<TrustedViewStoreFailpoint, int>> {};

TEST_P(CopyOnWriteCrashTest, BaseStaysIntactAndTheDerivationCompletesAfterwards) {
    const auto [point, occurrence] = GetParam();
    const Bytes bytes = rangeCopyPatterned(3 * kRangeCopyMiB);
    const auto base = authority().storeBytes(bytes);
    // Placed at MiB - 5, the patch ends at 2 MiB + 5 and so touches chunks 0, 1 and 2. The target
    // of 4 MiB adds a fourth chunk of zeros behind the base.
    const Bytes patch = rangeCopyPatterned(kRangeCopyMiB + 10, 77);
    const auto readPatch = [&](std::int64_t at, std::int64_t count) {
        if (at >= static_cast<std::int64_t>(patch.size())) {
            return Bytes{};
        }
        return Bytes(patch.begin() + at, patch.begin() + at + count);
    };
    const int status = test_support::runInCrashingChild([&] {
        int seen = 0;
        Authority(tree / "store" / "content-chunks-v2", tree / "store" / "content-manifests-v2", 536870912,
                  [&](TrustedViewStoreFailpoint p) {
                      // The count goes up only for the chosen failpoint. _exit runs no
                      // destructors, so the files stay as they were at that moment.
                      if (p == point && ++seen == occurrence) {
                          ::_exit(test_support::kCrashedStatus);
                      }
                  })
            .copyOnWrite(base, 4 * kRangeCopyMiB, kRangeCopyMiB - 5, static_cast<std::int64_t>(patch.size()), readPatch);
    });
    // This status also proves that the failpoint was reached the required number of times;
    // otherwise the child would have finished the derivation.
    ASSERT_EQ(status, test_support::kCrashedStatus);
    const auto store = authority();
    EXPECT_EQ(outcomeOf([&] { store.verifyComplete(base); }), "ok");
    EXPECT_EQ(store.readRange(base, 0, 3 * kRangeCopyMiB), bytes);
    const auto derived = store.copyOnWrite(base, 4 * kRangeCopyMiB, kRangeCopyMiB - 5, static_cast<std::int64_t>(patch.size()), readPatch);
    Bytes expected = bytes;
    expected.resize(4 * kRangeCopyMiB, 0);
    std::copy(patch.begin(), patch.end(), expected.begin() + kRangeCopyMiB - 5);
    EXPECT_EQ(store.readRange(derived, 0, 4 * kRangeCopyMiB), expected);
    // Deriving once more from the same inputs must give an equal reference.
    EXPECT_EQ(store.copyOnWrite(base, 4 * kRangeCopyMiB, kRangeCopyMiB - 5, static_cast<std::int64_t>(patch.size()), readPatch), derived);
}

// Each pair names a failpoint and the hit that ends the child; with 3, two earlier hits of the
// same failpoint pass first.
INSTANTIATE_TEST_SUITE_P(Points, CopyOnWriteCrashTest,
                         ::testing::Values(std::make_pair(TrustedViewStoreFailpoint::beforeImmutableWrite, 1),
                                           std::make_pair(TrustedViewStoreFailpoint::afterContentChunkDurable, 1),
                                           std::make_pair(TrustedViewStoreFailpoint::afterContentChunkDurable, 3),
                                           std::make_pair(TrustedViewStoreFailpoint::afterContentManifestDurable, 1)));

}  // namespace
}  // namespace orvel::trusted_core
