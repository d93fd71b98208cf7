#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreWriteAssemblyTestSupport.hpp"

// Assembled writes: a complete write assembly becomes one prepared mutation
// of its file whose content is the old content with the staged bytes laid
// over the written range, sharing the chunks it leaves whole; the chunk
// reader the content store pulls the staged bytes through; the refusals; the
// replay of a request; and a crash at every failpoint an assembled write or
// a truncate passes.

namespace orvel::trusted_core::protected_view_store_assembled_write_tests {

namespace admission = protected_view_store_admission_test_support;
using namespace protected_view_store_write_assembly_test_support;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::coordinateOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Chunk = TrustedProjectionWriteAssemblyChunk;
using Coordinate = TrustedProjectionViewCoordinate;
using Failpoint = TrustedViewStoreFailpoint;
using Internals = TrustedProtectedViewStoreInternals;
using Prepared = TrustedPreparedProjectionMutation;
using Store = TrustedProtectedViewStore;

const std::string kForty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The node of "a.txt" in any view of the store.
TrustedStoredGenerationNode fileIn(const Store& store, const std::string& viewHash) {
    const auto view = Internals::readAndVerifyView(store, viewHash);
    const auto route = Internals::readAndVerifyRoute(store, view.overlayRouteHash);
    const auto events = Internals::readAndVerifyOverlay(store, route.overlay);
    return Internals::materialize(store, view.generationID, events, true).at(idOf("a"));
}

// The chunks of `text` at file offset `start` in pieces of `piece` bytes,
// written against the current version of "a.txt" in the published view.
std::vector<Chunk> writeOn(const Store& store, const AssemblyStore& made, std::uint64_t start,
                           const std::string& text, std::size_t piece, const std::string& mutationID) {
    auto chunks = chunksFrom(made.view, mutationID, start, text, piece);
    const std::string version = fileIn(store, made.view.viewHash).itemVersion;
    for (auto& chunk : chunks) chunk.baseItemVersion = version;
    return chunks;
}

// Stages every chunk and returns the assembly's ID.
std::string stageAll(const Store& store, const std::vector<Chunk>& chunks) {
    std::string assemblyID;
    for (const auto& chunk : chunks) assemblyID = store.stageProjectionWriteChunk(chunk).assemblyID;
    return assemblyID;
}

class ProtectedViewStoreAssembledWriteTest : public ::testing::Test {
protected:
    void SetUp() override { use(kForty); }

    void use(const std::string& content) {
        made = makeAssemblyStore(tree / ("store-" + std::to_string(++stores)), assemblyLimits(), true, content);
        store.emplace(made.open([this](Failpoint point) { passed.push_back(point); }));
    }

    TrustedStoredGenerationNode file() const { return fileIn(*store, made.view.viewHash); }
    std::vector<Chunk> write(std::uint64_t start, const std::string& text, std::size_t piece = 3,
                             const std::string& mutationID = "write-1") const {
        return writeOn(*store, made, start, text, piece, mutationID);
    }
    std::string staged(std::uint64_t start, const std::string& text, std::size_t piece = 3,
                       const std::string& mutationID = "write-1") const {
        return stageAll(*store, write(start, text, piece, mutationID));
    }
    Prepared assemble(const std::string& requestID, const std::string& assemblyID,
                      const std::optional<TrustedNodeMetadata>& metadata = std::nullopt) const {
        return store->prepareProjectionAssembledWrite(requestID, assemblyID, made.view,
                                                      metadata.value_or(file().metadata));
    }
    std::string contentOf(const Prepared& prepared) const {
        return textOf(store->projectionRead(coordinateOf(prepared.candidate.publication.newView), idOf("a"), 0,
                                            made.limits.maximumReadBytes));
    }
    fs::path assemblyOf(const std::string& assemblyID) const { return made.area() / assemblyID; }

