#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreWriteAssemblyTestSupport.hpp"

// Reaping remembers the checked summary of each live assembly's state
// between calls: a state file changed after it was read, in place or by
// replacement, is read and judged again.

namespace orvel::trusted_core::protected_view_store_write_assembly_inventory_tests {

namespace fs = std::filesystem;
using namespace protected_view_store_write_assembly_test_support;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Internals = TrustedProtectedViewStoreInternals;

// Overwrites the bytes of `path` from offset 0, keeping its inode.
void overwriteInPlace(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(ProtectedViewStoreWriteAssemblyInventoryTest, AStateChangedAfterAReapIsReadAgain) {
    struct Row {
        const char* name;
        bool inPlace;    // rewritten through the same inode, else replaced by a new file
        bool valid;      // another valid state (lease "lease-2"), else garbage of the same length
        const char* reap;  // outcome of the reap after the change
    };
    const std::vector<Row> rows = {
        {"in place, other valid state", true, true, "ok"},
        {"in place, garbage", true, false, R"(corruptStore("invalid canonical record"))"},
        {"replaced, other valid state", false, true, "ok"},
        {"replaced, garbage", false, false, R"(corruptStore("invalid canonical record"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const AssemblyStore made = makeAssemblyStore(tree / "store");
        const auto store = made.open();
        const auto chunks = chunksOf(made.view, "write-1", "0123456789", 5);
        store.stageProjectionWriteChunk(chunks[0]);
        const fs::path state = assemblyDirectory(made, chunks[0]) / internal::TrustedWriteAssemblyState::fileName;
        // Twice, so that the second reap answers from what the first read.
        ASSERT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);
        const auto remembered = Internals::reapExpiredWriteAssemblies(store);
        ASSERT_EQ(remembered.size(), 1u);
        EXPECT_EQ(remembered[0].ownerLeaseID, std::optional<std::string>("lease-1"));

        auto other = chunks;
        other[0].ownerLeaseID = "lease-2";
        std::string bytes = TrustedCanonical::encode(stateAfter({other[0]}));
        const std::string before = test_support::readFile(state);
        ASSERT_EQ(bytes.size(), before.size());
        if (!row.valid) {
            bytes.assign(before.size(), 'x');
        }
        if (row.inPlace) {
            overwriteInPlace(state, bytes);
        } else {
            test_support::writeFile(state, bytes, 0600);
        }

        std::vector<internal::TrustedWriteAssemblySummary> live;
        EXPECT_EQ(outcomeOf([&] { live = Internals::reapExpiredWriteAssemblies(store); }), row.reap);
        if (row.valid) {
            ASSERT_EQ(live.size(), 1u);
            EXPECT_EQ(live[0].ownerLeaseID, std::optional<std::string>("lease-2"));
            // The chunk of lease "lease-1" no longer binds to the assembly.
            EXPECT_EQ(outcomeOf([&] { store.stageProjectionWriteChunk(chunks[1]); }), "requestReplayMismatch");
        }
    }
}

TEST(ProtectedViewStoreWriteAssemblyInventoryTest, ADirectoryChangedAfterAReapIsListedAgain) {
    struct Row {
        const char* name;
        std::string entry;  // made, or removed when it exists
        const char* reap;
    };
    const std::vector<Row> rows = {
        {"a stray file", "stray", R"(corruptStore("write assembly orphan"))"},
        {"the next chunk's file", internal::TrustedWriteAssemblyPersistedChunk::fileName(1), "ok"},
        {"a recorded chunk removed", internal::TrustedWriteAssemblyPersistedChunk::fileName(0),
         R"(corruptStore("write assembly inventory"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const AssemblyStore made = makeAssemblyStore(tree / "store");
        const auto store = made.open();
        const auto chunks = chunksOf(made.view, "write-1", "0123456789", 5);
        store.stageProjectionWriteChunk(chunks[0]);
        const fs::path directory = assemblyDirectory(made, chunks[0]);
        ASSERT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);
        ASSERT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);

        const fs::path entry = directory / row.entry;
        if (fs::exists(entry)) {
            fs::remove(entry);
        } else {
            test_support::writeFile(entry, "x", 0400);
        }
        EXPECT_EQ(outcomeOf([&] { Internals::reapExpiredWriteAssemblies(store); }), row.reap);
    }
}

// A staging call's reaping pass reads the state of every assembly changed
// since the last pass, and the call stages its chunk on the state of its
// own assembly: the one the pass read for it when it was the one changed,
// its own read when the pass went by what it remembered, never another
// write's. Two writes in turn, each state left as staging alone leaves it.
TEST(ProtectedViewStoreWriteAssemblyInventoryTest, InterleavedWritesStageEachChunkOnTheStateOfItsOwnAssembly) {
    TempTree tree;
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto store = made.open();
    const auto a = chunksOf(made.view, "write-a", "0123456789abcde", 5);
    const auto b = chunksOf(made.view, "write-b", "fghijklmnopqrst", 5);
    // a[1] and b[2] follow a chunk of their own write, a[2] and b[1] one of
    // the other's.
    const std::vector<std::pair<const TrustedProjectionWriteAssemblyChunk*, const char*>> steps = {
        {&a[0], "0 open"}, {&a[1], "1 open"}, {&b[0], "0 open"},
        {&a[2], "2 complete"}, {&b[1], "1 open"}, {&b[2], "2 complete"},
    };
    for (const auto& [chunk, expected] : steps) {
        SCOPED_TRACE(chunk->mutationID + " chunk " + std::to_string(chunk->chunkIndex));
        std::string outcome;
        EXPECT_EQ(outcomeOf([&] {
                      const auto receipt = store.stageProjectionWriteChunk(*chunk);
                      outcome = std::to_string(receipt.acceptedChunkIndex) + (receipt.complete ? " complete" : " open");
                  }),
                  "ok");
        EXPECT_EQ(outcome, expected);
    }
    for (const auto* write : {&a, &b}) {
        EXPECT_EQ(test_support::readFile(assemblyDirectory(made, write->front()) /
                                         internal::TrustedWriteAssemblyState::fileName),
                  TrustedCanonical::encode(stateAfter(*write)))
            << write->front().mutationID;
    }
}

// The assembly a chunk is for is judged by its call's reaping pass as every
// other one is, its names as well as its state, before staging looks at it:
// whether the pass reads its state (the file replaced since the last reap,
// by the same bytes or others) or goes by what it remembered of it, a damaged
// directory refuses the chunk with the directory's error, and an assembly the
// pass reclaims is met as no assembly.
TEST(ProtectedViewStoreWriteAssemblyInventoryTest, AChunkMeetsItsOwnAssemblyAsTheReapingPassJudgedIt) {
    using internal::TrustedWriteAssemblyPersistedChunk;
    using internal::TrustedWriteAssemblyState;
    const std::string gap = R"(conflict("write chunk gap"))";
    struct Row {
        const char* name;
        // Changes the assembly directory, holding chunks 0 and 1 of three.
        std::function<void(const fs::path&, AssemblyStore&)> change;
        std::string expected;  // the outcome of staging chunk 2
        bool removed = false;  // the pass reclaims the directory
    };
    const auto stateFile = [](const fs::path& directory) { return directory / TrustedWriteAssemblyState::fileName; };
    const auto chunksOfWrite = [](const AssemblyStore& made, const std::string& mutationID) {
        return chunksOf(made.view, mutationID, "0123456789", 4);
    };
    const std::vector<Row> rows = {
        {"as staged", [](const fs::path&, AssemblyStore&) {}, "accepted 2 complete"},
        {"a stray file", [](const fs::path& d, AssemblyStore&) { test_support::writeFile(d / "stray", "x", 0600); },
         R"(corruptStore("write assembly orphan"))"},
        {"a recorded chunk removed",
         [](const fs::path& d, AssemblyStore&) { fs::remove(d / TrustedWriteAssemblyPersistedChunk::fileName(1)); },
         R"(corruptStore("write assembly inventory"))"},
        {"a state that is not a record",
         [&](const fs::path& d, AssemblyStore&) {
             test_support::writeFile(stateFile(d), std::string(test_support::readFile(stateFile(d)).size(), 'x'), 0600);
         },
         R"(corruptStore("invalid canonical record"))"},
        {"the state of another write",
         [&](const fs::path& d, AssemblyStore& made) {
             const auto other = chunksOfWrite(made, "write-other");
             test_support::writeFile(stateFile(d), TrustedCanonical::encode(stateAfter({other[0], other[1]})), 0600);
         },
         R"(corruptStore("write assembly identity"))"},
        {"the state of another checkout",
         [&](const fs::path& d, AssemblyStore& made) {
             const auto chunks = chunksOfWrite(made, "write-1");
             auto identity = stateAfter({chunks[0], chunks[1]}).identity;
             identity.checkoutID = "checkout-2";
             test_support::writeFile(
                 stateFile(d), TrustedCanonical::encode(TrustedWriteAssemblyState::sealing(std::move(identity))), 0600);
         },
         R"(corruptStore("write assembly state"))"},
        {"a state bound to another lease",
         [&](const fs::path& d, AssemblyStore& made) {
             auto chunks = chunksOfWrite(made, "write-1");
             chunks[0].ownerLeaseID = "lease-2";
             test_support::writeFile(stateFile(d), TrustedCanonical::encode(stateAfter({chunks[0], chunks[1]})),
                                     0600);
         },
         "requestReplayMismatch"},
        {"a reclaim begun",
         [](const fs::path& d, AssemblyStore&) { test_support::writeFile(d / "RECLAIMING", "RECLAIMING", 0400); },
         gap, true},
        {"every entry removed",
         [](const fs::path& d, AssemblyStore&) {
             for (const auto& entry : fs::directory_iterator(d)) {
                 fs::remove(entry.path());
             }
         },
         gap, true},
        {"its expiry reached", [](const fs::path&, AssemblyStore& made) { *made.clock = kAssemblyNow + 60000; }, gap,
         true},
    };
    for (const auto& row : rows) {
        for (const bool replaced : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (replaced ? ", the state file replaced" : ""));
            TempTree tree;
            AssemblyStore made = makeAssemblyStore(tree / "store");
            const auto store = made.open();
            auto chunks = chunksOfWrite(made, "write-1");
            ASSERT_EQ(chunks.size(), 3u);
            // Later timestamps are not bound: chunk 2 stays valid past the
            // assembly's own expiry.
            chunks[2].createdAtMilliseconds = kAssemblyNow;
            chunks[2].expiresAtMilliseconds = kAssemblyNow + 120000;
            store.stageProjectionWriteChunk(chunks[0]);
            store.stageProjectionWriteChunk(chunks[1]);
            // The state chunk 1 left is read by this reap and remembered.
            ASSERT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);
            const fs::path directory = assemblyDirectory(made, chunks[0]);
            row.change(directory, made);
            if (replaced && fs::exists(stateFile(directory))) {
                test_support::writeFile(stateFile(directory), test_support::readFile(stateFile(directory)), 0600);
            }

            std::string accepted;
            const std::string outcome = outcomeOf([&] {
                const auto receipt = store.stageProjectionWriteChunk(chunks[2]);
                accepted = "accepted " + std::to_string(receipt.acceptedChunkIndex) +
                           (receipt.complete ? " complete" : " open");
            });
            EXPECT_EQ(outcome == "ok" ? accepted : outcome, row.expected);
            EXPECT_EQ(fs::exists(directory), !row.removed);
        }
    }
}

