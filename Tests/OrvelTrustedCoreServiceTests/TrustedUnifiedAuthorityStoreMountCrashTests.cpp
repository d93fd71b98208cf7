/*
 * Each test prepares a store in the parent, then runs a child process with the store's directory,
 * one operation and one fault point as arguments, and waits for its exit code. The child recovers
 * a store from that directory, arms its fault injector and performs the operation, so what the
 * parent reopens afterwards is whatever files the child left. Parent and child build their
 * requests from the same fixed seeds, which makes the parent's repeat a true retry. The table
 * covers four operations at nine points; the last test stops a detach that is too large for one
 * record.
 */
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/TableSample.hpp"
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

// The injector is the one place that exits with 42, and 7 is returned when the operation ran to
// its end. A test that waits for 42 therefore also shows that the fault point lies on the path of
// that operation.
constexpr int kStopped = 42;
constexpr int kFinished = 7;
// Every decision is followed by a checkpoint, so that the prune points are reached too.
constexpr std::int64_t kInterval = 1;


// The mount and lease the parent made before the child decides.
struct Subject {
    // Either identifier stays empty when the case has no such mount or lease; the operations that
    // use one get it from the parent's setup.
    std::string mountID;
    std::string leaseID;
};

// The request of each operation.
void perform(Store& store, const std::string& operation, const Subject& subject) {
    if (operation == "mount") {
        store.mount(mountRequest("m-crash", binding('a')), repeated('7'));
    } else if (operation == "acquire") {
        store.acquire(acquireRequest("a-crash", binding('a'), subject.mountID), kNow);
    } else if (operation == "release") {
        store.release(releaseRequest("rel-crash", binding('a'), subject.mountID, subject.leaseID));
    } else {
        // The fallback: a name that matches none of the three above detaches. A detach is
        // addressed by its binding, so the subject is not needed.
        store.detach(binding('a'));
    }
}

// Arguments: root, operation, failpoint name, mount and lease identifiers.
const ForkedChild::RegisterRole crashRole(
    "unified-mount-crash", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        const auto point = parseTrustedUnifiedAuthorityFailpoint(args.at(2)).value();
        // Shared with the injector, which moves into the store below; setting the flag here later
        // is seen inside it.
        auto armed = std::make_shared<bool>(false);
        Access::Dependencies dependencies;
        dependencies.now = [] { return kNow; };
        dependencies.nonceSource = std::make_shared<CountingNonceSource>(200);
        dependencies.faultInjector = [point, armed](Failpoint reached) {
            // _exit runs no destructors, exit handlers or stream flushes, so the store gets no
            // chance to tidy up, much as in a crash.
            if (*armed && reached == point) ::_exit(kStopped);
        };
        auto store = Access::openNonProduction(Access::configuration(args.at(0), kInterval), std::move(dependencies));
        Access::recover(*store);
        *armed = true;
        // The flag is set just before this call because opening and recovering may pass fault
        // points too; a stop there would test the recovery and not the operation.
        perform(*store, args.at(1), {args.at(3), args.at(4)});
        return kFinished;
    });

// The first three identifiers follow from the request identifier alone, so the parent can name the
// child's decision in full. A detach also hashes the head it was decided on, so its fixed prefix
// has to do.
std::string decisionIDOf(const std::string& operation) {
    if (operation == "mount") return "lifecycle-mount-" + requestID("m-crash");
    if (operation == "acquire") return "lifecycle-acquire-" + requestID("a-crash");
    if (operation == "release") return "lifecycle-release-" + requestID("rel-crash");
    return "detach-connection-";
}

std::size_t journalCount(const JournalRoot& root, const std::string& decisionID) {
    std::size_t count = 0;
    // Matching by prefix serves full identifiers and the bare detach prefix alike. A detach split
    // over several records would count once for each of them.
    for (const auto& id : journalDecisionIDs(root)) count += id.starts_with(decisionID) ? 1 : 0;
    return count;
}

// What the operation answered, as the retries compare it.
std::string answerOf(MountStore& s, const std::string& operation, const Subject& subject) {
    if (operation == "mount") {
        // This sends the request again, so it is itself a retry and may write the decision if the
        // child's was lost. The joined string makes a newly minted incarnation or capability show
        // up as a different answer.
        const auto access = s.store->mount(mountRequest("m-crash", binding('a')), repeated('7'));
        return access.mountID + "/" + access.mountIncarnationID + "/" + access.rebindCapability;
    }
    if (operation == "acquire") {
        const auto lease = s.store->acquire(acquireRequest("a-crash", binding('a'), subject.mountID), kNow);
        return lease.leaseID + "/" + lease.viewHash;
    }
    // Nothing returned by release or detach is compared, so their answer is read from the state
    // after the call.
    perform(*s.store, operation, subject);
    if (operation == "release") {
        // A released lease leaves the state at the next checkpoint.
        const auto lease = s.state().leases.find(subject.leaseID);
        return lease == s.state().leases.end() || lease->second.released ? "released" : "live";
    }
    return s.state().mounts.at(subject.mountID).activePeerSessionBindingHash ? "attached" : "detached";
}