    TempTree tree;
    int stores = 0;
    AssemblyStore made;
    std::vector<Failpoint> passed;
    std::optional<Store> store;
};

// --- Content -----------------------------------------------------------------------------------------

// The file is never shortened; a range that starts beyond the end leaves
// zero bytes between the old end and the range; the mutation modifies the
// file alone, pinned to the version the write began on.
TEST_F(ProtectedViewStoreAssembledWriteTest, TheNewContentIsTheOldWithTheStagedBytesLaidOver) {
    struct Row {
        const char* what;
        std::uint64_t start;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"beyond the end", 100, "ABCDEFGHIJ", kForty + std::string(60, '\0') + "ABCDEFGHIJ"},
        {"at the start", 0, "ABCDEFGHIJ", "ABCDEFGHIJ" + kForty.substr(10)},
        {"across the end", 35, "ABCDEFGHIJ", kForty.substr(0, 35) + "ABCDEFGHIJ"},
        {"at the end", 40, "XY", kForty + "XY"},
    };
    const auto before = file();
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = std::to_string(++index);
        const auto prepared = assemble("request-" + id, staged(row.start, row.text, 3, "write-" + id));
        EXPECT_EQ(contentOf(prepared), row.expected);

        const auto after = fileIn(*store, prepared.candidate.publication.newView.viewHash);
        EXPECT_EQ(after.size, static_cast<std::int64_t>(row.expected.size()));
        EXPECT_EQ(after.metadata, before.metadata);
        const auto record = Internals::readTransaction(*store, prepared.candidate.publication.transactionID);
        EXPECT_EQ(record.kind, TrustedTransactionKind::mutation);
        const auto view = Internals::readAndVerifyView(*store, prepared.candidate.publication.newView.viewHash);
        const auto route = Internals::readAndVerifyRoute(*store, view.overlayRouteHash);
        const auto events = Internals::readAndVerifyOverlay(*store, route.overlay);
        ASSERT_EQ(events.size(), 1u);
        const auto& operation = events[0].operation;
        EXPECT_EQ(operation.kind, TrustedMutationKind::modifyFile);
        EXPECT_EQ(operation.logicalID, idOf("a"));
        EXPECT_EQ(operation.parentLogicalID, std::nullopt);
        EXPECT_EQ(operation.size, std::optional<std::int64_t>(static_cast<std::int64_t>(row.expected.size())));
        EXPECT_EQ(operation.resultingItemVersion, std::optional(after.itemVersion));
        EXPECT_EQ(operation.preconditions,
                  (std::vector<TrustedItemPrecondition>{{idOf("a"), before.itemVersion}}));
        EXPECT_EQ(store->currentView()->viewHash, made.view.viewHash);
    }
}

// An empty write keeps the bytes and digest; the item version follows the
// metadata alone; each request still gets its own prepared transaction.
TEST_F(ProtectedViewStoreAssembledWriteTest, AnEmptyWriteKeepsTheContentAndChangesTheVersionOnlyWithTheMetadata) {
    const auto before = file();
    const std::string assemblyID = staged(0, "");
    const auto same = assemble("request-same", assemblyID);
    auto touched = before.metadata;
    touched.modifiedMilliseconds += 1;
    const auto changed = assemble("request-touched", assemblyID, touched);

    const auto sameFile = fileIn(*store, same.candidate.publication.newView.viewHash);
    const auto changedFile = fileIn(*store, changed.candidate.publication.newView.viewHash);
    EXPECT_EQ(contentOf(same), kForty);
    EXPECT_EQ(sameFile.contentDigest, before.contentDigest);
    EXPECT_EQ(changedFile.contentDigest, before.contentDigest);
    EXPECT_EQ(sameFile.itemVersion, before.itemVersion);
    EXPECT_NE(changedFile.itemVersion, before.itemVersion);
    EXPECT_NE(same.candidate.publication.transactionID, changed.candidate.publication.transactionID);
    EXPECT_EQ(store->pendingProjectionCandidates().size(), 2u);
}

