#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/TableSample.hpp"
#include "UnifiedJournalStoreTestSupport.hpp"

// The crash table: a child process publishes and ends with _exit at one
// fault point; a new store object in the parent recovers what it left.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_crash_tests {

using namespace unified_journal_store_test_support;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using ForkedChild = test_support::ForkedChild;

constexpr int kStopped = 42;   // the child ended at its fault point
constexpr int kFinished = 7;   // the child never reached it

// What the child does after opening and recovering the root.
enum class Scenario {
    singleDecision,       // one decision, no checkpoint due (interval 128)
    decisionCheckpoint,   // a decision and the periodic checkpoint after it (interval 2)
    recoveryCheckpoint,   // nothing: its own recovery appends the checkpoint (interval 2)
};

std::int64_t childInterval(Scenario scenario) { return scenario == Scenario::singleDecision ? 128 : 2; }

// Arguments: root, scenario number, failpoint name, which occurrence stops.
const ForkedChild::RegisterRole crashRole(
    "unified-journal-crash", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        const auto scenario = static_cast<Scenario>(std::stoi(args.at(1)));
        const auto point = parseTrustedUnifiedAuthorityFailpoint(args.at(2)).value();
        const int occurrence = std::stoi(args.at(3));
        Access::Dependencies dependencies;
        dependencies.faultInjector = [point, occurrence, seen = 0](Failpoint reached) mutable {
            if (reached == point && ++seen == occurrence) ::_exit(kStopped);
        };
        auto store = Access::openNonProduction(Access::configuration(args.at(0), childInterval(scenario)),
                                               std::move(dependencies));
        Access::recover(*store);
        if (scenario != Scenario::recoveryCheckpoint) Access::commit(*store, decision("d-new"), "decide");
        return kFinished;
    });

struct Row {
    Scenario scenario;
    Failpoint point;
    int occurrence;
    std::int64_t head;  // HEAD after the parent's recovery
    bool republished;   // recovery adopted the record beyond HEAD
};

std::string describe(const Row& row) {
    return std::to_string(static_cast<int>(row.scenario)) + " " + std::string(text(row.point)) + " #" +
           std::to_string(row.occurrence);
}