TEST(TrustedUnifiedAuthorityStoreMountCrash, EveryJournalFaultPointLeavesOneAnswerAndTheDecisionAtMostOnce) {
    const std::vector<Failpoint> points{
        Failpoint::afterCapacityReserved,      Failpoint::afterDecisionFileSynced,
        Failpoint::afterDecisionRenamed,       Failpoint::afterJournalSynced,
        Failpoint::afterHeadFileSynced,        Failpoint::afterHeadRenamed,
        Failpoint::afterRootSynced,            Failpoint::afterCheckpointPruneUnlink,
        Failpoint::afterCheckpointPruneDirectorySynced,
    };
    // Four operations by nine points give 36 rows; sampledRows decides which of them run.
    std::vector<std::pair<std::string, Failpoint>> rows;
    for (const std::string operation : {"mount", "acquire", "release", "detach"}) {
        for (const auto point : points) rows.emplace_back(operation, point);
    }
    for (const auto& [operation, point] : test_support::sampledRows(rows)) {
        SCOPED_TRACE(operation + " " + std::string(text(point)));
        MountStore s(kInterval);
        Subject subject;
        // Each operation gets just the history it needs: a mount starts with no mount present, an
        // acquire needs a mount, and release and detach need a lease as well.
        if (operation != "mount") {
            subject.mountID = s.store->mount(mountRequest("m-1", binding('a')), repeated('7')).mountID;
        }
        if (operation == "release" || operation == "detach") {
            subject.leaseID = s.store->acquire(acquireRequest("a-1", binding('a'), subject.mountID), kNow).leaseID;
        }
        // Three pins give the detach something to unpin while its changes still fit in one
        // decision, which the count of at most one below relies on.
        if (operation == "detach") s.pin(subject.mountID, subject.leaseID, 3);

        // The child reads its arguments by position, so a missing identifier is sent as "-" to
        // hold its place. The operations that receive a "-" do not read it.
        ForkedChild child("unified-mount-crash", {s.root.root().string(), operation, std::string(text(point)),
                                                  subject.mountID.empty() ? "-" : subject.mountID,
                                                  subject.leaseID.empty() ? "-" : subject.leaseID});
        ASSERT_EQ(child.wait(), kStopped);

        s.reopen();
        EXPECT_FALSE(Access::poisoned(*s.store));
        const std::string decisionID = decisionIDOf(operation);
        // Whether the decision survived depends on where the child stopped, and both outcomes are
        // accepted. A detach is recognised by its effect, the cleared binding, because its full
        // identifier is not known here.
        const bool committed = operation == "detach"
                                   ? !s.state().mounts.at(subject.mountID).activePeerSessionBindingHash
                                   : s.state().appliedDecisionHashes.contains(decisionID);
        // None is a valid count as well: the record may never have become durable, or the
        // checkpoint after it may have pruned it.
        EXPECT_LE(journalCount(s.root, decisionID), 1u);

        // The child's own answer, when its decision survived.
        std::string before;
        if (committed && operation == "mount") {
            // A mount row makes no mount in the parent, so the first entry can only be the
            // child's.
            const auto& mount = s.state().mounts.begin()->second;
            before = mount.mountID + "/" + mount.mountIncarnationID + "/" + mount.rebindCapability;
        }
        const std::string first = answerOf(s, operation, subject);
        if (!before.empty()) {
            EXPECT_EQ(first, before);
        }
        // The second restart shows that the first answer came from what is on disk and not from
        // memory.
        s.reopen();
        EXPECT_EQ(answerOf(s, operation, subject), first);
        EXPECT_LE(journalCount(s.root, decisionID), 1u);
        if (operation != "detach") {
            EXPECT_TRUE(s.state().appliedDecisionHashes.contains(decisionID));
        } else {
            EXPECT_EQ(first, "detached");
            EXPECT_TRUE(s.state().openPins.empty());
        }
    }
}

// With 1024 pins a detach takes several records, so a child can stop between them. The state must
// then be a valid halfway point from which the next detach carries on.
TEST(TrustedUnifiedAuthorityStoreMountCrash, ADetachCutOffBetweenItsRecordsIsCompletedByTheNextDetach) {
    // Stopped before anything is durable, and once its first unpin record is.
    for (const auto point : {Failpoint::afterCapacityReserved, Failpoint::afterRootSynced}) {
        SCOPED_TRACE(std::string(text(point)));
        MountStore s(kInterval);
        const Subject subject{s.store->mount(mountRequest("m-1", binding('a')), repeated('7')).mountID, {}};
        const std::string leaseID =
            s.store->acquire(acquireRequest("a-1", binding('a'), subject.mountID), kNow).leaseID;
        s.pin(subject.mountID, leaseID, 1024);

        ForkedChild child("unified-mount-crash",
                          {s.root.root().string(), "detach", std::string(text(point)), subject.mountID, leaseID});
        ASSERT_EQ(child.wait(), kStopped);

        s.reopen();
        EXPECT_FALSE(Access::poisoned(*s.store));
        const std::size_t left = s.state().openPins.size();
        // One check covers both points: all 1024 pins remain when the child stopped before its
        // first record, and fewer remain once that record is durable.
        EXPECT_EQ(left == 1024u, point == Failpoint::afterCapacityReserved) << left;
        // The detach itself sits in the last record, so the mount is still attached at both
        // points. That is what lets the next detach find it by its binding.
        EXPECT_TRUE(s.state().mounts.at(subject.mountID).activePeerSessionBindingHash.has_value());

        s.store->detach(binding('a'));
        EXPECT_FALSE(Access::poisoned(*s.store));
        EXPECT_TRUE(s.state().openPins.empty());
        EXPECT_FALSE(s.state().mounts.at(subject.mountID).activePeerSessionBindingHash.has_value());
        s.reopen();
        EXPECT_TRUE(s.state().openPins.empty());
        EXPECT_FALSE(s.state().mounts.at(subject.mountID).activePeerSessionBindingHash.has_value());
    }
}

}  // namespace trusted_unified_authority_store_mount_crash_tests
}  // namespace orvel::trusted_core_service