// Only the content chunks the written range touches are new; the others
// are the old content's chunks by digest.
TEST_F(ProtectedViewStoreAssembledWriteTest, ChunksTheWriteLeavesWholeAreSharedWithTheOldContent) {
    constexpr std::int64_t kChunk = TrustedChunkedContentAuthority::chunkSize;
    std::string old;
    for (std::int64_t at = 0; at < 3 * kChunk; ++at) old.push_back(static_cast<char>('a' + at % 23));
    use(old);
    const std::string patch(300000, 'Z');
    const auto prepared = assemble("request-1", staged(kChunk + 100, patch, 100000));

    std::string expected = old;
    expected.replace(static_cast<std::size_t>(kChunk + 100), patch.size(), patch);
    EXPECT_EQ(contentOf(prepared), expected);

    const TrustedChunkedContentAuthority content(made.root / "content-chunks-v2", made.root / "content-manifests-v2",
                                                 TrustedChunkedContentAuthority::largestMaximumObjectBytes);
    const auto oldChunks = content.readAndValidateManifest(*file().contentReference).chunkDigests;
    const auto newChunks =
        content
            .readAndValidateManifest(*fileIn(*store, prepared.candidate.publication.newView.viewHash).contentReference)
            .chunkDigests;
    ASSERT_EQ(oldChunks.size(), 3u);
    ASSERT_EQ(newChunks.size(), 3u);
    EXPECT_EQ(newChunks[0], oldChunks[0]);
    EXPECT_NE(newChunks[1], oldChunks[1]);
    EXPECT_EQ(newChunks[2], oldChunks[2]);
}

// --- Chunk reader -------------------------------------------------------------------------------------

// The reader serves at most one stream piece and never past the loaded
// chunk, is empty at the range's end and refuses to go back to an earlier
// chunk or to a chunk file that went away.
TEST_F(ProtectedViewStoreAssembledWriteTest, TheChunkReaderOnlyMovesForwardInBoundedPieces) {
    std::string text;
    for (int at = 0; at < 600000; ++at) text.push_back(static_cast<char>('a' + at % 26));
    const std::string assemblyID = staged(0, text, 300000);
    const fs::path directory = assemblyOf(assemblyID);
    const auto state = Internals::validatedWriteAssembly(*store, directory, assemblyID);
    const auto piece = [&](std::int64_t from, std::int64_t count) {
        return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    };
    constexpr std::int64_t kPiece = TrustedChunkedContentAuthority::streamPiece;

    const auto read = Internals::writeAssemblyPatchReader(*store, directory, state);
    EXPECT_EQ(textOf(read(0, kPiece + 1)), piece(0, kPiece));
    EXPECT_EQ(textOf(read(kPiece, kPiece)), piece(kPiece, 300000 - kPiece));
    EXPECT_EQ(textOf(read(300000, kPiece)), piece(300000, kPiece));
    EXPECT_EQ(textOf(read(300000 + kPiece, kPiece)), piece(300000 + kPiece, 300000 - kPiece));
    EXPECT_TRUE(read(600000, 1).empty());

    const std::string stream = R"(corruptStore("write assembly stream"))";
    const auto backwards = Internals::writeAssemblyPatchReader(*store, directory, state);
    EXPECT_EQ(textOf(backwards(300000, 10)), piece(300000, 10));
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(backwards(299990, 5)); }), stream);

    const auto lost = Internals::writeAssemblyPatchReader(*store, directory, state);
    EXPECT_EQ(textOf(lost(0, 10)), piece(0, 10));
    fs::remove(directory / internal::TrustedWriteAssemblyPersistedChunk::fileName(1));
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(lost(300000, 10)); }), stream);

    // A chunk that cannot even be opened fails the stream the same way.
    const auto gone = Internals::writeAssemblyPatchReader(*store, directory, state);
    fs::remove_all(directory);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(gone(0, 10)); }), stream);
}

