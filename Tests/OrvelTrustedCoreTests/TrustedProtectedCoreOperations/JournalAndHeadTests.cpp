// What a start finds on disk: the sessions of the last run detached, one
// sorted record per session, a kill at every point of a commit or of the HEAD
// rewrite recovered, HEAD taking turns with the file it displaced, and HEAD
// found whole after a power cut at any moment.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/TrustedProtectedCoreOperations/TrustedProtectedCoreOperationsTesting.hpp"

namespace orvel::trusted_core::protected_core_operations_testing {
namespace {

TEST(TrustedProtectedCoreOperations, AStartAfterACrashDetachesTheSessionsOfTheLastRun) {
    Harness h;
    h.store->mount(mountRequest('b'));
    h.store.reset();
    auto configuration = h.tree.configuration();
    Store again(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
                lifecycleEnrollment(), std::make_shared<CountingNonce>(), h.clock, {}, barrier());
    for (const auto& [mountID, mount] : again.currentState().mounts) {
        EXPECT_FALSE(mount.activePeerSessionBindingHash) << mountID;
        EXPECT_EQ(mount.eligibleDetachedPeerSessionBindingHash, lifecycleHash('b'));
    }
}

// A kill at every point of a mount commit and of the HEAD rewrite that
// recovery makes afterwards: the next open finds HEAD on the newest record,
// no pending file, the mount present exactly when its record reached its
// name, and a second open changes nothing.
TEST(TrustedProtectedCoreOperations, AKillAtEveryMountAndRecoverHeadPointIsRecovered) {
    const Point points[] = {Point::afterRecordFileSync, Point::afterRecordRename, Point::afterJournalDirectorySync,
                            Point::afterHeadFileSync,   Point::afterHeadRename,   Point::afterRootDirectorySync};
    for (const char* operation : {"mount", "recover-head"}) {
        for (const Point point : points) {
            // Recovery writes only HEAD: it reaches the three head points.
            if (std::string(operation) == "recover-head" &&
                static_cast<int>(point) < static_cast<int>(Point::afterHeadFileSync)) {
                continue;
            }
            const std::string row = std::string(operation) + " " + std::string(rawValue(point));
            StoreTree tree;
            reopenOperations(tree);
            const auto crashAt = [&](std::string_view op, Point at) {
                if (op == operation && at == point) ::_exit(test_support::kCrashedStatus);
            };
            int status = 0;
            if (std::string(operation) == "mount") {
                status = test_support::runInCrashingChild([&] { reopenOperations(tree, crashAt)->mount(mountRequest('b')); });
            } else {
                // A mount whose HEAD update was cut off, then a kill while
                // the next open moves HEAD to it.
                status = test_support::runInCrashingChild([&] {
                    reopenOperations(tree, [](std::string_view op, Point at) {
                        if (op == "mount" && at == Point::afterRecordRename) ::_exit(test_support::kCrashedStatus);
                    })->mount(mountRequest('b'));
                });
                ASSERT_EQ(status, test_support::kCrashedStatus) << row;
                status = test_support::runInCrashingChild([&] { reopenOperations(tree, crashAt); });
            }
            ASSERT_EQ(status, test_support::kCrashedStatus) << row;
            const bool published = std::string(operation) == "recover-head" ||
                                   static_cast<int>(point) >= static_cast<int>(Point::afterRecordRename);
            std::unique_ptr<Store> store;
            ASSERT_EQ(wire([&] { store = reopenOperations(tree); }), "ok") << row;
            EXPECT_EQ(store->currentState().mounts.size(), published ? 1u : 0u) << row;
            const auto names = test_support::namesIn(tree.root() / "journal");
            for (const auto& name : names) EXPECT_FALSE(name.starts_with(".pending-")) << row;
            const auto head = Store::decodeCanonicalHead(
                platform::crypto::toBytes(test_support::readFile(tree.root() / "HEAD")));
            EXPECT_EQ(head, store->currentHead()) << row;
            EXPECT_TRUE(names.back().starts_with(TrustedProtectedFilesystem::journalRecordName(head.sequence,
                                                                                                head.receiptHash)))
                << row;
            // The start-up detach of the reopened mount is the one change a
            // restart makes; the next open makes none. A closed store leaves
            // nothing pending.
            store.reset();
            EXPECT_EQ(test_support::namesIn(tree.root()), (std::vector<std::string>{"HEAD", "journal", "store.lock"}))
                << row;
            const auto before = test_support::namesIn(tree.root() / "journal");
            const std::string headBefore = test_support::readFile(tree.root() / "HEAD");
            reopenOperations(tree);
            EXPECT_EQ(test_support::namesIn(tree.root() / "journal"), before) << row;
            EXPECT_EQ(test_support::readFile(tree.root() / "HEAD"), headBefore) << row;
        }
    }
}

// The start-up detach: one record per bound session, sessions in ascending
// order of their binding hash, each naming its mounts in ascending order;
// the next start finds nothing bound and writes nothing.
TEST(TrustedProtectedCoreOperations, TheStartUpDetachWritesOneSortedRecordPerSession) {
    StoreTree tree;
    std::map<char, std::vector<std::string>> mountsOf;
    {
        auto store = reopenOperations(tree);
        int index = 0;
        for (const char binding : {'c', 'b', 'c', 'b'}) {
            const auto access = store->mount(
                mountRequest(binding, "instance-" + std::to_string(index), kOpsNow - 100 + index));
            mountsOf[binding].push_back(access.mountID);
            ++index;
        }
    }
    for (auto& [binding, ids] : mountsOf) std::sort(ids.begin(), ids.end());
    const std::size_t before = test_support::namesIn(tree.root() / "journal").size();
    reopenOperations(tree);
    const auto names = test_support::namesIn(tree.root() / "journal");
    ASSERT_EQ(names.size(), before + 2);
    std::size_t at = before;
    for (const char binding : {'b', 'c'}) {
        const auto record = Store::decodeCanonicalEnvelope(
            platform::crypto::toBytes(test_support::readFile(tree.root() / "journal" / names[at++])));
        ASSERT_EQ(record.event.kind, "detach") << binding;
        EXPECT_EQ(record.event.detach->detachedPeerSessionBindingHash, lifecycleHash(binding));
        EXPECT_EQ(record.event.detach->mountIDs, mountsOf[binding]) << binding;
    }
    reopenOperations(tree);
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), before + 2);
}

