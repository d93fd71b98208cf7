// Health as each role reads it, and a poisoned store: a failure inside a
// commit or a commit past the largest sequence poisons it, after which it
// refuses everything, leaves disk as a crash there would, and a new store
// object recovers the truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/TrustedProtectedCoreOperations/TrustedProtectedCoreOperationsTesting.hpp"

namespace orvel::trusted_core::protected_core_operations_testing {
namespace {

// Drives the store directly, without the backend, so a failing commit shows its own error and only
// later calls show the general unavailable text. `Harness` holds the tree, the clock, the store
// and a durability hook that throws at `failAt` while `armed` is set. The poisoning tests arm it
// for one commit, disarm it, check memory and disk, then drop the store and open another over the
// same tree to see what recovery makes of the files. The sequence limit is reached by planting a
// journal and HEAD by hand. Health is read for each role on stores in different conditions.
TEST(TrustedProtectedCoreOperations, HealthAnswersPerRole) {
    Harness h;
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-ready-data-plane-blocked");
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::hostControl), "native-authority-enrolled-data-plane-blocked");
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::syncAgent), "native-authority-sync-role-separated");
}

TEST(TrustedProtectedCoreOperations, APoisonedStoreRefusesEverythingAndDetachStaysSilent) {
    Harness h;
    const auto access = h.store->mount(mountRequest('b'));
    h.armed = true;
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access)); }), "injectedFailure");
    // Disarmed before the next calls, so their refusals come from the poisoned store and not from
    // the hook.
    h.armed = false;
    EXPECT_TRUE(h.store->isPoisoned());
    // Taken after the failed acquire, so the count already includes what that commit left behind.
    const std::size_t before = h.records();
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "trusted-activation-unavailable");
    EXPECT_EQ(wire([&] { h.store->rebind(rebindRequest(access, 'b', 'd')); }), "trusted-activation-unavailable");
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access, 5000, '4')); }), "trusted-activation-unavailable");
    // Called outside `wire`, so an exception would fail the test: a detach on a poisoned store has
    // to return quietly, and the unchanged count shows it wrote nothing.
    h.store->detach(lifecycleHash('b'));
    EXPECT_EQ(h.records(), before);
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-integrity-failed-activation-blocked");
    // A new object recovers the truth: the acquire reached its name, HEAD
    // follows it.
    h.store.reset();
    auto configuration = h.tree.configuration();
    Store again(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
                lifecycleEnrollment(), std::make_shared<CountingNonce>(), h.clock, {}, barrier());
    // The acquire that was answered with a failure is in force after recovery. A failed answer
    // therefore does not prove that the operation left no trace.
    EXPECT_EQ(again.currentState().leases.size(), 1u);
}

// A failure raised at each record and HEAD point of a commit: the commit
// fails with it, memory keeps the old head, the store is poisoned, disk is as
// a crash there would leave it, and a new object recovers the truth.
TEST(TrustedProtectedCoreOperations, AFailureInsideACommitPoisonsTheStoreAndLeavesDiskAsACrashWould) {
    // Listed in the order a commit passes them: the record is written and renamed, its directory
    // synced, then the same for HEAD.
    const Point points[] = {Point::afterRecordFileSync, Point::afterRecordRename, Point::afterJournalDirectorySync,
                            Point::afterHeadFileSync,   Point::afterHeadRename,   Point::afterRootDirectorySync};
    for (const Point point : points) {
        const std::string row(rawValue(point));
        Harness h;
        const std::string before = headBytes(h.tree);
        h.failAt = point;
        h.armed = true;
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "injectedFailure") << row;
        h.armed = false;
        EXPECT_TRUE(h.store->isPoisoned()) << row;
        // Sequence 2 is the enrolment, after the initialize record. Memory stays there even at the
        // last points, where the new HEAD is already in place on disk.
        EXPECT_EQ(h.store->currentHead()->sequence, 2) << row;
        EXPECT_TRUE(h.store->currentState().mounts.empty()) << row;
        // Comparing the points as integers relies on the enum being declared in commit order. For
        // `afterHeadFileSync`, for example, `published` is true and `headMoved` is false: the
        // record has its name while HEAD still holds the old bytes.
        const bool published = static_cast<int>(point) >= static_cast<int>(Point::afterRecordRename);
        const bool headMoved = static_cast<int>(point) >= static_cast<int>(Point::afterHeadRename);
        EXPECT_EQ(headBytes(h.tree) != before, headMoved) << row;
        const auto names = test_support::namesIn(h.tree.root() / "journal");
        // Before the rename the pending record is left as it was.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& name) { return name.starts_with(".pending-"); }),
                  published ? 0 : 1)
            << row;
        // Three either way: the two records from before, plus the third as a pending file or under
        // its final name.
        EXPECT_EQ(names.size(), 3u) << row;
        // A different instance and request, so the refusal cannot be mistaken for the answer to a
        // repeat of the failed mount.
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-2", kOpsNow - 900, 'e')); }),
                  "trusted-activation-unavailable")
            << row;
        h.store.reset();
        auto again = reopenOperations(h.tree);
        // The record's rename decides the outcome, not HEAD. After a stop at `afterRecordRename`
        // HEAD still points to record 2, yet the mount is recovered; after a stop at
        // `afterRecordFileSync` it is not.
        EXPECT_EQ(again->currentState().mounts.size(), published ? 1u : 0u) << row;
        // Compared with the store's own head and not with a fixed sequence, because reopening also
        // detaches a recovered mount.
        EXPECT_EQ(Store::decodeCanonicalHead(platform::crypto::toBytes(headBytes(h.tree))), again->currentHead())
            << row;
    }
}