// A chunk file whose bytes no longer match the state is refused before any
// content is written.
TEST_F(ProtectedViewStoreAssembledWriteTest, AChunkFileThatNoLongerMatchesItsStateIsRefusedBeforeWriting) {
    const auto chunks = write(0, "ABCDEF");
    const std::string assemblyID = stageAll(*store, chunks);
    auto forged = chunks[1];
    forged.bytes = bytesOf("xyz");
    const fs::path chunkFile = assemblyOf(assemblyID) / internal::TrustedWriteAssemblyPersistedChunk::fileName(1);
    fs::remove(chunkFile);
    test_support::writeFile(chunkFile, TrustedCanonical::encode(internal::TrustedWriteAssemblyPersistedChunk::of(forged)),
                            0400);
    const auto before = snapshot(made.root);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(assemble("request-1", assemblyID)); }),
              R"(corruptStore("write assembly sequence"))");
    EXPECT_EQ(snapshot(made.root), before);
}

// --- Refusals -------------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreAssembledWriteTest, RefusalsWriteNothing) {
    struct Call {
        std::string requestID = "request-1";
        std::string assemblyID;
        Coordinate base;
        TrustedNodeMetadata metadata;
    };
    struct Row {
        const char* what;
        std::function<void(Call&)> setUp;  // stages what the row needs
        std::string expected;
    };
    const auto stagedWith = [&](const std::string& mutationID, const std::function<void(Chunk&)>& change) {
        auto chunks = write(0, "ABCDEF", 3, mutationID);
        for (auto& chunk : chunks) change(chunk);
        return stageAll(*store, chunks);
    };
    const std::vector<Row> rows = {
        {"request id", [&](Call& c) { c.requestID = ""; c.assemblyID = staged(0, "ABC", 3, "w-1"); },
         R"(invalidInput("request id"))"},
        {"assembly id not hex", [](Call& c) { c.assemblyID = "ABC"; }, R"(invalidInput("write assembly id"))"},
        {"assembly id upper case", [](Call& c) { c.assemblyID = std::string(64, 'A'); },
         R"(invalidInput("write assembly id"))"},
        {"one chunk missing", [&](Call& c) { c.assemblyID = stageAll(*store, {write(0, "ABCDEF", 3, "w-2")[0]}); },
         R"(conflict("write assembly incomplete"))"},
        {"another route",
         [&](Call& c) {
             c.assemblyID = staged(0, "ABC", 3, "w-3");
             c.base.routeHash = hashOf("other route");
         },
         R"(conflict("write assembly incomplete"))"},
        {"another inode", [&](Call& c) { c.assemblyID = stagedWith("w-4", [](Chunk& k) { k.inode = 5; }); },
         R"(conflict("write assembly target changed"))"},
        {"another base version",
         [&](Call& c) { c.assemblyID = stagedWith("w-5", [](Chunk& k) { k.baseItemVersion = hashOf("base"); }); },
         R"(conflict("write assembly target changed"))"},
        {"a directory",
         [&](Call& c) { c.assemblyID = stagedWith("w-6", [](Chunk& k) { k.logicalID = idOf("docs"); }); },
         R"(conflict("write assembly target changed"))"},
        {"node metadata",
         [&](Call& c) {
             c.assemblyID = staged(0, "ABC", 3, "w-7");
             c.metadata.mode = 01000;
         },
         R"(invalidInput("node metadata"))"},
        {"object bytes",
         [&](Call& c) {
             c.assemblyID =
                 staged(static_cast<std::uint64_t>(made.limits.maximumObjectBytes) - 5, "ABCDEFGHIJ", 5, "w-8");
         },
         R"(limitExceeded("object bytes"))"},
        // Two faults at once: the earlier check wins.
        {"incomplete before the target",
         [&](Call& c) {
             auto chunks = write(0, "ABCDEF", 3, "w-9");
             chunks[0].inode = 5;
             c.assemblyID = stageAll(*store, {chunks[0]});
         },
         R"(conflict("write assembly incomplete"))"},
        {"target before the metadata",
         [&](Call& c) {
             c.assemblyID = stagedWith("w-10", [](Chunk& k) { k.inode = 5; });
             c.metadata.mode = 01000;
         },
         R"(conflict("write assembly target changed"))"},
        {"metadata before the object bytes",
         [&](Call& c) {
             c.assemblyID =
                 staged(static_cast<std::uint64_t>(made.limits.maximumObjectBytes) - 5, "ABCDEFGHIJ", 5, "w-11");
             c.metadata.mode = 01000;
         },
         R"(invalidInput("node metadata"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Call call;
        call.base = made.view;
        call.metadata = file().metadata;
        row.setUp(call);
        const auto before = snapshot(made.root);
        EXPECT_EQ(outcomeOf([&] {
                      static_cast<void>(store->prepareProjectionAssembledWrite(call.requestID, call.assemblyID,
                                                                               call.base, call.metadata));
                  }),
                  row.expected);
        EXPECT_EQ(snapshot(made.root), before);
    }
    EXPECT_TRUE(store->pendingProjectionCandidates().empty());
}

