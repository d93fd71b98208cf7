#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreWriteAssemblyTestSupport.hpp"

// Staging chunks of a write through the store: the rules of one write in
// order, the owner and its lifetime, the area's count and byte budget, and
// the two bounds a stored assembly must stay readable within.

namespace orvel::trusted_core::protected_view_store_write_assembly_staging_tests {

namespace fs = std::filesystem;
using namespace protected_view_store_write_assembly_test_support;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::snapshot;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Chunk = TrustedProjectionWriteAssemblyChunk;
using Internals = TrustedProtectedViewStoreInternals;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;

// "accepted <index> complete|open", or the refusal.
std::string staged(const TrustedProtectedViewStore& store, const Chunk& chunk) {
    std::string result;
    const std::string outcome = outcomeOf([&] {
        const auto receipt = store.stageProjectionWriteChunk(chunk);
        result = "accepted " + std::to_string(receipt.acceptedChunkIndex) + (receipt.complete ? " complete" : " open");
    });
    return outcome == "ok" ? result : outcome;
}

// The new view of a candidate prepared on the published view: a view the
// store verifies, other than the one chunks are written on.
TrustedProjectionViewCoordinate candidateView(const TrustedProtectedViewStore& store) {
    namespace admission = protected_view_store_admission_test_support;
    const auto published = admission::publishedState(store);
    auto request = admission::createRequest(published, "request-0", protected_view_store_test_support::idOf("x"),
                                            admission::admissionRootID(), "x");
    request.metadata = protected_view_store_test_support::meta(9);
    request.preconditions.push_back(
        {admission::admissionRootID(), admission::versionOf(published, admission::admissionRootID())});
    const auto& view = published.view;
    const auto prepared =
        store.prepareProjectionMutation(request, {view.viewHash, view.generationID, view.overlayRouteHash});
    const auto& next = prepared.candidate.publication.newView;
    return {next.viewHash, next.generationID, next.overlayRouteHash};
}

class ProtectedViewStoreWriteAssemblyStagingTest : public ::testing::Test {
protected:
    TempTree tree;
};

TEST_F(ProtectedViewStoreWriteAssemblyStagingTest, TheChunksOfOneWriteFollowTheRulesInOrder) {
    struct Step {
        std::function<Chunk(const TrustedProjectionViewCoordinate&)> chunk;
        std::string expected;
        bool writesNothing = false;  // a replay or a refusal leaves the tree as it was
    };
    // "abcdefghij" from 4096 in five chunks of two bytes.
    const auto piece = [](std::int64_t index) {
        return [index](const TrustedProjectionViewCoordinate& view) {
            return chunksOf(view, "write-1", "abcdefghij", 2)[static_cast<std::size_t>(index)];
        };
    };
    const auto changed = [&](std::int64_t index, std::function<void(Chunk&)> change) {
        return [index, change, &piece](const TrustedProjectionViewCoordinate& view) {
            Chunk chunk = piece(index)(view);
            change(chunk);
            return chunk;
        };
    };
    const auto empty = [](std::int64_t index) {
        return [index](const TrustedProjectionViewCoordinate& view) {
            Chunk chunk = ownedChunk(view, "write-1", index, 4096, 0, "");
            chunk.finalChunk = true;
            return chunk;
        };
    };
    // A second view of the store, set for each row's store below.
    TrustedProjectionViewCoordinate otherView;
    const std::string mismatch = "requestReplayMismatch";
    const std::string completion = R"(conflict("write chunk completion"))";
    const std::string gap = R"(conflict("write chunk gap"))";
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {"emptyWrite", {{empty(0), "accepted 0 complete"}, {empty(1), completion, true}}},
        {"emptyWriteAgain", {{empty(0), "accepted 0 complete"}, {empty(0), "accepted 0 complete", true}}},
        {"replayAfterChunk3",
         {{piece(0), "accepted 0 open"},
          {piece(1), "accepted 1 open"},
          {piece(2), "accepted 2 open"},
          {piece(3), "accepted 3 open"},
          {piece(0), "accepted 3 open", true},
          {changed(0, [](Chunk& c) { c.bytes[1] = 'X'; }), mismatch, true},
          {changed(2, [](Chunk& c) { c.finalChunk = true; }), mismatch, true},
          {piece(4), "accepted 4 complete"},
          {piece(4), "accepted 4 complete", true},
          {piece(1), "accepted 4 complete", true}}},
        {"firstChunkNotZero", {{piece(1), gap, true}}},
        {"skipAhead", {{piece(0), "accepted 0 open"}, {piece(1), "accepted 1 open"}, {piece(2), "accepted 2 open"},
                       {piece(4), gap, true}, {changed(3, [](Chunk& c) { c.offset += 1; }),
                                               R"(conflict("write chunk offset"))", true}}},
        {"nonFinalFillingTheTotal",
         {{piece(0), "accepted 0 open"},
          {piece(1), "accepted 1 open"},
          {piece(2), "accepted 2 open"},
          {piece(3), "accepted 3 open"},
          {changed(4, [](Chunk& c) { c.finalChunk = false; }), completion, true}}},
        {"nonFinalLastChunk",
         {{changed(0, [](Chunk& c) {
              c.totalBytes = 2;
              c.finalChunk = false;
          }), completion, true}}},
        {"finalLeavingBytesMissing", {{changed(0, [](Chunk& c) { c.finalChunk = true; }), completion, true}}},
        {"overrunningTheTotal", {{changed(0, [](Chunk& c) { c.bytes.assign(11, '!'); }), completion, true}}},
        {"otherFile", {{piece(0), "accepted 0 open"},
                       {changed(1, [](Chunk& c) { c.logicalID = hashOf("other"); }), mismatch, true}}},
        {"otherView", {{piece(0), "accepted 0 open"},
                       {changed(1, [&otherView](Chunk& c) { c.view = otherView; }), mismatch, true}}},
        {"unknownView", {{changed(0, [](Chunk& c) { c.view.viewHash = hashOf("no such view"); }),
                          R"(corruptStore("invalid regular file"))", true}}},
        {"otherOwner", {{piece(0), "accepted 0 open"},
                        {changed(1, [](Chunk& c) { c.ownerLeaseID = "lease-2"; }), mismatch, true}}},
        {"otherScope", {{piece(0), "accepted 0 open"},
                        {changed(1, [](Chunk& c) { c.scopeBindingHash = hashOf("other scope"); }), mismatch, true}}},
        {"laterTimesAreNotBound", {{piece(0), "accepted 0 open"}, {changed(1, [](Chunk& c) {
              c.createdAtMilliseconds = kAssemblyNow;
              c.expiresAtMilliseconds = kAssemblyNow + 5;
          }), "accepted 1 open"}}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AssemblyStore made = makeAssemblyStore(tree / ("store-" + std::to_string(n++)));
        const auto store = made.open();
        otherView = candidateView(store);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const auto& step = row.steps[i];
            const auto before = snapshot(made.root);
            EXPECT_EQ(staged(store, step.chunk(made.view)), step.expected) << "step " << i;
            if (step.writesNothing) {
                EXPECT_EQ(snapshot(made.root), before) << "step " << i;
            }
        }
    }
}