// A head at the largest sequence: the next commit fails, writes nothing and
// poisons the store.
TEST(TrustedProtectedCoreOperations, ACommitPastTheLargestSequenceFailsAndPoisons) {
    StoreTree tree;
    // The state is copied and the temporary store is destroyed at the end of this statement, so no
    // store is open while its files are replaced below.
    const TrustedProtectedRecoveredState state = reopenOperations(tree)->currentState();
    // A checkpoint carries the whole state, so it can be the only record in a journal. The
    // previous hash is made up, and no earlier record is there to compare it with.
    const TrustedProtectedJournalBody body{
        1, 2, std::numeric_limits<std::int64_t>::max(), std::string(64, 'e'),
        TrustedProtectedJournalEvent::Factory::checkpoint(state.checkpoint(kOpsNow, tree.configuration()))};
    const auto last = TrustedProtectedJournalEnvelope::sealing(body);
    for (const auto& name : test_support::namesIn(tree.root() / "journal")) fs::remove(tree.root() / "journal" / name);
    // The record's name, its content and HEAD are all derived from the same sealed envelope, so
    // the three agree and the store opens on them.
    protected_core_testing::plantFile(tree.root() / "journal" / last.recordFileName(),
                                      protected_core_testing::text(TrustedProtectedCanonicalText::encode(last.toJson())));
    protected_core_testing::plantFile(tree.root() / "HEAD",
                                      protected_core_testing::text(TrustedProtectedCanonicalText::encode(last.head().toJson())));
    auto store = reopenOperations(tree);
    // Opening must not append anything, or the head would no longer be at the limit. The copied
    // state has no mounts that would need detaching.
    ASSERT_EQ(store->currentHead(), last.head());
    const std::string head = headBytes(tree);
    // The head is at 9223372036854775807, so the next sequence does not fit in the integer. The
    // commit fails before it creates even a pending file, as the unchanged list of names shows.
    EXPECT_EQ(wire([&] { store->mount(mountRequest('b')); }), "corruptState");
    EXPECT_TRUE(store->isPoisoned());
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal"), std::vector<std::string>{last.recordFileName()});
    EXPECT_EQ(headBytes(tree), head);
}

TEST(TrustedProtectedCoreOperations, HealthFollowsItsTableInOrder) {
    struct Row {
        const char* name;
        TrustedProtectedHostVersion host;
        bool enrolled;
        bool otherAdapter;
        bool poisoned;
        ipc::TrustedXPCRole role;
        const char* text;
    };
    using Role = ipc::TrustedXPCRole;
    // Rows with two conditions at once fix the order: poisoning comes before the role, and an
    // unsupported host before both a missing enrolment and another adapter. The versions show how
    // hosts compare: 15.3.9 is too old whatever its patch, 16.0.0 passes despite its lower minor,
    // and a negative part is refused even under major 16.
    const std::vector<Row> rows = {
        {"poisoned", {15, 4, 0}, true, false, true, Role::mountAdapter,
         "native-authority-integrity-failed-activation-blocked"},
        {"poisoned, sync role", {15, 4, 0}, true, false, true, Role::syncAgent,
         "native-authority-integrity-failed-activation-blocked"},
        {"system 15.3 enrolled", {15, 3, 9}, true, false, false, Role::mountAdapter,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"system 14.9 unenrolled", {14, 9, 0}, false, false, false, Role::mountAdapter,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"negative minor", {15, -1, 0}, true, false, false, Role::hostControl,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"negative patch", {16, 0, -1}, true, false, false, Role::hostControl,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"system 15.3 with another adapter", {15, 3, 0}, true, true, false, Role::mountAdapter,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"unenrolled", {15, 4, 0}, false, false, false, Role::syncAgent,
         "native-authority-unprovisioned-activation-blocked"},
        {"another adapter", {15, 4, 0}, true, true, false, Role::syncAgent,
         "native-authority-build-mismatch-activation-blocked"},
        {"ready, mount adapter", {15, 4, 0}, true, false, false, Role::mountAdapter,
         "native-authority-ready-data-plane-blocked"},
        {"ready, host control", {16, 0, 0}, true, false, false, Role::hostControl,
         "native-authority-enrolled-data-plane-blocked"},
        {"ready, sync agent", {15, 4, 1}, true, false, false, Role::syncAgent, "native-authority-sync-role-separated"},
    };
    for (const Row& row : rows) {
        // Left empty for the unenrolled rows, which open the store without an enrolment.
        std::optional<TrustedProtectedEnrollment> enrollment;
        if (row.enrolled) {
            enrollment = lifecycleEnrollment();
            if (row.otherAdapter) enrollment->mountAdapterCodeIdentity = "com.vorne.orvel.other-adapter";
        }
        Harness h(enrollment, row.host);
        if (row.poisoned) {
            // The mount comes first because an acquire needs its access. This works only because
            // the poisoned rows have a supported host and a matching adapter.
            const auto access = h.store->mount(mountRequest());
            h.armed = true;
            EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access)); }), "injectedFailure") << row.name;
            h.armed = false;
            ASSERT_TRUE(h.store->isPoisoned()) << row.name;
        }
        EXPECT_EQ(h.store->health(row.role), row.text) << row.name;
    }
}

}  // namespace
}  // namespace orvel::trusted_core::protected_core_operations_testing
