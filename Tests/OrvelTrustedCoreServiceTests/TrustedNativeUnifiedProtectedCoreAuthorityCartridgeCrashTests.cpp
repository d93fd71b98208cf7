#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"

// A cartridge prepare and a commit each run in a child process that ends
// with _exit at one fault point of the authority store; the parent reopens
// both stores and retries the request.
namespace orvel::trusted_core_service {
namespace native_authority_cartridge_crash_tests {

using namespace native_authority_test_support;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Failpoint = TrustedUnifiedAuthorityFailpoint;

// Where a child stops: the first pass of `point` once armed.
struct CrashPlan {
    bool armed = false;
    Failpoint point = Failpoint::afterDecisionFileSynced;
};

NativeAuthorityOptions crashingOptions(const std::shared_ptr<CrashPlan>& plan) {
    NativeAuthorityOptions options;
    options.authorityFaults = [plan](Failpoint reached) {
        if (plan->armed && reached == plan->point) ::_exit(test_support::kCrashedStatus);
    };
    return options;
}

const TrustedUnifiedRecoveredState& stateOf(const NativeAuthorityVolume& volume) {
    return Access::state(volume.store());
}

// Sends `request` in a child that opens the stores afresh and stops at the
// plan's point; answers the child's status.
int crashingSend(NativeAuthorityVolume& volume, const std::shared_ptr<CrashPlan>& plan, const Request& request,
                 const trusted_ipc::TrustedXPCPeerAuthorityContext& peer) {
    return test_support::runInCrashingChild([&] {
        volume.reopen();
        plan->armed = true;
        volume.authority().dataPlane(request, peer);
    });
}

// After the crash and a reopen, the retry of the same request is answered:
// from the replay table when the decision had reached the journal, else by
// making it now; either way it is made once and nothing stays pending.
// Answers whether the decision had reached the journal.
bool expectRetryAnswered(NativeAuthorityVolume& volume, const Request& request,
                         const trusted_ipc::TrustedXPCPeerAuthorityContext& peer, const std::string& decisionID) {
    volume.reopen();
    const bool journaled = stateOf(volume).appliedDecisionHashes.contains(decisionID);
    const Reply reply = volume.authority().dataPlane(request, peer);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), request.operation());
    EXPECT_EQ(reply.fields().replayed, journaled);
    EXPECT_TRUE(stateOf(volume).appliedDecisionHashes.contains(decisionID));
    EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
    EXPECT_TRUE(volume.store().pendingWriteAssemblyOwnerRetirements().empty());
    EXPECT_NO_THROW(volume.authority().unifiedCommitPreflight());
    return journaled;
}

// How the children of one test ended.
struct CrashTally {
    int crashed = 0;
    int crashedJournaled = 0;
    int crashedUnjournaled = 0;

    void count(int status, bool journaled) {
        if (status != test_support::kCrashedStatus) return;
        ++crashed;
        ++(journaled ? crashedJournaled : crashedUnjournaled);
    }
    // Both sides of the journal append were met.
    void expectBothSides() const {
        EXPECT_GT(crashedJournaled, 0);
        EXPECT_GT(crashedUnjournaled, 0);
    }
};

TEST(NativeAuthorityCartridgeLifecycleCrash, PrepareRetryAfterACrashAtEveryFailpoint) {
    const auto plan = std::make_shared<CrashPlan>();
    NativeAuthorityVolume volume(crashingOptions(plan));
    const auto peer = mountAdapterPeer('1');
    CrashTally tally;
    int index = 0;
    for (const Failpoint point : allTrustedUnifiedAuthorityFailpoints) {
        SCOPED_TRACE(index);
        const std::string mutationID = "m-" + std::to_string(index);
        const Request request = cartridgeRequest(volume, Operation::prepareCartridge, "prepare-" + mutationID,
                                                 mutationID, openCartridgePayload(enrolledCartridge(volume)));
        plan->point = point;
        const int status = crashingSend(volume, plan, request, peer);
        EXPECT_TRUE(status == 0 || status == test_support::kCrashedStatus) << status;
        tally.count(status, expectRetryAnswered(volume, request, peer, "xpc-cartridge-prepare-" + mutationID));
        EXPECT_EQ(stateOf(volume).provisionalMounts.size(), static_cast<std::size_t>(index + 1));
        ++index;
    }
    tally.expectBothSides();
}

TEST(NativeAuthorityCartridgeLifecycleCrash, CommitRetryAfterACrashAtEveryFailpoint) {
    const auto plan = std::make_shared<CrashPlan>();
    NativeAuthorityVolume volume(crashingOptions(plan));
    const auto peer = mountAdapterPeer('1');
    CrashTally tally;
    int index = 0;
    for (const Failpoint point : allTrustedUnifiedAuthorityFailpoints) {
        SCOPED_TRACE(index);
        const std::string mutationID = "m-" + std::to_string(index);
        const Reply prepared = volume.authority().dataPlane(
            cartridgeRequest(volume, Operation::prepareCartridge, "prepare-" + mutationID, mutationID,
                             openCartridgePayload(enrolledCartridge(volume))),
            peer);
        ASSERT_TRUE(prepared.provisionalAccess());
        const auto provisional = *prepared.provisionalAccess();
        const Request request = cartridgeRequest(volume, Operation::commitCartridge, "commit-" + mutationID,
                                                 mutationID, {}, provisional);
        plan->point = point;
        const int status = crashingSend(volume, plan, request, peer);
        EXPECT_TRUE(status == 0 || status == test_support::kCrashedStatus) << status;
        tally.count(status, expectRetryAnswered(volume, request, peer, "xpc-cartridge-commit-" + mutationID));

        const auto& state = stateOf(volume);
        EXPECT_FALSE(state.provisionalMounts.contains(provisional.provisionalID));
        ASSERT_TRUE(state.mounts.contains(provisional.mountID));
        EXPECT_EQ(state.mounts.at(provisional.mountID).activePeerSessionBindingHash, repeated('b'));
        int leases = 0;
        for (const auto& [id, lease] : state.leases) {
            if (lease.mountID == provisional.mountID && !lease.released) ++leases;
        }
        EXPECT_EQ(leases, 1);
        ++index;
    }
    tally.expectBothSides();
}

}  // namespace native_authority_cartridge_crash_tests
}  // namespace orvel::trusted_core_service