TEST_F(ProtectedViewStoreWriteAssemblyStagingTest, EveryChunkCarriesItsWholeOwnerWithinItsLifetime) {
    const std::string owner = R"(invalidInput("write assembly owner"))";
    const std::string lifetime = R"(invalidInput("write assembly lifetime"))";
    constexpr std::int64_t kMaximum = 86400000;
    struct Row {
        const char* name;
        std::function<void(Chunk&)> change;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"whole", [](Chunk&) {}, "accepted 0 complete"},
        {"ownerless",
         [](Chunk& c) {
             c.ownerMountID.reset();
             c.ownerLeaseID.reset();
             c.createdAtMilliseconds.reset();
             c.expiresAtMilliseconds.reset();
         },
         owner},
        {"withoutMount", [](Chunk& c) { c.ownerMountID.reset(); }, owner},
        {"withoutLease", [](Chunk& c) { c.ownerLeaseID.reset(); }, owner},
        {"withoutCreation", [](Chunk& c) { c.createdAtMilliseconds.reset(); }, owner},
        {"withoutExpiry", [](Chunk& c) { c.expiresAtMilliseconds.reset(); }, owner},
        {"mountTooLong", [](Chunk& c) { c.ownerMountID = std::string(161, 'm'); },
         R"(invalidInput("write owner mount"))"},
        {"expiresAtNow", [](Chunk& c) { c.expiresAtMilliseconds = kAssemblyNow; }, lifetime},
        {"expiresJustAfterNow", [](Chunk& c) { c.expiresAtMilliseconds = kAssemblyNow + 1; }, "accepted 0 complete"},
        {"createdAtZero", [](Chunk& c) { c.createdAtMilliseconds = 0; },
         lifetime},  // a lifetime of 1.7e12 ms passes the maximum
        {"createdNegative", [](Chunk& c) { c.createdAtMilliseconds = -1; }, lifetime},
        {"lifetimeAtMaximum",
         [](Chunk& c) { c.createdAtMilliseconds = *c.expiresAtMilliseconds - kMaximum; }, "accepted 0 complete"},
        {"lifetimeOneBeyond",
         [](Chunk& c) { c.createdAtMilliseconds = *c.expiresAtMilliseconds - kMaximum - 1; }, lifetime},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AssemblyStore made = makeAssemblyStore(tree / ("store-" + std::to_string(n++)));
        const auto store = made.open();
        Chunk chunk = chunksOf(made.view, "write-1", "hello", 5)[0];
        row.change(chunk);
        EXPECT_EQ(staged(store, chunk), row.expected);
        // A refused chunk leaves no assembly behind.
        EXPECT_EQ(fs::is_empty(made.area()), row.expected.rfind("accepted", 0) != 0);
    }
}

