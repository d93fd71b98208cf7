// The chunks of an existing assembly: a later chunk must agree with the state
// and continue it, totals that would overflow and a state file that would
// outgrow its read bound are limits, chunks build the state and their replays
// return the same receipt, and a zero-length write is one empty final chunk
// complete at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/TrustedWriteAssemblyRecords/TrustedWriteAssemblyRecordsTesting.hpp"

namespace orvel::trusted_core {
namespace trusted_write_assembly_records_tests {

TEST(WriteAssemblyPlacementTest, ALaterChunkMustAgreeWithTheStateAndContinueIt) {
    const std::string mismatch = "requestReplayMismatch";
    struct PlacementCase {
        const char* name;
        std::function<void(Chunk&)> change;
        std::string expected;
        std::string checkout = "c1";
        std::string assembly = kAssemblyID;
    };
    const std::vector<PlacementCase> cases = {
        {"next", [](Chunk&) {}, "next"},
        {"otherTimesBindToTheSameAssembly",
         [](Chunk& c) {
             c.createdAtMilliseconds = 1100;
             c.expiresAtMilliseconds = 2100;
         },
         "next"},
        {"otherCheckout", [](Chunk&) {}, mismatch, "c2"},
        {"otherAssembly", [](Chunk&) {}, mismatch, "c1", kOtherCheckoutAssemblyID},
        {"otherScope", [](Chunk& c) { c.scopeBindingHash = std::string(64, 'c'); }, mismatch},
        {"otherOwnerMount", [](Chunk& c) { c.ownerMountID = "mount-2"; }, mismatch},
        {"otherOwnerLease", [](Chunk& c) { c.ownerLeaseID = "lease-2"; }, mismatch},
        {"otherView", [](Chunk& c) { c.view.routeHash = std::string(64, '4'); }, mismatch},
        {"otherFile", [](Chunk& c) { c.logicalID = "L2"; }, mismatch},
        {"otherHandle", [](Chunk& c) { c.handleID = "h2"; }, mismatch},
        {"noOpen", [](Chunk& c) { c.openID.reset(); }, mismatch},
        {"otherInode", [](Chunk& c) { c.inode = 8; }, mismatch},
        {"otherBase", [](Chunk& c) { c.baseItemVersion = std::string(64, 'f'); }, mismatch},
        {"otherTotal",
         [](Chunk& c) {
             c.totalBytes = 6;
             c.finalChunk = false;
         },
         mismatch},
        {"gap", [](Chunk& c) { c.chunkIndex = 1; }, R"(conflict("write chunk gap"))"},
        {"offsetElsewhere", [](Chunk& c) { c.offset = 4097; }, R"(conflict("write chunk offset"))"},
        {"finalShort",
         [](Chunk& c) {
             c.bytes = {'h', 'e', 'l'};
         },
         R"(conflict("write chunk completion"))"},
        {"notFinalComplete", [](Chunk& c) { c.finalChunk = false; }, R"(conflict("write chunk completion"))"},
        {"beyondTotal",
         [](Chunk& c) {
             c.bytes.push_back('!');
             c.finalChunk = false;
         },
         R"(conflict("write chunk completion"))"},
        {"mismatchBeforeGap",
         [](Chunk& c) {
             c.chunkIndex = 3;
             c.inode = 9;
         },
         mismatch},
    };
    for (const auto& c : cases) {
        Chunk chunk = helloChunk();
        c.change(chunk);
        const std::string outcome = outcomeOf([&] {
            const auto placement = kInitial.placement(c.checkout, c.assembly, chunk);
            if (placement == TrustedWriteAssemblyChunkPlacement::replay) throw std::runtime_error("replay");
        });
        EXPECT_EQ(outcome == "ok" ? "next" : outcome, c.expected) << c.name;
    }
}

TEST(WriteAssemblyPlacementTest, OffsetAndByteTotalsThatWouldOverflowAreLimits) {
    // A five-byte final chunk continuing a state whose covered bytes end just
    // below, or at, 2^63 (the file offset) and the signed 64-bit range (the
    // byte total).
    constexpr auto intMax = std::numeric_limits<std::int64_t>::max();
    struct OverflowCase {
        const char* name;
        std::uint64_t startOffset;
        std::int64_t coveredBytes;
        std::int64_t totalBytes;
        const char* expected;
    };
    const std::vector<OverflowCase> cases = {
        {"coveredEndJustBelow2To63", kOffsetEnd - 2, 1, 6, "next"},
        {"coveredEndAt2To63", kOffsetEnd - 1, 1, 6, R"(limitExceeded("write offset"))"},
        {"byteTotalReachesTheLargestCount", 0, intMax - 5, intMax, "next"},
        {"byteTotalBeyondTheLargestCount", 0, intMax - 4, intMax, R"(limitExceeded("write assembly bytes"))"},
        {"byteTotalFromAFullState", 0, intMax, intMax, R"(limitExceeded("write assembly bytes"))"},
        // No valid state has it; the expected offset is refused, not wrapped.
        {"coveredNegative", 4096, -1, 6, R"(invalidInput("write offset"))"},
    };
    for (const auto& c : cases) {
        auto state = kInitial;
        state.startOffset = c.startOffset;
        state.coveredBytes = c.coveredBytes;
        state.totalBytes = c.totalBytes;
        Chunk chunk = helloChunk();
        chunk.totalBytes = c.totalBytes;
        chunk.offset = c.startOffset + static_cast<std::uint64_t>(c.coveredBytes);
        const std::string outcome = outcomeOf([&] {
            if (state.placement("c1", kAssemblyID, chunk) == TrustedWriteAssemblyChunkPlacement::replay) {
                throw std::runtime_error("replay");
            }
        });
        EXPECT_EQ(outcome == "ok" ? "next" : outcome, c.expected) << c.name;
    }
}

TEST(WriteAssemblyPlacementTest, AChunkAfterWhichTheStateFileWouldNotFitItsReadBoundIsALimit) {
    // "state.json" is read with at most 131072 bytes and grows by a digest
    // with every chunk. For this assembly (one-byte chunks of a 100000-byte
    // write, so within the overlay operation limit) a state of 1941 chunks is
    // 131040 bytes and one of 1942 would be 131107, counted by encoding the
    // file apart from this code.
    auto stateAfter = [](std::int64_t chunks) {
        auto identity = kInitial;
        identity.totalBytes = 100000;
        identity.nextChunkIndex = chunks;
        identity.coveredBytes = chunks;
        identity.chunkDigests.assign(static_cast<std::size_t>(chunks), kHelloDigest);
        return identity;
    };
    auto chunkAt = [](std::int64_t index) {
        Chunk chunk = helloChunk();
        chunk.totalBytes = 100000;
        chunk.chunkIndex = index;
        chunk.offset = 4096 + static_cast<std::uint64_t>(index);
        chunk.bytes = {'x'};
        chunk.finalChunk = false;
        return chunk;
    };
    EXPECT_EQ(TrustedCanonical::encode(TrustedWriteAssemblyState::sealing(stateAfter(1941))).size(), 131040u);
    EXPECT_EQ(TrustedCanonical::encode(TrustedWriteAssemblyState::sealing(stateAfter(1942))).size(), 131107u);

    const auto last = stateAfter(1940);
    ASSERT_EQ(last.placement("c1", kAssemblyID, chunkAt(1940)), TrustedWriteAssemblyChunkPlacement::next);
    const auto full = last.appending(TrustedWriteAssemblyPersistedChunk::of(chunkAt(1940)));
    EXPECT_EQ(outcomeOf([&] { TrustedWriteAssemblyState::sealing(full).validate("c1", {}); }), "ok");
    EXPECT_EQ(outcomeOf([&] { full.placement("c1", kAssemblyID, chunkAt(1941)); }),
              R"(limitExceeded("write assembly chunks"))");
    // A replay of a stored chunk writes no state and stays a replay.
    EXPECT_EQ(full.placement("c1", kAssemblyID, chunkAt(7)), TrustedWriteAssemblyChunkPlacement::replay);

    // At the bound itself: with a 34-character mutation ID the state of 1941
    // chunks is exactly 131072 bytes and is still written; with 35 it would
    // be 131073 (both counted apart from this code).
    struct EdgeCase {
        std::size_t mutationLength;
        std::size_t stateBytes;
        const char* expected;
    };
    const std::vector<EdgeCase> edges = {
        {34, 131072, "next"},
        {35, 131073, R"(limitExceeded("write assembly chunks"))"},
    };
    for (const auto& edge : edges) {
        auto before = stateAfter(1940);
        before.mutationID = std::string(edge.mutationLength, 'm');
        Chunk chunk = chunkAt(1940);
        chunk.mutationID = before.mutationID;
        const auto after = before.appending(TrustedWriteAssemblyPersistedChunk::of(chunk));
        EXPECT_EQ(TrustedCanonical::encode(TrustedWriteAssemblyState::sealing(after)).size(), edge.stateBytes)
            << edge.mutationLength;
        const std::string outcome = outcomeOf([&] {
            if (before.placement("c1", kAssemblyID, chunk) == TrustedWriteAssemblyChunkPlacement::replay) {
                throw std::runtime_error("replay");
            }
        });
        EXPECT_EQ(outcome == "ok" ? "next" : outcome, edge.expected) << edge.mutationLength;
    }
}

TEST(WriteAssemblyPlacementTest, ChunksBuildTheStateAndReplaysReturnTheSameReceipt) {
    // "hello world" in two chunks, owned, from file offset 4096.
    Chunk first = helloChunk();
    first.totalBytes = 11;
    first.finalChunk = false;
    Chunk second = first;
    second.chunkIndex = 1;
    second.offset = 4101;
    second.bytes = {' ', 'w', 'o', 'r', 'l', 'd'};
    second.finalChunk = true;
    // The second chunk's own times do not matter.
    second.createdAtMilliseconds = 1200;
    second.expiresAtMilliseconds = 2200;
    ASSERT_EQ(acceptanceOf(first), "ok");
    ASSERT_EQ(acceptanceOf(second), "ok");

    const std::string assembly =
        TrustedWriteAssemblyLocator::assemblyID("c1", first.recoveryIdentityHash, first.mutationID);
    auto state = TrustedWriteAssemblyStateIdentity::initial("c1", assembly, first);
    EXPECT_EQ(outcomeOf([&] { TrustedWriteAssemblyStateIdentity::initial("c1", assembly, second); }),
              R"(conflict("write chunk gap"))");

    ASSERT_EQ(state.placement("c1", assembly, first), TrustedWriteAssemblyChunkPlacement::next);
    const auto firstFile = TrustedWriteAssemblyPersistedChunk::of(first);
    EXPECT_EQ(firstFile, (TrustedWriteAssemblyPersistedChunk{1, 0, 4096, 11, kHello, false, kHelloDigest}));
    state = state.appending(firstFile);
    auto sealed = TrustedWriteAssemblyState::sealing(state);
    EXPECT_EQ(outcomeOf([&] { sealed.validate("c1", {}); }), "ok");
    EXPECT_EQ(sealed.receipt(), (TrustedProjectionWriteAssemblyReceipt{assembly, 0, false, 4096, 11}));

    ASSERT_EQ(state.placement("c1", assembly, second), TrustedWriteAssemblyChunkPlacement::next);
    const auto secondFile = TrustedWriteAssemblyPersistedChunk::of(second);
    EXPECT_EQ(outcomeOf([&] { secondFile.validate(1, {}); }), "ok");
    state = state.appending(secondFile);
    sealed = TrustedWriteAssemblyState::sealing(state);
    EXPECT_EQ(outcomeOf([&] { sealed.validate("c1", {}); }), "ok");
    EXPECT_EQ(sealed.receipt(), (TrustedProjectionWriteAssemblyReceipt{assembly, 1, true, 4096, 11}));
    EXPECT_EQ(state.chunkDigests, (std::vector<std::string>{kHelloDigest, secondFile.chunkDigest}));
    EXPECT_EQ(state.coveredBytes, 11);
    // The state keeps the first chunk's times.
    EXPECT_EQ(state.createdAtMilliseconds, 1000);
    EXPECT_EQ(state.expiresAtMilliseconds, 2000);

    // Replaying the first chunk finds its stored file equal, whatever its
    // times; a chunk of that index that would give another file does not.
    const std::string mismatch = "requestReplayMismatch";
    const std::vector<AcceptanceCase> replays = {
        {"same", [](Chunk&) {}, "ok"},
        {"otherTimes",
         [](Chunk& c) {
             c.createdAtMilliseconds = 1100;
             c.expiresAtMilliseconds = 2100;
         },
         "ok"},
        {"otherBytes", [](Chunk& c) { c.bytes = {'j', 'e', 'l', 'l', 'o'}; }, mismatch},
        {"fewerBytes", [](Chunk& c) { c.bytes.pop_back(); }, mismatch},
        {"otherOffset", [](Chunk& c) { c.offset = 4095; }, mismatch},
        {"final", [](Chunk& c) { c.finalChunk = true; }, mismatch},
    };
    for (const auto& r : replays) {
        Chunk replay = first;
        r.change(replay);
        ASSERT_EQ(state.placement("c1", assembly, replay), TrustedWriteAssemblyChunkPlacement::replay) << r.name;
        EXPECT_EQ(outcomeOf([&] { firstFile.requireReplayOf(replay); }), r.expected) << r.name;
    }
    // The second chunk, replayed, is compared with its own stored file.
    ASSERT_EQ(state.placement("c1", assembly, second), TrustedWriteAssemblyChunkPlacement::replay);
    EXPECT_EQ(outcomeOf([&] { secondFile.requireReplayOf(second); }), "ok");
    EXPECT_EQ(outcomeOf([&] { firstFile.requireReplayOf(second); }), mismatch);
    // Nothing can follow the final chunk: more bytes would pass the total.
    Chunk third = second;
    third.chunkIndex = 2;
    third.offset = 4107;
    EXPECT_EQ(outcomeOf([&] { state.placement("c1", assembly, third); }), R"(conflict("write chunk completion"))");
}

TEST(WriteAssemblyPlacementTest, AZeroLengthWriteIsOneEmptyFinalChunkCompleteAtOnce) {
    Chunk empty = helloChunk();
    empty.bytes.clear();
    empty.totalBytes = 0;
    empty.offset = 0;
    ASSERT_EQ(acceptanceOf(empty), "ok");
    auto state = TrustedWriteAssemblyStateIdentity::initial("c1", kAssemblyID, empty);
    ASSERT_EQ(state.placement("c1", kAssemblyID, empty), TrustedWriteAssemblyChunkPlacement::next);
    const auto file = TrustedWriteAssemblyPersistedChunk::of(empty);
    EXPECT_EQ(TrustedCanonical::encode(file), kEmptyFileJson);
    const auto sealed = TrustedWriteAssemblyState::sealing(state.appending(file));
    EXPECT_EQ(outcomeOf([&] { sealed.validate("c1", {}); }), "ok");
    EXPECT_EQ(sealed.receipt(), (TrustedProjectionWriteAssemblyReceipt{kAssemblyID, 0, true, 0, 0}));
    // A second empty final chunk would also cover the whole range, but a
    // complete assembly takes no chunk after its last.
    Chunk again = empty;
    again.chunkIndex = 1;
    ASSERT_EQ(acceptanceOf(again), "ok");
    EXPECT_EQ(outcomeOf([&] { sealed.identity.placement("c1", kAssemblyID, again); }),
              R"(conflict("write chunk completion"))");
}

}  // namespace trusted_write_assembly_records_tests
}  // namespace orvel::trusted_core