std::vector<std::string> pendingHeads(const StoreTree& tree) {
    std::vector<std::string> found;
    for (const auto& name : test_support::namesIn(tree.root())) {
        if (name.starts_with(TrustedProtectedFilesystem::pendingHeadPrefix)) found.push_back(name);
    }
    return found;
}

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TrustedProtectedJournalHead headIn(const fs::path& file) {
    return Store::decodeCanonicalHead(platform::crypto::toBytes(test_support::readFile(file)));
}

// HEAD is replaced by swapping it with a pending file: the file it displaced
// stays under the pending name holding the previous head, and the next
// replacement writes over it, so HEAD and that file take turns between two
// inodes and a closed store leaves nothing pending. A pending HEAD changed
// under the store is written afresh when it is gone or holds more bytes, and
// refused, as a new pending file failing its checks is, otherwise.
TEST(TrustedProtectedCoreOperations, HeadTakesTurnsWithTheFileItDisplaced) {
    {
        Harness h;
        ASSERT_EQ(pendingHeads(h.tree).size(), 1u);
        const fs::path spare = h.tree.root() / pendingHeads(h.tree).front();
        EXPECT_EQ(headIn(spare).sequence, 1);
        const ino_t headInode = inodeOf(h.tree.root() / "HEAD");
        const ino_t spareInode = inodeOf(spare);
        ASSERT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "ok");
        EXPECT_EQ(pendingHeads(h.tree), std::vector<std::string>{spare.filename().string()});
        EXPECT_EQ(inodeOf(h.tree.root() / "HEAD"), spareInode);
        EXPECT_EQ(inodeOf(spare), headInode);
        EXPECT_EQ(headIn(spare).sequence, 2);
        EXPECT_EQ(headIn(h.tree.root() / "HEAD"), h.store->currentHead());
        h.store.reset();
        EXPECT_TRUE(pendingHeads(h.tree).empty());
        EXPECT_EQ(reopenOperations(h.tree)->currentHead()->sequence, 4);  // the start-up detach
    }
    struct Row {
        const char* name;
        std::function<void(const StoreTree&, const fs::path&)> change;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"removed", [](const StoreTree&, const fs::path& spare) { fs::remove(spare); }, "ok"},
        {"longer than the head",
         [](const StoreTree&, const fs::path& spare) {
             std::ofstream(spare, std::ios::binary | std::ios::trunc) << std::string(3000, 'x');
         },
         "ok"},
        {"group-readable",
         [](const StoreTree&, const fs::path& spare) { ::chmod(spare.c_str(), 0640); }, "invalidLayout"},
        {"linked elsewhere",
         [](const StoreTree& tree, const fs::path& spare) { fs::create_hard_link(spare, tree.systemRoot() / "x"); },
         "invalidLayout"},
        {"a second name of HEAD",
         [](const StoreTree& tree, const fs::path& spare) {
             fs::remove(spare);
             fs::create_hard_link(tree.root() / "HEAD", spare);
         },
         "invalidLayout"},
        {"with an extended ACL",
         [](const StoreTree&, const fs::path& spare) {
             ASSERT_EQ(test_support::addExtendedAcl(spare), 0) << "the test directory takes no ACL";
             ::chmod(spare.c_str(), 0600);
         },
         "invalidLayout"},
        {"a symbolic link",
         [](const StoreTree& tree, const fs::path& spare) {
             fs::remove(spare);
             fs::create_symlink(tree.root() / "HEAD", spare);
         },
         "invalidLayout"},
    };
    for (const Row& row : rows) {
        Harness h;
        ASSERT_EQ(pendingHeads(h.tree).size(), 1u) << row.name;
        const fs::path spare = h.tree.root() / pendingHeads(h.tree).front();
        const std::string before = headBytes(h.tree);
        row.change(h.tree, spare);
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), row.outcome) << row.name;
        if (std::string(row.outcome) == "ok") {
            EXPECT_EQ(headIn(h.tree.root() / "HEAD"), h.store->currentHead()) << row.name;
            ASSERT_EQ(pendingHeads(h.tree).size(), 1u) << row.name;
            EXPECT_EQ(headIn(h.tree.root() / pendingHeads(h.tree).front()).sequence, 2) << row.name;
            continue;
        }
        EXPECT_TRUE(h.store->isPoisoned()) << row.name;
        EXPECT_EQ(headBytes(h.tree), before) << row.name;
        EXPECT_EQ(fs::is_symlink(spare), std::string(row.name) == "a symbolic link") << row.name;
        if (fs::is_symlink(spare)) continue;
        // The record is published: the next open moves HEAD to it.
        h.store.reset();
        std::unique_ptr<Store> again;
        ASSERT_EQ(wire([&] { again = reopenOperations(h.tree); }), "ok") << row.name;
        EXPECT_EQ(again->currentState().mounts.size(), 1u) << row.name;
    }
}