TEST_F(ProtectedViewStoreWriteAssemblyStagingTest, TheAreaHoldsAtMost1024AssembliesAndItsByteBudget) {
    const AssemblyStore made = makeAssemblyStore(tree / "count", assemblyLimits(), false);
    for (int i = 0; i < 1023; ++i) {
        writeAssemblyByHand(made, chunksOf(made.view, "seeded-" + std::to_string(i), "hello", 5));
    }
    const auto store = made.open();
    const auto open = chunksOf(made.view, "write-1024", "0123456789", 5);
    ASSERT_EQ(staged(store, open[0]), "accepted 0 open");
    const auto before = snapshot(made.area());
    EXPECT_EQ(staged(store, chunksOf(made.view, "write-1025", "hello", 5)[0]),
              R"(limitExceeded("write assembly count"))");
    EXPECT_EQ(snapshot(made.area()), before);
    // The 1024 live assemblies still take their own chunks.
    EXPECT_EQ(staged(store, open[1]), "accepted 1 complete");
    EXPECT_EQ(staged(store, chunksOf(made.view, "seeded-7", "hello", 5)[0]), "accepted 0 complete");

    // Four writes of 512 MiB fill the 2 GiB budget before a byte is stored.
    const AssemblyStore budget = makeAssemblyStore(tree / "budget");
    const auto budgetStore = budget.open();
    for (int i = 0; i < 4; ++i) {
        Chunk large = ownedChunk(budget.view, "large-" + std::to_string(i), 0, 4096, 536870912, "x");
        ASSERT_EQ(staged(budgetStore, large), "accepted 0 open") << i;
    }
    const auto full = snapshot(budget.area());
    EXPECT_EQ(staged(budgetStore, ownedChunk(budget.view, "one-more", 0, 4096, 1, "x")),
              R"(limitExceeded("write assembly bytes"))");
    EXPECT_EQ(snapshot(budget.area()), full);
    // An empty write needs no room.
    Chunk nothing = ownedChunk(budget.view, "empty", 0, 4096, 0, "");
    EXPECT_EQ(staged(budgetStore, nothing), "accepted 0 complete");
}

TEST_F(ProtectedViewStoreWriteAssemblyStagingTest, AChunkWhoseFileWouldNotReadBackIsRefusedAtTheExactBound) {
    // A chunk file holds the bytes in Base64 and is read back with at most
    // maximumReadBytes + 8192 bytes: the largest chunk staged is the largest
    // whose encoded file fits.
    auto limits = assemblyLimits();
    limits.maximumReadBytes = 65536;
    const AssemblyStore made = makeAssemblyStore(tree / "store", limits);
    const auto store = made.open();
    const std::int64_t bound = TrustedWriteAssemblyPersistedChunk::fileReadBound(limits);
    const auto wholeWrite = [&](const std::string& mutationID, std::size_t size) {
        return ownedChunk(made.view, mutationID, 0, 4096, static_cast<std::int64_t>(size), std::string(size, 'q'));
    };
    const auto fileSize = [&](std::size_t size) {
        return static_cast<std::int64_t>(
            TrustedCanonical::encode(TrustedWriteAssemblyPersistedChunk::of(wholeWrite("probe", size))).size());
    };
    // Four Base64 characters for three bytes: start at the estimate, then
    // move to the exact count by encoding.
    std::size_t largest = static_cast<std::size_t>((bound - fileSize(0)) / 4 * 3);
    while (fileSize(largest) > bound) --largest;
    while (fileSize(largest + 1) <= bound) ++largest;
    ASSERT_LE(fileSize(largest), bound);
    ASSERT_GT(fileSize(largest + 1), bound);

    const Chunk fits = wholeWrite("fits", largest);
    EXPECT_EQ(staged(store, fits), "accepted 0 complete");
    EXPECT_EQ(outcomeOf([&] { Internals::validatedWriteAssembly(store, assemblyDirectory(made, fits),
                                                                assemblyDirectory(made, fits).filename()); }),
              "ok");
    const Chunk beyond = wholeWrite("beyond", largest + 1);
    EXPECT_EQ(staged(store, beyond), R"(limitExceeded("write chunk bytes"))");
    EXPECT_FALSE(isPresent(assemblyDirectory(made, beyond)));
    // The store opens over what was staged.
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(made.open()); }), "ok");
}

