// Checkpoints: one after every interval of commits counted from the last,
// a stranger in the journal failing the checkpoint a commit triggers, and a
// checkpoint after the clock stepped back dated at the last one, across a
// restart too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/TrustedProtectedCoreOperations/TrustedProtectedCoreOperationsTesting.hpp"

namespace orvel::trusted_core::protected_core_operations_testing {
namespace {

TEST(TrustedProtectedCoreOperations, TheFourthCommitOfAStoreWithIntervalFourIsFollowedByACheckpoint) {
    StoreTree tree;
    auto store = reopenOperations(tree, {}, 4);
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 2u);  // initialize, enroll
    store->mount(mountRequest('b', "instance-1", kOpsNow - 100));
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 3u);
    store->mount(mountRequest('b', "instance-2", kOpsNow - 99));
    const auto names = test_support::namesIn(tree.root() / "journal");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.front().starts_with("00000000000000000005-"));
    EXPECT_EQ(store->currentLastCheckpointSequence(), 5);
    store.reset();
    // Reopening replays from the checkpoint (and detaches the two mounts).
    store = reopenOperations(tree, {}, 4);
    EXPECT_EQ(store->currentState().mounts.size(), 2u);
    for (const auto& [mountID, mount] : store->currentState().mounts) {
        EXPECT_FALSE(mount.activePeerSessionBindingHash) << mountID;
    }
}

// With interval 4 the checkpoints come at 5 and 10: the checkpoint record
// itself triggers nothing, and the next trigger counts from it.
TEST(TrustedProtectedCoreOperations, CheckpointsComeEveryIntervalCountedFromTheLastCheckpoint) {
    StoreTree tree;
    auto store = reopenOperations(tree, {}, 4);
    const std::vector<std::pair<std::int64_t, std::int64_t>> after = {
        // {HEAD sequence, last checkpoint} after each mount
        {3, 0}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {10, 10}};
    for (std::size_t index = 0; index < after.size(); ++index) {
        const std::string instance = "instance-" + std::to_string(index + 1);
        store->mount(mountRequest('b', instance, kOpsNow - 100 + static_cast<std::int64_t>(index)));
        EXPECT_EQ(store->currentHead()->sequence, after[index].first) << index;
        EXPECT_EQ(store->currentLastCheckpointSequence(), after[index].second) << index;
        // The oldest record left is the last checkpoint, or record 1.
        char oldest[32];
        std::snprintf(oldest, sizeof oldest, "%020lld-", static_cast<long long>(std::max<std::int64_t>(after[index].second, 1)));
        EXPECT_TRUE(test_support::namesIn(tree.root() / "journal").front().starts_with(oldest)) << index;
    }
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 1u);
}

// A stranger in the journal stops the prune of a commit-triggered checkpoint:
// the checkpoint record is durable, the commit fails and poisons the store.
// A signed sequence is a stranger too: the writer never makes one.
TEST(TrustedProtectedCoreOperations, AStrangerInTheJournalFailsTheTriggeredCheckpoint) {
    const std::vector<std::string> strangers = {"notes.txt", "+0000000000000000001-" + std::string(64, 'a') + ".json"};
    for (const std::string& stranger : strangers) {
        StoreTree tree;
        auto store = reopenOperations(tree, {}, 4);
        store->mount(mountRequest('b', "instance-1", kOpsNow - 100));
        protected_core_testing::plantFile(tree.root() / "journal" / stranger, "");
        EXPECT_EQ(wire([&] { store->mount(mountRequest('b', "instance-2", kOpsNow - 99)); }), "corruptState")
            << stranger;
        EXPECT_TRUE(store->isPoisoned()) << stranger;
        const auto names = test_support::namesIn(tree.root() / "journal");
        EXPECT_TRUE(std::find(names.begin(), names.end(), stranger) != names.end()) << stranger;
        EXPECT_TRUE(std::find_if(names.begin(), names.end(), [](const std::string& name) {
                        return name.starts_with("00000000000000000005-");
                    }) != names.end())
            << stranger;
    }
}

// The wall clock steps back below the expiry of a lease that the last
// checkpoint retired. The lease cannot be renewed, and the next checkpoint is
// dated no earlier than that one, so it still rebuilds: the commit that
// triggers it succeeds, the store goes on, and a reopened store keeps the
// date across the restart.
TEST(TrustedProtectedCoreOperations, ACheckpointAfterTheClockSteppedBackIsDatedAtTheLastOne) {
    Harness h(lifecycleEnrollment(), {15, 4, 0},
              [](TrustedProtectedStoreConfiguration& c) { c.checkpointIntervalRecords = 4; });
    const auto access = h.store->mount(mountRequest('b', "instance-1", kOpsNow - 100));
    const std::string leaseID = h.store->acquire(acquireRequest(access, 1000)).first;  // expires kOpsNow + 1000
    ASSERT_EQ(h.store->currentLastCheckpointSequence(), 5);
    int instance = 2;
    const auto mountUntilCheckpoint = [&](std::int64_t checkpoint) {
        while (h.store->currentLastCheckpointSequence() != checkpoint) {
            ASSERT_LT(instance, 16);
            const std::string name = "instance-" + std::to_string(instance);
            h.store->mount(mountRequest('b', name, kOpsNow - 100 + instance++));
        }
    };
    h.clock->now = kOpsNow + 2000;
    mountUntilCheckpoint(10);
    ASSERT_TRUE(h.store->currentState().leases.at(leaseID).retired);

    // Back to before the lease's expiry. The retired lease is over all the
    // same: no renewal and no acquire replay. The next checkpoint comes due.
    h.clock->now = kOpsNow + 500;
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(access, leaseID, kOpsNow - 5, 'e')); }), "session-denied");
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access, 1000)); }), "session-denied");
    EXPECT_EQ(wire([&] { mountUntilCheckpoint(15); }), "ok");
    EXPECT_TRUE(h.store->currentState().leases.at(leaseID).retired);
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-next", kOpsNow - 50, 'f')); }), "ok");

    // A restart reads the date back from the journal's checkpoint.
    auto configuration = h.tree.configuration();
    configuration.checkpointIntervalRecords = 4;
    h.store.reset();
    h.store = std::make_unique<Store>(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
                                      TrustedProtectedHostVersion{15, 4, 0}, lifecycleEnrollment(),
                                      std::make_shared<CountingNonce>(), h.clock, TrustedProtectedDurabilityHook{},
                                      barrier());
    const std::int64_t reopenedAt = h.store->currentLastCheckpointSequence();
    const auto mountUntilNext = [&] {
        for (int extra = 0; extra < 5 && h.store->currentLastCheckpointSequence() == reopenedAt; ++extra) {
            h.store->mount(mountRequest('c', "again-" + std::to_string(extra), kOpsNow - 40 + extra, 'd'));
        }
    };
    EXPECT_EQ(wire(mountUntilNext), "ok");
    EXPECT_NE(h.store->currentLastCheckpointSequence(), reopenedAt);
}

}  // namespace
}  // namespace orvel::trusted_core::protected_core_operations_testing