TEST_F(ProtectedViewStoreAssembledWriteTest, APendingGenesisImportRefusesTheWrite) {
    const auto genesis = protected_view_store_genesis_import_test_support::pendingGenesisStore(tree / "genesis");
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(genesis.prepareProjectionAssembledWrite("request-1", hashOf("assembly"),
                                                                            made.view, file().metadata));
              }),
              R"(conflict("genesis import is pending"))");
}

// --- Replay ---------------------------------------------------------------------------------------------

// The same request over the same assembly replays without writing; over
// another assembly's bytes it is a replay mismatch; once the assembly is
// retired the call fails reading it although the transaction exists.
TEST_F(ProtectedViewStoreAssembledWriteTest, TheSameRequestReplaysAndOtherStagedBytesAreAMismatch) {
    const std::string assemblyID = staged(100, "ABCDEFGHIJ");
    const auto first = assemble("request-1", assemblyID);
    passed.clear();
    const auto before = snapshot(made.root);
    EXPECT_EQ(assemble("request-1", assemblyID), first);
    EXPECT_TRUE(passed.empty());
    EXPECT_EQ(snapshot(made.root), before);

    store->retireProjectionWriteAssembly(assemblyRecovery(), "write-1");
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(assemble("request-1", assemblyID)); }), "ENOENT");
    EXPECT_EQ(staged(100, "abcdefghij"), assemblyID);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(assemble("request-1", assemblyID)); }),
              "requestReplayMismatch");
    EXPECT_EQ(store->pendingProjectionCandidates().size(), 1u);
}

// --- Crashes --------------------------------------------------------------------------------------------