TEST_F(ProtectedViewStoreWriteAssemblyStagingTest, AChunkAfterWhichTheStateWouldNotReadBackIsRefusedAtTheExactBound) {
    // "state.json" grows by a digest with every chunk and is read back with
    // at most 131072 bytes. An assembly of one-byte chunks is written by hand
    // up to the last chunk; the handle ID's length moves the state after it
    // to exactly the bound, or one byte beyond.
    const AssemblyStore made = makeAssemblyStore(tree / "store", assemblyLimits(), false);
    const auto chunkAt = [&](const std::string& mutationID, const std::string& handleID, std::int64_t index) {
        Chunk chunk = ownedChunk(made.view, mutationID, index, 4096 + static_cast<std::uint64_t>(index), 100000, "z");
        chunk.handleID = handleID;
        return chunk;
    };
    const auto stateBytes = [&](std::int64_t chunks, std::size_t handleLength) {
        auto state = stateAfter({chunkAt("mutation-p", std::string(handleLength, 'h'), 0)});
        state.identity.nextChunkIndex = chunks;
        state.identity.coveredBytes = chunks;
        state.identity.chunkDigests.assign(static_cast<std::size_t>(chunks), std::string(64, 'd'));
        state = TrustedWriteAssemblyState::sealing(state.identity);
        return static_cast<std::int64_t>(TrustedCanonical::encode(state).size());
    };
    // The chunk count after which a one-character handle leaves the state
    // just below the bound; a longer handle makes up the difference.
    std::int64_t chunks = 1;
    while (stateBytes(chunks + 1, 1) <= TrustedWriteAssemblyState::fileReadBound) ++chunks;
    const std::size_t handleLength =
        static_cast<std::size_t>(1 + TrustedWriteAssemblyState::fileReadBound - stateBytes(chunks, 1));
    ASSERT_LE(handleLength, 127u);
    ASSERT_EQ(stateBytes(chunks, handleLength), TrustedWriteAssemblyState::fileReadBound);

    struct Row {
        const char* mutationID;  // of the probe's length
        std::size_t handleLength;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"mutation-a", handleLength, "accepted " + std::to_string(chunks - 1) + " open"},
        {"mutation-b", handleLength + 1, R"(limitExceeded("write assembly chunks"))"},
    };
    const auto store = made.open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mutationID);
        const std::string handle(row.handleLength, 'h');
        std::vector<Chunk> written;
        for (std::int64_t i = 0; i + 1 < chunks; ++i) written.push_back(chunkAt(row.mutationID, handle, i));
        const fs::path directory = writeAssemblyByHand(made, written);
        const auto before = snapshot(directory);
        EXPECT_EQ(staged(store, chunkAt(row.mutationID, handle, chunks - 1)), row.expected);
        if (row.expected.rfind("accepted", 0) == 0) {
            EXPECT_EQ(static_cast<std::int64_t>(
                          test_support::readFile(directory / TrustedWriteAssemblyState::fileName).size()),
                      TrustedWriteAssemblyState::fileReadBound);
        } else {
            EXPECT_EQ(snapshot(directory), before);
        }
        // Either way the assembly reads back whole and can be retired.
        EXPECT_EQ(outcomeOf([&] { Internals::validatedWriteAssembly(store, directory, directory.filename()); }), "ok");
        EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), row.mutationID); }), "ok");
        EXPECT_FALSE(isPresent(directory));
    }
}