// An assembly whose directory and state file keep their identities since it
// was last judged whole is taken as it was; a change of the directory's or
// the file's mode or ACL moves its change time, even one that leaves every
// mode bit as it was, and the reap then judges it as a store object that
// never met it does.
TEST(ProtectedViewStoreWriteAssemblyInventoryTest, AModeOrACLChangedAfterAReapIsJudgedAgain) {
    struct Row {
        const char* name;
        bool directory;  // the assembly directory, else its state file
        std::function<void(const fs::path&)> change;
    };
    const auto chmodTo = [](mode_t mode) {
        return [mode](const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); };
    };
    const std::vector<Row> rows = {
        {"the directory opened to the group", true, chmodTo(0750)},
        {"the state file made read-only", false, chmodTo(0400)},
        {"the directory given a default ACL", true,
         [](const fs::path& path) { ASSERT_EQ(test_support::addDefaultAcl(path), 0) << std::strerror(errno); }},
        {"the state file given an ACL, its mode kept", false,
         [](const fs::path& path) {
             ASSERT_EQ(test_support::addExtendedAcl(path), 0) << std::strerror(errno);
             ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const AssemblyStore made = makeAssemblyStore(tree / "store");
        const auto store = made.open();
        const auto chunks = chunksOf(made.view, "write-1", "0123456789", 5);
        store.stageProjectionWriteChunk(chunks[0]);
        const fs::path directory = assemblyDirectory(made, chunks[0]);
        ASSERT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);
        ASSERT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);

        const fs::path changed = row.directory ? directory : directory / internal::TrustedWriteAssemblyState::fileName;
        row.change(changed);
        const std::string remembered = outcomeOf([&] { Internals::reapExpiredWriteAssemblies(store); });
        EXPECT_NE(remembered, "ok");
        EXPECT_EQ(remembered, outcomeOf([&] { Internals::reapExpiredWriteAssemblies(made.open()); }));
    }
}

}  // namespace orvel::trusted_core::protected_view_store_write_assembly_inventory_tests