// A crash at each failpoint an assembled write or a truncate passes: the
// parent reopens the store, settles it with projection recovery at the
// authority's head and repeats the call, which prepares the mutation or
// replays it, with the result of a run without a crash.
TEST(ProtectedViewStoreAssembledWriteCrashTest, ACrashAtEveryStepIsSettledAndTheRepeatedCallPreparesOrReplays) {
    TempTree tree;
    struct Operation {
        const char* name;
        // Stages what the call needs on a fresh store; returns its argument.
        std::function<std::string(const Store&, const AssemblyStore&)> setUp;
        std::function<Prepared(const Store&, const AssemblyStore&, const std::string&)> call;
    };
    const auto contentIn = [](const Store& store, const Prepared& prepared) {
        return textOf(store.projectionRead(coordinateOf(prepared.candidate.publication.newView), idOf("a"), 0, 1024));
    };
    const auto metadataOf = [](const Store& store, const AssemblyStore& made) {
        return fileIn(store, made.view.viewHash).metadata;
    };
    const std::vector<Operation> operations = {
        {"assembledWrite",
         [](const Store& store, const AssemblyStore& made) {
             return stageAll(store, writeOn(store, made, 100, "ABCDEFGHIJ", 4, "write-1"));
         },
         [&](const Store& store, const AssemblyStore& made, const std::string& assemblyID) {
             return store.prepareProjectionAssembledWrite("request-1", assemblyID, made.view,
                                                          metadataOf(store, made));
         }},
        {"truncate", [](const Store& store, const AssemblyStore& made) {
             return fileIn(store, made.view.viewHash).itemVersion;
         },
         [&](const Store& store, const AssemblyStore& made, const std::string& version) {
             return store.prepareProjectionTruncate("request-1", made.view, idOf("a"), version, 20,
                                                    metadataOf(store, made));
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        std::vector<Failpoint> points;  // passed by a run without a crash
        std::optional<Prepared> expected;
        std::string expectedContent;
        {
            const AssemblyStore clean =
                makeAssemblyStore(tree / (std::string("clean-") + operation.name), assemblyLimits(), true, kForty);
            const std::string argument = operation.setUp(clean.open(), clean);
            const auto store = clean.open([&points](Failpoint point) { points.push_back(point); });
            expected = operation.call(store, clean, argument);
            expectedContent = contentIn(store, *expected);
        }
        // Content chunk and manifest, overlay event and checkpoint, route
        // and view, then the transaction up to "PREPARED".
        const std::vector<Failpoint> table = {
            Failpoint::beforeImmutableWrite,  Failpoint::afterContentChunkDurable,
            Failpoint::beforeImmutableWrite,  Failpoint::afterContentManifestDurable,
            Failpoint::beforeImmutableWrite,  Failpoint::afterOverlayWALDurable,
            Failpoint::beforeImmutableWrite,  Failpoint::afterOverlayCheckpointDurable,
            Failpoint::beforeImmutableWrite,  Failpoint::beforeImmutableWrite,
            Failpoint::beforeImmutableWrite,  Failpoint::afterPendingTransactionDurable,
            Failpoint::beforeImmutableWrite,  Failpoint::afterTransactionRecordDurable,
            Failpoint::afterPreparedTransactionDurable};
        ASSERT_EQ(points, table);

        for (std::size_t crashAt = 0; crashAt < points.size(); ++crashAt) {
            SCOPED_TRACE("step " + std::to_string(crashAt) + ": " + std::string(rawValue(points[crashAt])));
            const AssemblyStore made = makeAssemblyStore(
                tree / (std::string(operation.name) + "-" + std::to_string(crashAt)), assemblyLimits(), true, kForty);
            const std::string argument = operation.setUp(made.open(), made);
            const int status = test_support::runInCrashingChild([&] {
                std::size_t count = 0;
                const auto store = made.open([&](Failpoint) {
                    if (count++ == crashAt) ::_exit(test_support::kCrashedStatus);
                });
                static_cast<void>(operation.call(store, made, argument));
            });
            ASSERT_EQ(status, test_support::kCrashedStatus);

            std::vector<Failpoint> again;
            const auto store = made.open([&again](Failpoint point) { again.push_back(point); });
            EXPECT_TRUE(temporariesBelow(made.root).empty());
            const TrustedProjectionAuthorityHead head{1, hashOf("receipt-1"), made.view};
            ASSERT_EQ(outcomeOf([&] { static_cast<void>(store.recoverProjection(head, {})); }), "ok");
            again.clear();
            std::optional<Prepared> repeated;
            ASSERT_EQ(outcomeOf([&] { repeated = operation.call(store, made, argument); }), "ok");
            // A prepared transaction replays without writing; anything less
            // is prepared again.
            EXPECT_EQ(again.empty(), crashAt + 1 == points.size());
            EXPECT_EQ(repeated->candidate.publication.transactionID, expected->candidate.publication.transactionID);
            EXPECT_EQ(repeated->eventSequence, expected->eventSequence);
            EXPECT_EQ(contentIn(store, *repeated), expectedContent);
            EXPECT_EQ(operation.call(store, made, argument), *repeated);
            const auto pending = store.pendingProjectionCandidates();
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].candidateDigest, repeated->candidate.candidateDigest);
        }
    }
}

}  // namespace orvel::trusted_core::protected_view_store_assembled_write_tests