// A store of `made` whose barrier names each descriptor it flushes: "lock",
// "root", "area", "assembly" for the directory of `assembly`, "chunk" and
// "state" for the files in it, and any other by its path.
TrustedProtectedViewStore flushNamingStore(const AssemblyStore& made, const fs::path& assembly,
                                           std::shared_ptr<std::vector<std::string>> flushed) {
    const fs::path root = fs::canonical(made.root);
    const fs::path directory = fs::canonical(made.area()) / assembly.filename();
    auto configuration = protected_view_store_admission_test_support::admissionConfiguration(made.root, made.clock,
                                                                                             made.limits);
    configuration.durabilityBarrier = trusted_durability::TrustedDurabilityBarrier(
        [flushed, root, directory](int descriptor) {
            const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
            const fs::path path = fs::read_symlink(link);
            // The temporaries are open for writing only: read through a
            // descriptor of their own.
            const std::string head = fs::is_regular_file(link) ? test_support::readFile(link).substr(0, 12) : "";
            if (path == root / "store.lock") flushed->push_back("lock");
            else if (path == root) flushed->push_back("root");
            else if (path == root / "write-assemblies") flushed->push_back("area");
            else if (path == directory) flushed->push_back("assembly");
            else if (path.parent_path() == directory && head.rfind(R"({"bytes")", 0) == 0) flushed->push_back("chunk");
            else if (path.parent_path() == directory && head.rfind(R"({"identity")", 0) == 0) flushed->push_back("state");
            else flushed->push_back(path.string());
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    return TrustedProtectedViewStore(std::move(configuration));
}

// Every durable step of a staged chunk goes through the store's barrier once,
// in the order a crash needs: the assembly's entry in the area, the chunk
// file, then the state naming it. The lock file and the store root, made
// durable when the store was first opened, are not flushed again. The area
// is flushed when the assembly is made, before its first state exists, and
// not for a later chunk: an assembly with a state has a durable entry.
TEST_F(ProtectedViewStoreWriteAssemblyStagingTest, EachDurableStepOfAChunkIsFlushedOnceInOrder) {
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto chunks = chunksOf(made.view, "mutation-f", "0123456789", 4);
    auto flushed = std::make_shared<std::vector<std::string>>();
    const TrustedProtectedViewStore store = flushNamingStore(made, assemblyDirectory(made, chunks[0]), flushed);

    using Steps = std::vector<std::string>;
    struct Row {
        std::size_t chunk;
        Steps expected;
    };
    const std::vector<Row> rows = {
        // A new assembly: the area's own entry is ensured, then the directory
        // is made and flushed with the area, then its first state.
        {0, {"root", "assembly", "area", "state", "assembly", "chunk", "assembly", "state", "assembly"}},
        // The reaping pass reads the state, written since the last pass, and
        // hands it over.
        {1, {"chunk", "assembly", "state", "assembly"}},
        // A chunk sent again is answered from the state: nothing is written.
        {1, {}},
        // The pass finds the assembly unchanged since the replay and judges
        // it by its summary: staging reads the state itself.
        {2, {"chunk", "assembly", "state", "assembly"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chunk);
        flushed->clear();
        EXPECT_EQ(staged(store, chunks[row.chunk]), "accepted " + std::to_string(row.chunk) +
                                                        (row.chunk + 1 == chunks.size() ? " complete" : " open"));
        EXPECT_EQ(*flushed, row.expected);
    }
}

// A directory made for an assembly by a call that ended before the area was
// flushed holds no state, so nothing proves its entry durable: the reaping
// pass removes it, and the chunk makes the assembly again, flushing the area
// before its first state is written.
TEST_F(ProtectedViewStoreWriteAssemblyStagingTest, AnAssemblyDirectoryWithoutAStateIsNotTakenAsDurable) {
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto chunks = chunksOf(made.view, "mutation-g", "0123456789", 4);
    const fs::path directory = assemblyDirectory(made, chunks[0]);
    auto flushed = std::make_shared<std::vector<std::string>>();
    const TrustedProtectedViewStore store = flushNamingStore(made, directory, flushed);
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    flushed->clear();

    EXPECT_EQ(staged(store, chunks[0]), "accepted 0 open");
    EXPECT_EQ(*flushed, (std::vector<std::string>{"area", "root", "assembly", "area", "state", "assembly", "chunk",
                                                  "assembly", "state", "assembly"}));
}

}  // namespace orvel::trusted_core::protected_view_store_write_assembly_staging_tests