TEST(TrustedUnifiedAuthorityStoreCrash, EveryJournalFaultPointRecoversToACommittedPrefix) {
    using S = Scenario;
    using F = Failpoint;
    // singleDecision: records 1-2 committed, the child writes 3.
    // decisionCheckpoint: record 1 committed, the child writes 2 and the checkpoint 3.
    // recoveryCheckpoint: records 1-3 committed, the child's recovery writes the checkpoint 4.
    const std::vector<Row> rows{
        {S::singleDecision, F::afterCapacityReserved, 1, 2, false},
        {S::singleDecision, F::afterDecisionFileSynced, 1, 2, false},
        {S::singleDecision, F::afterDecisionRenamed, 1, 3, true},
        {S::singleDecision, F::afterJournalSynced, 1, 3, true},
        {S::singleDecision, F::afterHeadFileSynced, 1, 3, true},
        {S::singleDecision, F::afterHeadRenamed, 1, 3, false},
        {S::singleDecision, F::afterRootSynced, 1, 3, false},
        {S::decisionCheckpoint, F::afterCapacityReserved, 1, 1, false},
        {S::decisionCheckpoint, F::afterDecisionFileSynced, 1, 1, false},
        {S::decisionCheckpoint, F::afterDecisionRenamed, 1, 2, true},
        {S::decisionCheckpoint, F::afterJournalSynced, 1, 2, true},
        {S::decisionCheckpoint, F::afterHeadFileSynced, 1, 2, true},
        {S::decisionCheckpoint, F::afterHeadRenamed, 1, 2, false},
        {S::decisionCheckpoint, F::afterRootSynced, 1, 2, false},
        {S::decisionCheckpoint, F::afterDecisionFileSynced, 2, 2, false},
        {S::decisionCheckpoint, F::afterDecisionRenamed, 2, 3, true},
        {S::decisionCheckpoint, F::afterJournalSynced, 2, 3, true},
        {S::decisionCheckpoint, F::afterHeadFileSynced, 2, 3, true},
        {S::decisionCheckpoint, F::afterHeadRenamed, 2, 3, false},
        {S::decisionCheckpoint, F::afterRootSynced, 2, 3, false},
        {S::decisionCheckpoint, F::afterCheckpointPruneUnlink, 1, 3, false},
        {S::decisionCheckpoint, F::afterCheckpointPruneUnlink, 2, 3, false},
        {S::decisionCheckpoint, F::afterCheckpointPruneDirectorySynced, 1, 3, false},
        {S::recoveryCheckpoint, F::afterCapacityReserved, 1, 3, false},
        {S::recoveryCheckpoint, F::afterDecisionFileSynced, 1, 3, false},
        {S::recoveryCheckpoint, F::afterDecisionRenamed, 1, 4, true},
        {S::recoveryCheckpoint, F::afterJournalSynced, 1, 4, true},
        {S::recoveryCheckpoint, F::afterHeadFileSynced, 1, 4, true},
        {S::recoveryCheckpoint, F::afterHeadRenamed, 1, 4, false},
        {S::recoveryCheckpoint, F::afterRootSynced, 1, 4, false},
        {S::recoveryCheckpoint, F::afterCheckpointPruneUnlink, 1, 4, false},
        {S::recoveryCheckpoint, F::afterCheckpointPruneDirectorySynced, 1, 4, false},
    };
    for (const auto& row : test_support::sampledRows(rows)) {
        SCOPED_TRACE(describe(row));
        JournalRoot root;
        const int committedDecisions = row.scenario == S::singleDecision       ? 1
                                       : row.scenario == S::recoveryCheckpoint ? 2
                                                                               : 0;
        root.seed(committedDecisions);
        const std::int64_t committedHead = 1 + committedDecisions;

        ForkedChild child("unified-journal-crash", {root.root().string(), std::to_string(static_cast<int>(row.scenario)),
                                                    std::string(text(row.point)), std::to_string(row.occurrence)});
        ASSERT_EQ(child.wait(), kStopped);

        struct ::stat before {};
        ASSERT_EQ(::stat(root.head().c_str(), &before), 0);
        auto store = root.recovered();
        struct ::stat after {};
        ASSERT_EQ(::stat(root.head().c_str(), &after), 0);

        EXPECT_EQ(Access::head(*store)->sequence, row.head);
        EXPECT_EQ(root.headRecord(), *Access::head(*store));
        EXPECT_EQ(root.journalSequences().back(), row.head);
        EXPECT_EQ(after.st_ino != before.st_ino, row.republished);
        EXPECT_TRUE(root.temporaries().empty());
        EXPECT_FALSE(Access::poisoned(*store));

        // Committed records are never lost; the child's decision is there
        // exactly when its record reached its name.
        const auto& state = Access::state(*store);
        EXPECT_TRUE(state.enrollment.has_value());
        for (int i = 0; i < committedDecisions; ++i) {
            EXPECT_TRUE(state.appliedDecisionHashes.contains("d-" + std::to_string(i + 2)));
        }
        const bool childDecision = row.scenario != S::recoveryCheckpoint && row.head > committedHead;
        EXPECT_EQ(state.appliedDecisionHashes.contains("d-new"), childDecision);
        // Nothing older than the newest checkpoint is left.
        if (Access::lastCheckpointSequence(*store) > 0) {
            EXPECT_EQ(root.journalSequences().front(), Access::lastCheckpointSequence(*store));
        }

        const auto headBytes = fileBytes(root.head());
        auto again = root.recovered();
        EXPECT_EQ(Access::state(*again), state);
        EXPECT_EQ(Access::head(*again), Access::head(*store));
        EXPECT_EQ(fileBytes(root.head()), headBytes);

        // Reopened with the child's interval, a checkpoint that was due is
        // written by recovery itself.
        auto resumed = root.recovered(childInterval(row.scenario));
        EXPECT_LT(Access::head(*resumed)->sequence - Access::lastCheckpointSequence(*resumed),
                  childInterval(row.scenario));
        EXPECT_EQ(Access::state(*resumed).appliedDecisionHashes.contains("d-new"), childDecision);
        EXPECT_TRUE(root.temporaries().empty());
    }
}

}  // namespace trusted_unified_authority_store_crash_tests
}  // namespace orvel::trusted_core_service
