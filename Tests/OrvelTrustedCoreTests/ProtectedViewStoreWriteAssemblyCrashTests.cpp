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
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreWriteAssemblyTestSupport.hpp"

// A crash at every durable step of staging a chunk and of removing an
// assembly. A forked child makes the call and _exits at one failpoint; the
// parent reopens the store, whose open recovers the area, finds at most one
// chunk file beyond what the state names, and repeats the call: a staged
// chunk ends in the same state and receipt as without the crash, a removed
// assembly leaves no trace.

namespace orvel::trusted_core::protected_view_store_write_assembly_crash_tests {

namespace fs = std::filesystem;
using namespace protected_view_store_write_assembly_test_support;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::temporariesBelow;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Chunk = TrustedProjectionWriteAssemblyChunk;
using Failpoint = TrustedViewStoreFailpoint;
using Store = TrustedProtectedViewStore;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;

// "abcdef" from 4096 in two chunks.
std::vector<Chunk> writeOf(const AssemblyStore& made) { return chunksOf(made.view, "write-1", "abcdef", 3); }

struct Scenario {
    const char* name;
    std::function<void(const Store&, const AssemblyStore&)> setUp;
    // The call; its receipt, for a staging call.
    std::function<std::optional<TrustedProjectionWriteAssemblyReceipt>(const Store&, const AssemblyStore&)> call;
    std::size_t staged;  // chunks the assembly holds after the call; 0: the assembly is removed
    std::vector<Failpoint> points;  // each passed by the call
};

// The chunks staged, their state and nothing else, or no directory at all.
void expectEnd(const AssemblyStore& made, const Scenario& scenario) {
    const auto chunks = writeOf(made);
    const fs::path directory = assemblyDirectory(made, chunks[0]);
    if (scenario.staged == 0) {
        EXPECT_FALSE(isPresent(directory));
        EXPECT_TRUE(fs::is_empty(made.area()));
        return;
    }
    const std::vector<Chunk> staged(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(scenario.staged));
    EXPECT_EQ(test_support::readFile(directory / TrustedWriteAssemblyState::fileName),
              TrustedCanonical::encode(stateAfter(staged)));
    std::vector<std::string> names{TrustedWriteAssemblyState::fileName};
    for (const auto& chunk : staged) names.push_back(TrustedWriteAssemblyPersistedChunk::fileName(chunk.chunkIndex));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(test_support::namesIn(directory), names);
}

class ProtectedViewStoreWriteAssemblyCrashTest : public ::testing::Test {
protected:
    TempTree tree;
};

TEST_F(ProtectedViewStoreWriteAssemblyCrashTest, ACrashAtEveryStepIsFinishedByTheNextOpenAndTheRepeatedCall) {
    const auto stage = [](std::size_t index) {
        return [index](const Store& store, const AssemblyStore& made) -> std::optional<TrustedProjectionWriteAssemblyReceipt> {
            return store.stageProjectionWriteChunk(writeOf(made)[index]);
        };
    };
    const auto stageFirst = [](const Store& store, const AssemblyStore& made) {
        store.stageProjectionWriteChunk(writeOf(made)[0]);
    };
    const auto stageBoth = [](const Store& store, const AssemblyStore& made) {
        for (const auto& chunk : writeOf(made)) store.stageProjectionWriteChunk(chunk);
    };
    const std::vector<Failpoint> reclaim = {
        Failpoint::afterWriteAssemblyReclaimingMarkerDurable, Failpoint::afterWriteAssemblyReclaimedEntryRemoved,
        Failpoint::afterWriteAssemblyReclaimedEntryRemoved,   Failpoint::afterWriteAssemblyReclaimedEntryRemoved,
        Failpoint::afterWriteAssemblyReclaimingMarkerRemoved, Failpoint::afterWriteAssemblyDirectoryRemoved};
    const std::vector<Scenario> scenarios = {
        {"firstChunk", [](const Store&, const AssemblyStore&) {}, stage(0), 1,
         {Failpoint::afterMutableStateTemporaryDurable, Failpoint::afterWriteAssemblyInitialStateDurable,
          Failpoint::beforeImmutableWrite, Failpoint::afterWriteAssemblyChunkDurable,
          Failpoint::afterMutableStateTemporaryDurable, Failpoint::afterWriteAssemblyStateDurable}},
        {"nextChunk", stageFirst, stage(1), 2,
         {Failpoint::beforeImmutableWrite, Failpoint::afterWriteAssemblyChunkDurable,
          Failpoint::afterMutableStateTemporaryDurable, Failpoint::afterWriteAssemblyStateDurable}},
        {"retireByID", stageBoth,
         [](const Store& store, const AssemblyStore&) -> std::optional<TrustedProjectionWriteAssemblyReceipt> {
             store.retireProjectionWriteAssembly(assemblyRecovery(), "write-1");
             return std::nullopt;
         },
         0, reclaim},
        {"retireByOwner", stageBoth,
         [](const Store& store, const AssemblyStore&) -> std::optional<TrustedProjectionWriteAssemblyReceipt> {
             store.retireProjectionWriteAssemblies("mount-1", std::string("lease-1"));
             return std::nullopt;
         },
         0, reclaim},
        {"reapedAtExpiry", stageBoth,
         [](const Store& store, const AssemblyStore& made) -> std::optional<TrustedProjectionWriteAssemblyReceipt> {
             *made.clock = *writeOf(made)[0].expiresAtMilliseconds;
             store.validateProjectionWriteAssemblyReadiness();
             return std::nullopt;
         },
         0, reclaim},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A run without a crash passes exactly these failpoints.
        std::optional<TrustedProjectionWriteAssemblyReceipt> expected;
        {
            const AssemblyStore clean = makeAssemblyStore(tree / (std::string("clean-") + scenario.name));
            scenario.setUp(clean.open(), clean);
            std::vector<Failpoint> passed;
            const auto store = clean.open([&passed](Failpoint point) { passed.push_back(point); });
            expected = scenario.call(store, clean);
            EXPECT_EQ(passed, scenario.points);
            expectEnd(clean, scenario);
            // Repeated, the call writes nothing more and answers the same.
            passed.clear();
            EXPECT_EQ(scenario.call(store, clean), expected);
            EXPECT_TRUE(passed.empty());
            expectEnd(clean, scenario);
        }

        for (std::size_t crashAt = 0; crashAt < scenario.points.size(); ++crashAt) {
            SCOPED_TRACE("step " + std::to_string(crashAt) + ": " + std::string(rawValue(scenario.points[crashAt])));
            const AssemblyStore made =
                makeAssemblyStore(tree / (std::string(scenario.name) + "-" + std::to_string(crashAt)));
            scenario.setUp(made.open(), made);
            const int status = test_support::runInCrashingChild([&] {
                std::size_t passed = 0;
                const auto store = made.open([&](Failpoint) {
                    if (passed++ == crashAt) ::_exit(test_support::kCrashedStatus);
                });
                static_cast<void>(scenario.call(store, made));
            });
            ASSERT_EQ(status, test_support::kCrashedStatus);
            // The child moved the clock in its own memory only.
            const auto store = made.open();
            EXPECT_TRUE(temporariesBelow(made.root).empty());

            const fs::path directory = assemblyDirectory(made, writeOf(made)[0]);
            if (scenario.staged == 0) {
                // The open finished the removal.
                EXPECT_FALSE(isPresent(directory));
            } else if (isPresent(directory)) {
                // At most one chunk file beyond those the state names.
                const auto state = TrustedCanonical::decode<TrustedWriteAssemblyState>(
                    test_support::readFile(directory / TrustedWriteAssemblyState::fileName));
                const auto names = test_support::namesIn(directory);
                EXPECT_LE(static_cast<std::int64_t>(names.size()), state.identity.nextChunkIndex + 2);
            }
            std::optional<TrustedProjectionWriteAssemblyReceipt> repeated;
            ASSERT_EQ(outcomeOf([&] { repeated = scenario.call(store, made); }), "ok");
            EXPECT_EQ(repeated, expected);
            expectEnd(made, scenario);
        }
    }
}

}  // namespace orvel::trusted_core::protected_view_store_write_assembly_crash_tests
