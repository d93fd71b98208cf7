#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ForkedChild.hpp"
#include "UnifiedMountTestSupport.hpp"

// The crash table of the lifecycle operations: a child process decides a
// mount, acquire, release or detach and ends with _exit at one journal fault
// point; a restarted store retries the request, gets one answer however
// often it asks, and holds the decision at most once.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_mount_crash_tests {

using namespace unified_mount_test_support;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using ForkedChild = test_support::ForkedChild;

constexpr int kStopped = 42;
constexpr int kFinished = 7;
// Every decision is followed by a checkpoint, so that the prune points are reached too.
constexpr std::int64_t kInterval = 1;

const std::string& onlyMountID(const TrustedUnifiedRecoveredState& state) { return state.mounts.begin()->first; }
const std::string& onlyLeaseID(const TrustedUnifiedRecoveredState& state) { return state.leases.begin()->first; }

// The request of each operation; the mount and lease are the only ones of the root.
void perform(Store& store, const std::string& operation) {
    const auto& state = Access::state(store);
    if (operation == "mount") {
        store.mount(mountRequest("m-crash", binding('a')), repeated('7'));
    } else if (operation == "acquire") {
        store.acquire(acquireRequest("a-crash", binding('a'), onlyMountID(state)), kNow);
    } else if (operation == "release") {
        store.release(releaseRequest("rel-crash", binding('a'), onlyMountID(state), onlyLeaseID(state)));
    } else {
        store.detach(binding('a'));
    }
}

// Arguments: root, operation, failpoint name.
const ForkedChild::RegisterRole crashRole(
    "unified-mount-crash", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        const auto point = parseTrustedUnifiedAuthorityFailpoint(args.at(2)).value();
        auto armed = std::make_shared<bool>(false);
        Access::Dependencies dependencies;
        dependencies.now = [] { return kNow; };
        dependencies.nonceSource = std::make_shared<CountingNonceSource>(200);
        dependencies.faultInjector = [point, armed](Failpoint reached) {
            if (*armed && reached == point) ::_exit(kStopped);
        };
        auto store = Access::openNonProduction(Access::configuration(args.at(0), kInterval), std::move(dependencies));
        Access::recover(*store);
        *armed = true;
        perform(*store, args.at(1));
        return kFinished;
    });

std::string decisionIDOf(const std::string& operation) {
    if (operation == "mount") return "lifecycle-mount-" + requestID("m-crash");
    if (operation == "acquire") return "lifecycle-acquire-" + requestID("a-crash");
    if (operation == "release") return "lifecycle-release-" + requestID("rel-crash");
    return "detach-connection-";
}

std::size_t journalCount(const JournalRoot& root, const std::string& decisionID) {
    std::size_t count = 0;
    for (const auto& id : journalDecisionIDs(root)) count += id.starts_with(decisionID) ? 1 : 0;
    return count;
}

// What the operation answered, as the retries compare it.
std::string answerOf(MountStore& s, const std::string& operation) {
    const auto& state = s.state();
    if (operation == "mount") {
        const auto access = s.store->mount(mountRequest("m-crash", binding('a')), repeated('7'));
        return access.mountID + "/" + access.mountIncarnationID + "/" + access.rebindCapability;
    }
    if (operation == "acquire") {
        const auto lease = s.store->acquire(acquireRequest("a-crash", binding('a'), onlyMountID(state)), kNow);
        return lease.leaseID + "/" + lease.viewHash;
    }
    perform(*s.store, operation);
    if (operation == "release") return state.leases.begin()->second.released ? "released" : "live";
    return state.mounts.begin()->second.activePeerSessionBindingHash ? "attached" : "detached";
}

TEST(TrustedUnifiedAuthorityStoreMountCrash, EveryJournalFaultPointLeavesOneAnswerAndTheDecisionAtMostOnce) {
    const std::vector<Failpoint> points{
        Failpoint::afterCapacityReserved,      Failpoint::afterDecisionFileSynced,
        Failpoint::afterDecisionRenamed,       Failpoint::afterJournalSynced,
        Failpoint::afterHeadFileSynced,        Failpoint::afterHeadRenamed,
        Failpoint::afterRootSynced,            Failpoint::afterCheckpointPruneUnlink,
        Failpoint::afterCheckpointPruneDirectorySynced,
    };
    for (const std::string operation : {"mount", "acquire", "release", "detach"}) {
        for (const auto point : points) {
            SCOPED_TRACE(operation + " " + std::string(text(point)));
            MountStore s(kInterval);
            if (operation != "mount") s.store->mount(mountRequest("m-1", binding('a')), repeated('7'));
            if (operation == "release") {
                s.store->acquire(acquireRequest("a-1", binding('a'), onlyMountID(s.state())), kNow);
            }
            if (operation == "detach") {
                const auto lease =
                    s.store->acquire(acquireRequest("a-1", binding('a'), onlyMountID(s.state())), kNow);
                s.pin(onlyMountID(s.state()), lease.leaseID, 3);
            }

            ForkedChild child("unified-mount-crash", {s.root.root().string(), operation, std::string(text(point))});
            ASSERT_EQ(child.wait(), kStopped);

            s.reopen();
            EXPECT_FALSE(Access::poisoned(*s.store));
            const std::string decisionID = decisionIDOf(operation);
            const bool committed = operation == "detach"
                                       ? !s.state().mounts.begin()->second.activePeerSessionBindingHash
                                       : s.state().appliedDecisionHashes.contains(decisionID);
            EXPECT_LE(journalCount(s.root, decisionID), 1u);

            // The child's own answer, when its decision survived.
            std::string before;
            if (committed && operation == "mount") {
                const auto& mount = s.state().mounts.begin()->second;
                before = mount.mountID + "/" + mount.mountIncarnationID + "/" + mount.rebindCapability;
            }
            const std::string first = answerOf(s, operation);
            if (!before.empty()) {
                EXPECT_EQ(first, before);
            }
            s.reopen();
            EXPECT_EQ(answerOf(s, operation), first);
            EXPECT_LE(journalCount(s.root, decisionID), 1u);
            if (operation != "detach") {
                EXPECT_TRUE(s.state().appliedDecisionHashes.contains(decisionID));
            } else {
                EXPECT_EQ(first, "detached");
                EXPECT_TRUE(s.state().openPins.empty());
            }
        }
    }
}

}  // namespace trusted_unified_authority_store_mount_crash_tests
}  // namespace orvel::trusted_core_service