// What a power cut can leave of the root: its entries as of the last
// successful sync of the root directory, or any state reached since, and each
// file's bytes as of its last sync. The watch, sitting in the durability
// barrier, finds a fault when a file that the root names, or may durably
// still name, HEAD is synced after a write (HEAD was written over in place),
// or when the root is synced while HEAD holds bytes that were never synced.
class PowerCutWatch {
public:
    explicit PowerCutWatch(fs::path root) : root_(std::move(root)) {}

    trusted_durability::TrustedDurabilityBarrier barrier() const {
        const auto call = [state = state_, root = root_](int descriptor) {
            struct stat status {};
            if (::fstat(descriptor, &status) != 0) return ::fsync(descriptor);
            struct stat rootStatus {};
            const bool isRoot = S_ISDIR(status.st_mode) && ::lstat(root.c_str(), &rootStatus) == 0 &&
                                rootStatus.st_dev == status.st_dev && rootStatus.st_ino == status.st_ino;
            struct stat head {};
            const bool hasHead = ::lstat((root / "HEAD").c_str(), &head) == 0;
            if (hasHead) state->mayBeHead.insert(head.st_ino);
            if (S_ISREG(status.st_mode)) {
                if (state->mayBeHead.contains(status.st_ino)) {
                    state->faults.push_back("a file that is or may durably be HEAD was written over");
                }
                const std::string bytes = test_support::readFile("/proc/self/fd/" + std::to_string(descriptor));
                const int result = ::fsync(descriptor);
                if (result == 0) state->syncedBytes[status.st_ino] = bytes;
                return result;
            }
            if (!isRoot) return ::fsync(descriptor);
            if (state->failNextRootSync) {
                state->failNextRootSync = false;
                errno = EIO;
                return -1;
            }
            const int result = ::fsync(descriptor);
            if (result == 0) {
                state->mayBeHead.clear();
                if (hasHead) {
                    state->mayBeHead.insert(head.st_ino);
                    const auto synced = state->syncedBytes.find(head.st_ino);
                    if (synced == state->syncedBytes.end() ||
                        synced->second != test_support::readFile(root / "HEAD")) {
                        state->faults.push_back("the root was made durable naming a HEAD not synced whole");
                    }
                }
                ++state->rootSyncs;
            }
            return result;
        };
        return trusted_durability::TrustedDurabilityBarrier(call,
                                                            [](int descriptor) { return ::fdatasync(descriptor); });
    }
    void failNextRootSync() const { state_->failNextRootSync = true; }
    const std::vector<std::string>& faults() const { return state_->faults; }
    int rootSyncs() const { return state_->rootSyncs; }

private:
    struct State {
        std::set<ino_t> mayBeHead;
        std::map<ino_t, std::string> syncedBytes;
        std::vector<std::string> faults;
        bool failNextRootSync = false;
        int rootSyncs = 0;
    };
    fs::path root_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Commits with checkpoints between them, a root sync that fails right after
// HEAD was swapped, a commit cut off after its record was published and
// the reopen that moves HEAD: at no moment can a power cut find under HEAD
// a file being written over, or bytes of HEAD that were not synced.
TEST(TrustedProtectedCoreOperations, APowerCutAtAnyMomentFindsHeadWhole) {
    StoreTree tree;
    const PowerCutWatch watch(tree.root());
    bool stopAfterRecordRename = false;
    const auto open = [&] {
        auto configuration = tree.configuration();
        configuration.checkpointIntervalRecords = 4;
        return std::make_unique<Store>(
            configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
            TrustedProtectedHostVersion{15, 4, 0}, lifecycleEnrollment(), std::make_shared<CountingNonce>(),
            std::make_shared<SettableClock>(),
            [&](std::string_view, Point point) {
                if (stopAfterRecordRename && point == Point::afterRecordRename) {
                    stopAfterRecordRename = false;
                    throw TrustedProtectedStoreError::injectedFailure("stop");
                }
            },
            watch.barrier());
    };
    auto store = open();
    const std::string sessions = "0123456789abcdef";
    const auto access = store->mount(mountRequest(sessions[0]));
    for (std::size_t step = 1; step < sessions.size(); ++step) {
        store->detach(lifecycleHash(sessions[step - 1]));
        if (step == 5) watch.failNextRootSync();
        if (step == 10) stopAfterRecordRename = true;
        auto rebind = rebindRequest(access, sessions[step - 1], sessions[step]);
        rebind.requestID = lifecycleRequestID(kOpsNow - 900 + static_cast<std::int64_t>(step), sessions[step]);
        const std::string outcome = wire([&] { store->rebind(rebind); });
        if (step == 5 || step == 10) {
            EXPECT_NE(outcome, "ok") << step;
            EXPECT_TRUE(store->isPoisoned()) << step;
            EXPECT_NE(wire([&] { store->rebind(rebind); }), "ok") << step;
            store.reset();
            store = open();
            // The cut-off commit may be a checkpoint the rebind took first:
            // then the rebind is asked again.
            const auto eligible =
                store->currentState().mounts.at(access.mountID).eligibleDetachedPeerSessionBindingHash;
            if (eligible == lifecycleHash(sessions[step - 1])) {
                ASSERT_EQ(wire([&] { store->rebind(rebind); }), "ok") << step;
                continue;
            }
            EXPECT_EQ(eligible, lifecycleHash(sessions[step])) << step;
            continue;
        }
        ASSERT_EQ(outcome, "ok") << step;
    }
    EXPECT_GT(store->currentLastCheckpointSequence(), 0);
    EXPECT_GT(watch.rootSyncs(), 30);
    EXPECT_EQ(watch.faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvel::trusted_core::protected_core_operations_testing
