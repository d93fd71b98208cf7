/*
 * Each test builds a store in a temporary directory, stages chunks of projection writes through
 * it, then removes the resulting assemblies by retirement or expiry and checks the directories
 * left behind. Errors are compared as strings: outcomeOf yields "ok" when the call returns and a
 * description of the error when it throws. Assemblies with an owner are made by staging, while
 * those without one are seeded on disk directly. Time is moved by writing to the clock held beside
 * the store, so expiry needs no waiting, and injected faults stop a removal part way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreWriteAssemblyTestSupport.hpp"

// Retiring write assemblies by ID and by owner, reaping expired ones and the
// area's readiness check.

namespace orvel::trusted_core::protected_view_store_write_assembly_retirement_tests {

namespace fs = std::filesystem;
using namespace protected_view_store_write_assembly_test_support;
using protected_view_store_test_support::AssemblySeed;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::seedWriteAssembly;
using protected_view_store_test_support::snapshot;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Chunk = TrustedProjectionWriteAssemblyChunk;
using Internals = TrustedProtectedViewStoreInternals;

const std::string kCheckout = "checkout-1";

class ProtectedViewStoreWriteAssemblyRetirementTest : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture for each test, so no two tests share this directory.
    // Within one test it is shared, which is why loops give every store its own subdirectory name.
    TempTree tree;
};

// An owned write "hello" of `mutationID` for the lease, staged whole.
Chunk stageOwned(const TrustedProtectedViewStore& store, const AssemblyStore& made, const std::string& mutationID,
                 const std::string& mount, const std::string& lease) {
    // Five bytes at five per chunk make a single chunk, so element 0 is the entire write. The
    // owner fields are set before staging because the store takes the assembly's owner from the
    // staged chunk; the returned copy carries them too, and callers use it to locate the assembly
    // directory.
    Chunk chunk = chunksOf(made.view, mutationID, "hello", 5)[0];
    chunk.ownerMountID = mount;
    chunk.ownerLeaseID = lease;
    store.stageProjectionWriteChunk(chunk);
    return chunk;
}

TEST_F(ProtectedViewStoreWriteAssemblyRetirementTest, RetiringByIDRemovesTheAssemblyWhateverItHoldsAndIsIdempotent) {
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto store = made.open();
    // Nothing to retire: nothing changes, however often.
    const auto empty = snapshot(made.root);
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), "write-1"); }), "ok");
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), "write-1"); }), "ok");
    EXPECT_EQ(snapshot(made.root), empty);

    // An open assembly and an ownerless one left by an earlier store.
    const auto chunks = chunksOf(made.view, "write-1", "0123456789", 4);
    // Ten bytes at four per chunk split into three chunks of 4, 4 and 2 bytes, so staging only the
    // first leaves the assembly incomplete.
    store.stageProjectionWriteChunk(chunks[0]);
    const fs::path ownerless = seedWriteAssembly(made.root, kCheckout, "write-2", {});
    for (const char* mutation : {"write-1", "write-2"}) {
        EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), mutation); }), "ok");
    }
    EXPECT_FALSE(isPresent(assemblyDirectory(made, chunks[0])));
    EXPECT_FALSE(isPresent(ownerless));
    // The area directory itself has to survive the retirement: fs::is_empty throws for a path that
    // does not exist, so this line checks for an area that is present and holds nothing.
    EXPECT_TRUE(fs::is_empty(made.area()));
    // The retired write starts over at chunk 0.
    EXPECT_EQ(outcomeOf([&] { store.stageProjectionWriteChunk(chunks[1]); }), R"(conflict("write chunk gap"))");
    // No assembly of write-1 is left at this point, yet the malformed recovery identity is still
    // refused. The arguments are checked even when there is nothing to retire.
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly("A", "write-1"); }),
              R"(invalidInput("write recovery identity"))");
}

TEST_F(ProtectedViewStoreWriteAssemblyRetirementTest, AReclaimStoppedAtAnyStepIsFinishedByTheNextPassOfTheSameStore) {
    // Without reopening the store: the fault injector throws once at the
    // n-th reclaim step, then reaping, or the next staging call, finds the
    // reclaim where it stopped and finishes it.
    for (int stopAt = 0; stopAt < 6; ++stopAt) {
        // Both ways of finishing need their own store, since whichever pass runs first completes
        // the reclaim and leaves nothing for the other to find.
        for (const bool byStaging : {false, true}) {
            SCOPED_TRACE("step " + std::to_string(stopAt) + (byStaging ? " staging" : " reaping"));
            const AssemblyStore made =
                makeAssemblyStore(tree / ("store-" + std::to_string(stopAt) + (byStaging ? "-s" : "-r")));
            // The injector captures these two by reference, so they are declared before the store
            // that holds it and outlive it. Staging runs with armed false, which keeps its own
            // passes out of the count.
            int steps = 0;
            bool armed = false;
            const auto store = made.open([&](TrustedViewStoreFailpoint point) {
                if (!armed) return;
                if (point == TrustedViewStoreFailpoint::afterWriteAssemblyReclaimingMarkerDurable ||
                    point == TrustedViewStoreFailpoint::afterWriteAssemblyReclaimedEntryRemoved ||
                    point == TrustedViewStoreFailpoint::afterWriteAssemblyReclaimingMarkerRemoved ||
                    point == TrustedViewStoreFailpoint::afterWriteAssemblyDirectoryRemoved) {
                    // The comparison uses the count before the increment, so stopAt 2 throws at
                    // the third matching point. Afterwards steps is already past stopAt, and the
                    // injector is disarmed as well, so the pass that finishes the reclaim goes
                    // through the same points without a throw.
                    if (steps++ == stopAt) {
                        armed = false;
                        throw TrustedViewStoreError::injectedFault(point);
                    }
                }
            });
            // Six bytes at three per chunk make two chunks, which with the state file are three
            // entries to remove. Marker written, three removals, marker removed and directory
            // removed add up to six points, numbered 0 to 5, hence the loop bound. A write with
            // more chunks would need a higher bound to reach the last points.
            const auto chunks = chunksOf(made.view, "write-1", "abcdef", 3);
            for (const auto& chunk : chunks) store.stageProjectionWriteChunk(chunk);
            armed = true;
            // The error also proves that point stopAt was reached: with fewer points than that,
            // nothing would throw and the outcome would be "ok".
            EXPECT_NE(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), "write-1"); }), "ok");
            // Chunk 1 is staged rather than chunk 0 because chunk 0 would begin a new assembly,
            // and the checks below that the directory is gone and the area empty would then fail.
            if (byStaging) {
                // Chunk 1 of the retired write meets no assembly.
                EXPECT_EQ(outcomeOf([&] { store.stageProjectionWriteChunk(chunks[1]); }),
                          R"(conflict("write chunk gap"))");
            } else {
                EXPECT_TRUE(Internals::reapExpiredWriteAssemblies(store).empty());
            }
            EXPECT_FALSE(isPresent(assemblyDirectory(made, chunks[0])));
            EXPECT_TRUE(fs::is_empty(made.area()));
        }
    }
}

TEST_F(ProtectedViewStoreWriteAssemblyRetirementTest, AStrayEntryStopsTheReclaimWithItsMarkerInPlaceEveryTime) {
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto store = made.open();
    const Chunk chunk = stageOwned(store, made, "write-1", "mount-1", "lease-1");
    const fs::path directory = assemblyDirectory(made, chunk);
    test_support::writeFile(directory / "stray", "x", 0600);
    const std::string refused = R"(corruptStore("write assembly reclaim inventory"))";
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), "write-1"); }), refused);
    // The marker is already on disk when the reclaim refuses, so the directory stays marked as
    // being reclaimed and does not return to being a live assembly.
    EXPECT_TRUE(isPresent(directory / "RECLAIMING"));
    const auto after = snapshot(made.root);
    // Every later pass meets the marker and stops at the same entry.
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), "write-1"); }), refused);
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssemblies("mount-1", std::nullopt); }), refused);
    EXPECT_EQ(outcomeOf([&] { store.validateProjectionWriteAssemblyReadiness(); }), refused);
    // The refused call stages an unrelated write. Staging first runs the reaping pass over the
    // whole area, so one assembly that cannot be reclaimed blocks new chunks of every write.
    EXPECT_EQ(outcomeOf([&] { store.stageProjectionWriteChunk(chunksOf(made.view, "write-9", "x", 1)[0]); }), refused);
    EXPECT_EQ(snapshot(made.root), after);
}

TEST_F(ProtectedViewStoreWriteAssemblyRetirementTest, RetiringByOwnerMatchesTheMountAndTheLeaseWhenGiven) {
    struct Row {
        const char* name;
        std::string mount;
        std::optional<std::string> lease;
        // Listed in ascending order, because the result is collected by iterating a std::map keyed
        // by mutation ID and the two vectors are compared element by element.
        std::vector<std::string> kept;  // mutation IDs of the assemblies left
    };
    // An absent lease matches any lease of the mount, so the first row removes both m1-l1 and
    // m1-l2. With a lease given, one assembly must match both values: lease-2 exists only under
    // mount-1, so asking for it under mount-2 removes nothing. The ownerless assembly has no mount
    // to match and stays in every row.
    const std::vector<Row> rows = {
        {"mountAlone", "mount-1", std::nullopt, {"m2-l1", "ownerless"}},
        {"mountAndLease", "mount-1", "lease-1", {"m1-l2", "m2-l1", "ownerless"}},
        {"otherMount", "mount-3", std::nullopt, {"m1-l1", "m1-l2", "m2-l1", "ownerless"}},
        {"leaseOfAnotherMount", "mount-2", "lease-2", {"m1-l1", "m1-l2", "m2-l1", "ownerless"}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AssemblyStore made = makeAssemblyStore(tree / ("store-" + std::to_string(n++)));
        const auto store = made.open();
        std::map<std::string, fs::path> directories;
        directories["m1-l1"] = assemblyDirectory(made, stageOwned(store, made, "m1-l1", "mount-1", "lease-1"));
        directories["m1-l2"] = assemblyDirectory(made, stageOwned(store, made, "m1-l2", "mount-1", "lease-2"));
        directories["m2-l1"] = assemblyDirectory(made, stageOwned(store, made, "m2-l1", "mount-2", "lease-1"));
        directories["ownerless"] = seedWriteAssembly(made.root, kCheckout, "ownerless", {});
        ASSERT_EQ(outcomeOf([&] { store.retireProjectionWriteAssemblies(row.mount, row.lease); }), "ok");
        std::vector<std::string> kept;
        for (const auto& [mutation, directory] : directories) {
            if (isPresent(directory)) kept.push_back(mutation);
        }
        EXPECT_EQ(kept, row.kept);
    }
    const AssemblyStore made = makeAssemblyStore(tree / "refusals");
    const auto store = made.open();
    // An empty mount is an error, not a wildcard, unlike an absent lease. A lease that is given is
    // checked too, and 161 characters is too long.
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssemblies("", std::nullopt); }),
              R"(invalidInput("owner mount id"))");
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssemblies("mount-1", std::string(161, 'l')); }),
              R"(invalidInput("owner lease id"))");
}

TEST_F(ProtectedViewStoreWriteAssemblyRetirementTest, ReapingRemovesAnAssemblyOnceTheClockReachesItsExpiry) {
    const AssemblyStore made = makeAssemblyStore(tree / "store");
    const auto store = made.open();
    const auto chunks = chunksOf(made.view, "write-1", "0123456789", 5);
    store.stageProjectionWriteChunk(chunks[0]);
    const fs::path directory = assemblyDirectory(made, chunks[0]);
    const std::int64_t expiry = *chunks[0].expiresAtMilliseconds;

    *made.clock = expiry - 1;
    // Expiry is inclusive: at expiry - 1 the assembly is still returned as live, and at expiry
    // itself the same call removes it.
    EXPECT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);
    EXPECT_TRUE(isPresent(directory));
    *made.clock = expiry;
    EXPECT_TRUE(Internals::reapExpiredWriteAssemblies(store).empty());
    EXPECT_FALSE(isPresent(directory));

    // Reaped before the chunk is looked at: the next chunk meets no assembly,
    // and chunk 0 starts a new one.
    *made.clock = kAssemblyNow;
    store.stageProjectionWriteChunk(chunks[0]);
    // The chunk gets its own validity from expiry to expiry + 1000, and the clock is set to expiry
    // + 500. It is therefore current itself, and the refusal can come only from the earlier
    // chunk's assembly having been reaped.
    Chunk later = chunks[1];
    later.createdAtMilliseconds = expiry;
    later.expiresAtMilliseconds = expiry + 1000;
    *made.clock = expiry + 500;
    EXPECT_EQ(outcomeOf([&] { store.stageProjectionWriteChunk(later); }), R"(conflict("write chunk gap"))");
    Chunk restart = chunks[0];
    restart.createdAtMilliseconds = expiry;
    restart.expiresAtMilliseconds = expiry + 1000;
    EXPECT_EQ(store.stageProjectionWriteChunk(restart).acceptedChunkIndex, 0);
    // Ownerless assemblies never expire.
    const fs::path ownerless = seedWriteAssembly(made.root, kCheckout, "ownerless", {});
    *made.clock = std::numeric_limits<std::int64_t>::max() - 1;
    // The one summary left is the ownerless assembly. The restarted write expired at expiry +
    // 1000, far behind this clock, and is removed by the same call.
    EXPECT_EQ(Internals::reapExpiredWriteAssemblies(store).size(), 1u);
    EXPECT_TRUE(isPresent(ownerless));

    // An entry that is no assembly ID stops reaping; retirement by owner
    // reads it as an assembly and fails with that read's error.
    const AssemblyStore other = makeAssemblyStore(tree / "stray");
    const auto strayStore = other.open();
    protected_view_store_test_support::makeDirectory(other.area() / "not-an-assembly");
    test_support::writeFile(other.area() / "not-an-assembly" / "state.json", "{}", 0600);
    EXPECT_EQ(outcomeOf([&] { Internals::reapExpiredWriteAssemblies(strayStore); }),
              R"(invalidInput("write assembly id"))");
    EXPECT_EQ(outcomeOf([&] { strayStore.retireProjectionWriteAssemblies("mount-1", std::nullopt); }),
              R"(corruptStore("invalid canonical record"))");
}

TEST_F(ProtectedViewStoreWriteAssemblyRetirementTest, ReadinessRefusesOwnerlessAssembliesAndAnAreaBeyondItsLimits) {
    {
        const AssemblyStore made = makeAssemblyStore(tree / "ownerless");
        const auto store = made.open();
        stageOwned(store, made, "write-1", "mount-1", "lease-1");
        EXPECT_EQ(outcomeOf([&] { store.validateProjectionWriteAssemblyReadiness(); }), "ok");
        seedWriteAssembly(made.root, kCheckout, "ownerless", {});
        EXPECT_EQ(outcomeOf([&] { store.validateProjectionWriteAssemblyReadiness(); }),
                  R"(corruptStore("ownerless write assembly"))");
        // Retiring it by ID clears the way.
        store.retireProjectionWriteAssembly(protected_view_store_test_support::hashOf("recovery"), "ownerless");
        EXPECT_EQ(outcomeOf([&] { store.validateProjectionWriteAssemblyReadiness(); }), "ok");
    }
    {
        // Staged within the live budget, then reopened with a smaller one.
        const AssemblyStore made = makeAssemblyStore(tree / "budget");
        {
            const auto store = made.open();
            // The sizes counted are the declared ones, since each chunk carries only the byte "x".
            // Together they make 536870912 + 2 = 536870914, one more than the limit of 536870913
            // set below, while either assembly alone would fit.
            store.stageProjectionWriteChunk(ownedChunk(made.view, "large", 0, 4096, 536870912, "x"));
            store.stageProjectionWriteChunk(ownedChunk(made.view, "small", 0, 4096, 2, "x"));
        }
        AssemblyStore lowered = made;
        lowered.limits.maximumWriteAssemblyBytes = 536870913;
        const auto store = lowered.open();
        EXPECT_EQ(outcomeOf([&] { store.validateProjectionWriteAssemblyReadiness(); }),
                  R"(limitExceeded("write assembly inventory"))");
        // Expired assemblies are reaped first.
        *lowered.clock = kAssemblyNow + 60000;
        EXPECT_EQ(outcomeOf([&] { store.validateProjectionWriteAssemblyReadiness(); }), "ok");
        EXPECT_TRUE(fs::is_empty(lowered.area()));
    }
}

TEST_F(ProtectedViewStoreWriteAssemblyRetirementTest, EveryOperationOfTheAreaWaitsForAPendingGenesisImport) {
    namespace genesis = protected_view_store_genesis_import_test_support;
    protected_view_store_test_support::makeDirectory(tree / "store");
    const TrustedProtectedViewStore store(genesis::genesisConfiguration(tree / "store"));
    genesis::claimImport(store);
    const std::string pending = R"(conflict("genesis import is pending"))";
    const Chunk chunk = chunksOf({}, "write-1", "hello", 5)[0];
    // Nothing has been staged in this store, and retiring from an empty area otherwise succeeds.
    // Getting the conflict from every call shows that the pending import is checked before the
    // area's contents matter.
    EXPECT_EQ(outcomeOf([&] { store.stageProjectionWriteChunk(chunk); }), pending);
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssembly(assemblyRecovery(), "write-1"); }), pending);
    EXPECT_EQ(outcomeOf([&] { store.retireProjectionWriteAssemblies("mount-1", std::nullopt); }), pending);
    EXPECT_EQ(outcomeOf([&] { store.validateProjectionWriteAssemblyReadiness(); }), pending);
}

}  // namespace orvel::trusted_core::protected_view_store_write_assembly_retirement_tests
