/*
 * Builds write assemblies in temporary stores, through staging calls or by laying out the files by
 * hand, then changes single files and compares what the store accepts or refuses. An assembly
 * directory holds one state file, which records the digests of the accepted chunks, and one file
 * per chunk; a chunk file is published before the state that names it. Damage done to an existing
 * assembly therefore comes after a store has been opened, because opening reads assemblies whole
 * and would refuse them first. Refusals are compared as exact text, so a row also pins which check
 * answers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreWriteAssemblyTestSupport.hpp"

// The write-assembly area on disk: assembly IDs and chunk files byte for
// byte, and the two readers of an assembly directory, the whole check that
// reads every chunk file and the inventory check of staging and reaping.

namespace orvel::trusted_core::protected_view_store_write_assembly_area_tests {

namespace fs = std::filesystem;
using namespace protected_view_store_write_assembly_test_support;
using protected_view_store_test_support::isPresent;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Chunk = TrustedProjectionWriteAssemblyChunk;
using Internals = TrustedProtectedViewStoreInternals;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;

// GoogleTest builds a new fixture object for every test, so names such as "store" can recur from
// test to test, while within one test the loops must number their stores.
class ProtectedViewStoreWriteAssemblyAreaTest : public ::testing::Test {
protected:
    TempTree tree;
};

// Replaces a file of the store by hand, keeping its mode.
void rewrite(const fs::path& file, const std::string& content, mode_t mode) {
    // Chunk files have mode 0400, which a process other than root cannot open for writing, while
    // removing one needs only write permission on the directory. The content is a finished string
    // before this runs, so a caller may pass what it has just read from the same file.
    fs::remove(file);
    test_support::writeFile(file, content, mode);
}

// Pins the ID and the file formats to literal values rather than to a second run of the encoder. A
// change of field order, spacing or hashed fields fails here even where writer and reader still
// agree with each other.
TEST_F(ProtectedViewStoreWriteAssemblyAreaTest, AssemblyIDsAndChunkFilesAreTheCanonicalVectors) {
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto store = made.open();
    // SHA-256 of {"checkoutId":"checkout-1","mutationId":"mutation-1",
    // "recoveryIdentityHash":"cc…c","version":1}, computed apart from this code.
    const std::string recovery(64, 'c');
    const std::string id = "6370cfc0193a66d61d830eac27f3d24daf6d8dca20e8772e1a28350ba508e146";
    EXPECT_EQ(Internals::writeAssemblyID(store, recovery, "mutation-1"), id);
    EXPECT_EQ(Internals::writeAssemblyID(store, recovery, "mutation-1"), id) << "stable";
    EXPECT_NE(Internals::writeAssemblyID(store, recovery, "mutation-2"), id);
    // The second store shares the clock and the limits and asks with the same recovery hash and
    // mutation ID. The root differs too but is not among the hashed fields, so the checkout ID is
    // what must change the result.
    auto otherCheckout =
        protected_view_store_admission_test_support::admissionConfiguration(tree / "other", made.clock, made.limits);
    otherCheckout.checkoutID = "checkout-2";
    protected_view_store_test_support::makeDirectory(tree / "other");
    const TrustedProtectedViewStore other(otherCheckout);
    EXPECT_NE(Internals::writeAssemblyID(other, recovery, "mutation-1"), id);
    // The length of 64 is right and only the case is wrong: an uppercase hash is refused, not
    // folded to lowercase, so one identity cannot be spelled in two ways.
    EXPECT_EQ(outcomeOf([&] { Internals::writeAssemblyID(store, std::string(64, 'C'), "mutation-1"); }),
              R"(invalidInput("write recovery identity"))");
    EXPECT_EQ(outcomeOf([&] { Internals::writeAssemblyID(store, recovery, std::string(161, 'm')); }),
              R"(invalidInput("write mutation id"))");

    // Index 0, offset 100 and a total of 10 bytes, all carried by this one chunk. It is therefore
    // also the final chunk, and the receipt repeats offset 100 and total 10.
    Chunk chunk = ownedChunk(made.view, "mutation-1", 0, 100, 10, "0123456789");
    chunk.recoveryIdentityHash = recovery;
    chunk.finalChunk = true;
    const auto receipt = store.stageProjectionWriteChunk(chunk);
    EXPECT_EQ(receipt, (TrustedProjectionWriteAssemblyReceipt{id, 0, true, 100, 10}));
    const fs::path directory = made.area() / id;
    EXPECT_EQ(test_support::namesIn(directory), (std::vector<std::string>{"chunk-0000000000000000.json", "state.json"}));
    EXPECT_EQ(test_support::readFile(directory / "chunk-0000000000000000.json"),
              R"({"bytes":"MDEyMzQ1Njc4OQ==","chunkDigest":"84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882",)"
              R"("chunkIndex":0,"finalChunk":true,"offset":100,"totalBytes":10,"version":1})");
    // A chunk file is immutable once published, hence 0400; the state is replaced as chunks are
    // accepted and stays 0600. Readers check these modes, so a chunk file left at 0600 would be
    // refused later.
    EXPECT_EQ(test_support::permissionsOf(directory / "chunk-0000000000000000.json"), 0400u);
    EXPECT_EQ(test_support::permissionsOf(directory / "state.json"), 0600u);
    EXPECT_EQ(test_support::permissionsOf(directory), 0700u);
    EXPECT_EQ(test_support::readFile(directory / "state.json"), TrustedCanonical::encode(stateAfter({chunk})));
}

// Each row changes one thing in a directory whose state records chunks 0 and 1, so chunk 2 is the
// one file allowed ahead of the state. Two expected outcomes per row show where the readers
// differ: the inventory goes by the state and the file names, so damage inside a chunk file passes
// it.
TEST_F(ProtectedViewStoreWriteAssemblyAreaTest, ADirectoryHoldsItsStateItsChunksAndAtMostTheNextChunk) {
    const std::string orphan = R"(corruptStore("write assembly orphan"))";
    struct Row {
        const char* name;
        // Changes the directory of an assembly holding chunks 0 and 1 of three.
        std::function<void(const fs::path&, const std::vector<Chunk>&)> change;
        std::string whole;      // validatedWriteAssembly
        std::string inventory;  // writeAssemblyInventory
    };
    // Leaves a chunk file as staging does before it replaces the state: right name, right mode,
    // not yet recorded.
    const auto publish = [](const fs::path& directory, const Chunk& chunk) {
        test_support::writeFile(directory / TrustedWriteAssemblyPersistedChunk::fileName(chunk.chunkIndex),
                                TrustedCanonical::encode(TrustedWriteAssemblyPersistedChunk::of(chunk)), 0400);
    };
    const std::vector<Row> rows = {
        {"asStaged", [](const fs::path&, const std::vector<Chunk>&) {}, "ok", "ok"},
        {"nextChunkPublishedBeforeItsState",
         [&](const fs::path& d, const std::vector<Chunk>& c) { publish(d, c[2]); }, "ok", "ok"},
        {"nextChunkAndOneMore",
         [&](const fs::path& d, const std::vector<Chunk>& c) {
             // Chunk 2 alone is accepted by the row above, so the refusal here comes from chunk 3.
             publish(d, c[2]);
             Chunk beyond = c[2];
             beyond.chunkIndex = 3;
             publish(d, beyond);
         },
         orphan, orphan},
        {"chunkBeyondTheNext",
         [&](const fs::path& d, const std::vector<Chunk>& c) {
             // Chunk 2 stays absent, so this file leaves a gap: with two chunks recorded, index 3
             // is refused even as the only extra file.
             Chunk beyond = c[2];
             beyond.chunkIndex = 3;
             publish(d, beyond);
         },
         orphan, orphan},
        {"entryOfAnotherName",
         [](const fs::path& d, const std::vector<Chunk>&) { test_support::writeFile(d / "notes.txt", "x", 0600); },
         orphan, orphan},
        {"nextChunkWithOtherBytes",
         [&](const fs::path& d, const std::vector<Chunk>& c) {
             // Two bytes replace two bytes, so the lengths still add up, and the file carries a
             // digest made for its new bytes. The state holds no digest for chunk 2 yet, so there
             // is nothing for the new bytes to contradict.
             Chunk other = c[2];
             other.bytes = {'?', '?'};
             publish(d, other);
         },
         "ok", "ok"},
        {"nextChunkNotMatchingItsDigest",
         [&](const fs::path& d, const std::vector<Chunk>& c) {
             // The bytes stay right and only the stored digest is wrong, so even an unrecorded
             // chunk must agree with itself when it is read.
             auto file = TrustedWriteAssemblyPersistedChunk::of(c[2]);
             file.chunkDigest = std::string(64, 'f');
             test_support::writeFile(d / TrustedWriteAssemblyPersistedChunk::fileName(2), TrustedCanonical::encode(file),
                                     0400);
         },
         R"(corruptStore("write assembly chunk"))", "ok"},
        {"recordedChunkMissing",
         [](const fs::path& d, const std::vector<Chunk>&) {
             // The whole check fails on opening the missing file, the inventory on the missing
             // name, hence two different messages.
             fs::remove(d / TrustedWriteAssemblyPersistedChunk::fileName(1));
         },
         R"(corruptStore("invalid regular file"))", R"(corruptStore("write assembly inventory"))"},
        {"recordedChunkNotMatchingItsDigest",
         [](const fs::path& d, const std::vector<Chunk>& c) {
             // The digest of the original bytes stays in the file, so the new bytes no longer fit
             // it.
             auto file = TrustedWriteAssemblyPersistedChunk::of(c[1]);
             file.bytes = {'!', '!'};
             rewrite(d / TrustedWriteAssemblyPersistedChunk::fileName(1), TrustedCanonical::encode(file), 0400);
         },
         R"(corruptStore("write assembly chunk"))", "ok"},
        {"stateHashOfAnotherIdentity",
         [](const fs::path& d, const std::vector<Chunk>& c) {
             // The identity is exactly the right one; only the hash over it is wrong. Both readers
             // decode the state, so both refuse it.
             auto state = stateAfter({c[0], c[1]});
             state.stateHash = std::string(64, '0');
             rewrite(d / TrustedWriteAssemblyState::fileName, TrustedCanonical::encode(state), 0600);
         },
         R"(corruptStore("write assembly state"))", R"(corruptStore("write assembly state"))"},
        {"digestCountOtherThanTheChunkCount",
         [](const fs::path& d, const std::vector<Chunk>& c) {
             auto state = stateAfter({c[0], c[1]});
             state.identity.chunkDigests.pop_back();
             // Sealing again makes the hash fit the shortened identity. Without it the row would
             // fail on the hash, as the row above does, and would not reach the count: one digest
             // against two chunks.
             state = TrustedWriteAssemblyState::sealing(state.identity);
             rewrite(d / TrustedWriteAssemblyState::fileName, TrustedCanonical::encode(state), 0600);
         },
         R"(corruptStore("write assembly state"))", R"(corruptStore("write assembly state"))"},
        {"stateOfAnotherAssembly",
         [](const fs::path& d, const std::vector<Chunk>& c) {
             // Another mutation ID gives another assembly ID, so this state is sound in itself but
             // does not belong to the directory's name. It records chunk 0 only, which leaves the
             // chunk 1 file in the place of an allowed next chunk, and the identity is what gets
             // refused.
             Chunk other = c[0];
             other.mutationID = "write-2";
             rewrite(d / TrustedWriteAssemblyState::fileName, TrustedCanonical::encode(stateAfter({other})), 0600);
         },
         R"(corruptStore("write assembly identity"))", R"(corruptStore("write assembly identity"))"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AssemblyStore made = makeAssemblyStore(tree / ("store-" + std::to_string(n++)));
        // Six bytes cut by two give "ab", "cd" and "ef". The first two are written with their
        // state; the third is left for the rows to publish or alter.
        const auto chunks = chunksOf(made.view, "write-1", "abcdef", 2);
        const fs::path directory = writeAssemblyByHand(made, {chunks[0], chunks[1]});
        // Opened first: its open would refuse most of these directories.
        const auto store = made.open();
        row.change(directory, chunks);
        const std::string id = directory.filename();
        EXPECT_EQ(outcomeOf([&] { Internals::validatedWriteAssembly(store, directory, id); }), row.whole);
        EXPECT_EQ(outcomeOf([&] { Internals::writeAssemblyInventory(store, directory, id); }), row.inventory);
    }
}

// Every chunk file is read in the assembly directory opened once, and each
// one, the first or a later one, recorded or published ahead of its state,
// is proven as a record file on its own: a regular file of one link, mode
// 0400, no extended ACL, never reached through a link. Each file below
// stands in for a valid chunk of the same bytes.
TEST_F(ProtectedViewStoreWriteAssemblyAreaTest, EveryChunkFileIsProvenOnItsOwnWhereverItStands) {
    struct Change {
        const char* name;
        // The second path lies beside the store root, not in it, so a copy or an extra link put
        // there is not itself a stray entry of the store.
        std::function<void(const fs::path& file, const fs::path& aside)> apply;
        std::string outcome;
    };
    const std::vector<Change> changes = {
        {"the same bytes again",
         [](const fs::path& f, const fs::path&) { rewrite(f, test_support::readFile(f), 0400); }, "ok"},
        {"a link to a copy",
         [](const fs::path& f, const fs::path& aside) {
             // The target has the right bytes and the right mode, so being reached through a link
             // is the only thing left to refuse.
             test_support::writeFile(aside, test_support::readFile(f), 0400);
             fs::remove(f);
             fs::create_symlink(aside, f);
         },
         R"(corruptStore("invalid regular file"))"},
        {"a second link", [](const fs::path& f, const fs::path& aside) { fs::create_hard_link(f, aside); },
         R"(corruptStore("invalid regular file"))"},
        {"a FIFO",
         [](const fs::path& f, const fs::path&) {
             // Opening a FIFO for reading normally waits for a writer, so a reader that opened it
             // in blocking mode before checking its type would hang here instead of returning the
             // expected refusal.
             fs::remove(f);
             // A failed ASSERT inside a lambda leaves the lambda only; the test is marked failed,
             // but the loop below goes on.
             ASSERT_EQ(::mkfifo(f.c_str(), 0400), 0);
         },
         R"(corruptStore("invalid regular file"))"},
        {"mode 0600", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); },
         R"(corruptStore("invalid immutable mode"))"},
        {"an extended ACL",
         [](const fs::path& f, const fs::path&) {
             ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
             ASSERT_EQ(test_support::addExtendedAcl(f), 0) << std::strerror(errno);
             // With the mode back at 0400 the mode check has nothing to object to, and the outcome
             // has to come from the ACL.
             ASSERT_EQ(::chmod(f.c_str(), 0400), 0);
         },
         "unsupportedStore"},
    };
    // Chunks 0 and 1 of three are recorded; chunk 2 is published ahead of
    // its state.
    int n = 0;
    for (const std::int64_t index : {0, 1, 2}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string("chunk ") + std::to_string(index) + ": " + change.name);
            const fs::path root = tree / ("store-" + std::to_string(n));
            // The counter advances here, after the root has used it, so a store and its aside path
            // share a number. Three indexes times six changes make 18 separate stores.
            const fs::path aside = tree / ("aside-" + std::to_string(n++));
            const AssemblyStore made = makeAssemblyStore(root);
            const auto chunks = chunksOf(made.view, "write-1", "abcdef", 2);
            const fs::path directory = writeAssemblyByHand(made, {chunks[0], chunks[1]});
            test_support::writeFile(directory / TrustedWriteAssemblyPersistedChunk::fileName(2),
                                    TrustedCanonical::encode(TrustedWriteAssemblyPersistedChunk::of(chunks[2])), 0400);
            // This open must leave the unrecorded chunk 2 in place, since for index 2 the change
            // below works on that very file.
            const auto store = made.open();
            change.apply(directory / TrustedWriteAssemblyPersistedChunk::fileName(index), aside);
            EXPECT_EQ(outcomeOf([&] { Internals::validatedWriteAssembly(store, directory, directory.filename()); }),
                      change.outcome);
            // A new open has to answer as the direct check does, so the proof of a chunk file also
            // guards the way into the store.
            EXPECT_EQ(outcomeOf([&] { static_cast<void>(made.open()); }), change.outcome);
        }
    }
}

TEST_F(ProtectedViewStoreWriteAssemblyAreaTest, StagingMeetsOtherAssembliesByTheirInventoryAndOpeningReadsThemWhole) {
    // A chunk file of one assembly no longer matches its digest: staging
    // another write does not read it, while the store's open refuses it.
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto chunks = chunksOf(made.view, "write-1", "abcdef", 2);
    {
        const auto store = made.open();
        for (const auto& chunk : chunks) store.stageProjectionWriteChunk(chunk);
    }
    const fs::path directory = assemblyDirectory(made, chunks[0]);
    // Only the bytes change; the digest copied from the original "cd" stays, which is what makes
    // the file contradict itself.
    auto damaged = TrustedWriteAssemblyPersistedChunk::of(chunks[1]);
    damaged.bytes = {'!', '!'};
    const std::string damagedBytes = TrustedCanonical::encode(damaged);

    {
        const auto store = made.open();
        rewrite(directory / TrustedWriteAssemblyPersistedChunk::fileName(1), damagedBytes, 0400);
        // "xy" cut by two is a single chunk, so index 0 of a separate write is accepted while the
        // damaged assembly lies beside it.
        EXPECT_EQ(store.stageProjectionWriteChunk(chunksOf(made.view, "write-2", "xy", 2)[0]).acceptedChunkIndex, 0);
        // Where the chunks are consumed they are read whole.
        EXPECT_EQ(outcomeOf([&] { Internals::validatedWriteAssembly(store, directory, directory.filename()); }),
                  R"(corruptStore("write assembly chunk"))");
    }
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(made.open()); }), R"(corruptStore("write assembly chunk"))");
}

TEST_F(ProtectedViewStoreWriteAssemblyAreaTest, AChunkIsBoundToItsAssemblyByTheStateWithoutReadingEarlierChunks) {
    // Chunk 0 of a write no longer matches its digest: the next chunk of
    // the same write is still bound and accepted by its "state.json" alone,
    // while the assembly is refused wherever it is read whole.
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto chunks = chunksOf(made.view, "write-1", "abcdef", 2);
    const fs::path directory = assemblyDirectory(made, chunks[0]);
    auto damaged = TrustedWriteAssemblyPersistedChunk::of(chunks[0]);
    damaged.bytes = {'!', '!'};
    {
        const auto store = made.open();
        store.stageProjectionWriteChunk(chunks[0]);
        store.stageProjectionWriteChunk(chunks[1]);
        // The damage comes after chunks 0 and 1 were accepted, so the state already holds the
        // digest of the original chunk 0.
        rewrite(directory / TrustedWriteAssemblyPersistedChunk::fileName(0), TrustedCanonical::encode(damaged), 0400);
        EXPECT_EQ(store.stageProjectionWriteChunk(chunks[2]),
                  (TrustedProjectionWriteAssemblyReceipt{directory.filename(), 2, true, 4096, 6}));
        // The new state equals one made from the undamaged chunks: the digest of chunk 0 was
        // carried over from the old state, not computed again from the file.
        EXPECT_EQ(test_support::readFile(directory / TrustedWriteAssemblyState::fileName),
                  TrustedCanonical::encode(stateAfter(chunks)));
        EXPECT_EQ(outcomeOf([&] { Internals::validatedWriteAssembly(store, directory, directory.filename()); }),
                  R"(corruptStore("write assembly chunk"))");
    }
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(made.open()); }), R"(corruptStore("write assembly chunk"))");
}

TEST_F(ProtectedViewStoreWriteAssemblyAreaTest, AChunkPublishedBeforeItsStateIsRepublishedOnlyWithTheSameBytes) {
    // As a staging call that stopped between the chunk file and the state
    // leaves it: chunk 1 is on disk, the state names chunk 0 alone.
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto chunks = chunksOf(made.view, "write-1", "abcdef", 3);
    const fs::path directory = writeAssemblyByHand(made, {chunks[0]});
    test_support::writeFile(directory / TrustedWriteAssemblyPersistedChunk::fileName(1),
                            TrustedCanonical::encode(TrustedWriteAssemblyPersistedChunk::of(chunks[1])), 0400);
    const auto store = made.open();
    Chunk other = chunks[1];
    // The length is the same as that of "def", so offsets and total still fit and only the content
    // can cause the refusal.
    other.bytes = {'x', 'y', 'z'};
    EXPECT_EQ(outcomeOf([&] { store.stageProjectionWriteChunk(other); }),
              R"(corruptStore("immutable identity collision"))");
    // The refused call left the published file and the state usable: the original bytes are
    // accepted afterwards, and the state moves on to name both chunks.
    EXPECT_EQ(store.stageProjectionWriteChunk(chunks[1]),
              (TrustedProjectionWriteAssemblyReceipt{directory.filename(), 1, true, 4096, 6}));
    EXPECT_EQ(test_support::readFile(directory / TrustedWriteAssemblyState::fileName),
              TrustedCanonical::encode(stateAfter(chunks)));
}

TEST_F(ProtectedViewStoreWriteAssemblyAreaTest, TheStoreOpensOverAnAssemblyOfMoreChunksThanAGenerationHasEntries) {
    // An assembly directory may hold up to maximumOverlayOperations + 3
    // entries, whatever the generation bound: these limits allow 1024
    // generation entries and 100000 chunks, and one write of 1100 chunks is
    // staged with a temporary of an interrupted state replacement beside it.
    auto limits = assemblyLimits();
    // Guards the premise: 1024 + 64 is 1088, below 1100. With a larger generation bound the test
    // could pass without showing that the two limits are separate.
    ASSERT_LT(limits.maximumGenerationEntries + 64, 1100);
    const AssemblyStore made = makeAssemblyStore(tree / "store", limits, false);
    const auto chunks = chunksOf(made.view, "write-1", std::string(1101, 'w'), 1);
    // Chunks 0 to 1099 are laid out by hand and chunk 1100, the final one, is kept for a real
    // staging call. With the state and the temporary, the first open meets 1102 entries.
    const std::vector<Chunk> staged(chunks.begin(), chunks.begin() + 1100);
    const fs::path directory = writeAssemblyByHand(made, staged);
    // The name has to come from the store's own generator: the open removes such a file as a
    // leftover, while a file of another name would be refused as an orphan.
    const fs::path temporary = directory / TrustedStoreDisk::newTemporaryName();
    test_support::writeFile(temporary, "{}", 0600);

    const auto store = made.open();
    EXPECT_FALSE(isPresent(temporary));
    EXPECT_EQ(store.stageProjectionWriteChunk(chunks[1100]),
              (TrustedProjectionWriteAssemblyReceipt{directory.filename(), 1100, true, 4096, 1101}));
    // The directory now holds 1101 chunk files and the state, and opening reads it whole once
    // more.
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(made.open()); }), "ok");
}

}  // namespace orvel::trusted_core::protected_view_store_write_assembly_area_tests
