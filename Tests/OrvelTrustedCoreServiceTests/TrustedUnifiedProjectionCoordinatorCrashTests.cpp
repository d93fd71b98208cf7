#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "TestSupport/TableSample.hpp"
#include "UnifiedProjectionCoordinatorTestSupport.hpp"

// A child process ends with _exit at each step boundary of a commit, an abort
// and the abort of an orphan, and at fault points of both stores inside those
// steps; the parent reopens both stores and recovers twice.
namespace orvel::trusted_core_service {
namespace trusted_unified_projection_coordinator_crash_tests {

using namespace unified_projection_coordinator_test_support;
using AuthorityFailpoint = TrustedUnifiedAuthorityFailpoint;
using ViewFailpoint = trusted_core::TrustedViewStoreFailpoint;

enum class Operation { commit, abort, orphanAbort };

// How far the transaction had got when the child stopped.
enum class Reached {
    undecided,     // its decision is not in the journal: recovery aborts it as an orphan
    journaled,     // decided, the finalisation not acknowledged: recovery finalises it
    acknowledged,  // the journal recorded its finalisation: nothing is pending
};

// Where the child stops: after a step of the coordinator, or at the
// `occurrence`-th pass of a fault point of one of the stores.
using StopPoint = std::variant<Step, AuthorityFailpoint, ViewFailpoint>;

struct Row {
    const char* name;
    Operation operation;
    StopPoint point;
    int occurrence;
    Reached reached;
};

std::string finalizedID(const std::string& transactionID, std::int64_t sequence) {
    return "projection-finalized-" + transactionID + "-" + std::to_string(sequence);
}

// Runs `row`'s operation on `candidate` in a child that stops at the row's point.
int crashingRun(const CoordinatorStores& stores, const Row& row, const Candidate& candidate) {
    return test_support::runInCrashingChild([&] {
        // Only what the operation passes counts; opening the stores does not.
        const auto armed = std::make_shared<bool>(false);
        const auto seen = std::make_shared<int>(0);
        const auto stopOn = [&row, armed, seen](const StopPoint& reached) {
            if (*armed && reached == row.point && ++*seen == row.occurrence) ::_exit(test_support::kCrashedStatus);
        };
        CoordinatorStores::Options options;
        options.steps = [stopOn](Step step, const std::string&) { stopOn(step); };
        options.authorityFaults = [stopOn](AuthorityFailpoint point) { stopOn(point); };
        options.viewFaults = [stopOn](ViewFailpoint point) { stopOn(point); };
        const auto opened = stores.open(options);
        *armed = true;
        switch (row.operation) {
            case Operation::commit:
                commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished());
                break;
            case Operation::abort:
                abortOnly(*opened.coordinator, "abort-1", inventoryOf(candidate, stores.base()));
                break;
            case Operation::orphanAbort: opened.coordinator->recover(); break;
        }
    });
}

TEST(TrustedUnifiedProjectionCoordinatorCrash, RecoveryAfterEveryStopAgreesOnOneHead) {
    using O = Operation;
    using R = Reached;
    std::vector<Row> rows;
    const std::vector<std::pair<Step, Reached>> steps = {
        {Step::decisionJournaled, R::journaled},
        {Step::viewStoreRecovered, R::journaled},
        {Step::finalizationAcknowledged, R::acknowledged},
        {Step::reclaimed, R::acknowledged},
        {Step::compacted, R::acknowledged},
    };
    for (const auto operation : {O::commit, O::abort, O::orphanAbort}) {
        for (const auto& [step, reached] : steps) rows.push_back({"after a step", operation, step, 1, reached});
    }
    const std::vector<Row> storePoints = {
        {"decision record synced, not renamed", O::commit, AuthorityFailpoint::afterDecisionFileSynced, 1,
         R::undecided},
        {"decision record renamed, HEAD not moved", O::commit, AuthorityFailpoint::afterDecisionRenamed, 1,
         R::journaled},
        {"decision HEAD renamed", O::commit, AuthorityFailpoint::afterHeadRenamed, 1, R::journaled},
        {"committed marker durable", O::commit, ViewFailpoint::afterCommittedMarkerDurable, 1, R::journaled},
        {"pointer durable before the acknowledgement", O::commit, ViewFailpoint::afterPublishedPointerDurable, 1,
         R::journaled},
        {"acknowledgement HEAD renamed", O::commit, AuthorityFailpoint::afterHeadRenamed, 2, R::acknowledged},
        {"reclaiming marker durable", O::commit, ViewFailpoint::afterReclaimingMarkerDurable, 1, R::acknowledged},
        {"abort record synced, not renamed", O::abort, AuthorityFailpoint::afterDecisionFileSynced, 1,
         R::undecided},
        {"aborted marker durable", O::abort, ViewFailpoint::afterAbortedMarkerDurable, 1, R::journaled},
        {"abort's acknowledgement synced", O::abort, AuthorityFailpoint::afterRootSynced, 2, R::acknowledged},
        {"orphan abort record synced, not renamed", O::orphanAbort, AuthorityFailpoint::afterDecisionFileSynced, 1,
         R::undecided},
        {"orphan aborted marker durable", O::orphanAbort, ViewFailpoint::afterAbortedMarkerDurable, 1,
         R::journaled},
        {"orphan reclaim under way", O::orphanAbort, ViewFailpoint::afterReclaimPendingRemoved, 1,
         R::acknowledged},
    };
    rows.insert(rows.end(), storePoints.begin(), storePoints.end());

    std::vector<std::size_t> indexes(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) indexes[index] = index;
    for (const std::size_t index : test_support::sampledRows(indexes)) {
        const Row& row = rows[index];
        SCOPED_TRACE(std::to_string(index) + ": " + row.name);
        CoordinatorStores stores;
        Candidate candidate;
        {
            const auto opened = stores.open();
            opened.coordinator->recover();
            candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
        }
        const std::string transactionID = candidate.publication.transactionID;
        ASSERT_EQ(crashingRun(stores, row, candidate), test_support::kCrashedStatus) << "the child stopped there";

        const auto opened = stores.open();
        const auto first = opened.coordinator->recover();
        const auto records = stores.journal().journalSequences();
        const auto second = opened.coordinator->recover();

        // What the first recovery had to do.
        const bool orphaned = row.reached == Reached::undecided;
        EXPECT_EQ(first.finalized, row.reached == Reached::acknowledged ? 0 : 1);
        EXPECT_EQ(first.abortedOrphans, orphaned ? 1 : 0);

        // One agreed head: the view store's pointer names the published view
        // at the journal's head, and nothing is pending on either side.
        const bool published = row.operation == Operation::commit && !orphaned;
        const auto expected = published ? newViewOf(candidate) : stores.basePublished();
        EXPECT_EQ(first.authoritativeView, expected);
        EXPECT_EQ(opened.authority->publishedView(), expected);
        EXPECT_EQ(stores.pointer().viewHash, expected.viewHash);
        EXPECT_EQ(stores.pointer().sequence, first.authoritySequence);
        EXPECT_EQ(first.authoritySequence, records.back());
        EXPECT_TRUE(opened.authority->pendingProjectionCommitReceipts().empty());
        EXPECT_TRUE(opened.view->pendingProjectionCandidates().empty());
        EXPECT_FALSE(std::filesystem::exists(stores.viewRoot() / "transactions" / transactionID))
            << "the candidate is reclaimed";

        // Every projection decision is finalised under its own sequence, and
        // an orphan was aborted by the recovery's own decision.
        std::vector<std::string> expectedDecisions;
        for (const auto sequence : records) {
            const auto record = stores.journal().record(sequence);
            const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload);
            if (decision == nullptr || !decision->projection) continue;
            expectedDecisions.push_back(decision->decisionID);
            expectedDecisions.push_back(finalizedID(transactionID, sequence));
        }
        EXPECT_EQ(stores.decisionIDs(), expectedDecisions);
        ASSERT_EQ(expectedDecisions.size(), 2u) << "one decision, one finalisation";
        if (orphaned || row.operation == Operation::orphanAbort) {
            EXPECT_TRUE(expectedDecisions.front().starts_with("projection-orphan-abort-" + transactionID + "-"))
                << expectedDecisions.front();
        }

        // The second run finds nothing and writes nothing.
        EXPECT_EQ(second, (TrustedUnifiedProjectionRecoveryReceipt{0, 0, first.authoritativeView,
                                                                   first.authoritySequence,
                                                                   first.authorityReceiptHash}));
        EXPECT_EQ(stores.journal().journalSequences(), records);
    }
}

// A child stops at each fault point the genesis candidate's preparation
// passes, and once just after it, before the import finalises the candidate.
// The parent reopens both stores and recovers twice: each recovery leaves
// the view store to the open import, journals nothing and never refuses,
// also when the preparation stopped before its candidate was listed; the
// import's retry then settles the preparation and lists the one candidate.
TEST(TrustedUnifiedProjectionCoordinatorCrash, RecoveryAfterACrashInsideTheGenesisImportLeavesItToTheImport) {
    namespace genesis = trusted_core::protected_view_store_genesis_import_test_support;
    using trusted_core::protected_view_store_test_support::makeDirectory;
    constexpr int kPreparedStatus = test_support::kCrashedStatus + 1;  // stopped after the preparation
    for (int stopAt = 1;; ++stopAt) {
        SCOPED_TRACE(stopAt);
        CoordinatorStores stores;
        const std::filesystem::path root = stores.scratch("genesis") / "store";
        makeDirectory(root.parent_path());  // the staging area's anchor
        makeDirectory(root.parent_path() / "staging");
        makeDirectory(root);
        genesis::CompletedImport imported;
        {
            const ViewStore view(genesis::genesisConfiguration(root));
            imported = genesis::runImport(view, 3);  // claimed, objects and generation imported
        }
        const auto prepare = [&](const ViewStore& view) {
            return view.prepareGenesisProjectionCandidate(imported.claim.claimDigest, genesis::kGenesisTransaction,
                                                          genesis::kGenesisRequest, imported.generation.generationID);
        };
        const int status = test_support::runInCrashingChild([&] {
            const auto armed = std::make_shared<bool>(false);
            const auto seen = std::make_shared<int>(0);
            const ViewStore view(genesis::genesisConfiguration(root, [armed, seen, stopAt](ViewFailpoint) {
                if (*armed && ++*seen == stopAt) ::_exit(test_support::kCrashedStatus);
            }));
            *armed = true;
            static_cast<void>(prepare(view));
            ::_exit(kPreparedStatus);
        });
        ASSERT_TRUE(status == test_support::kCrashedStatus || status == kPreparedStatus) << status;

        const auto view = std::make_shared<const ViewStore>(genesis::genesisConfiguration(root));
        const auto authority = stores.openAuthority(view);
        Coordinator coordinator(authority, view);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            try {
                EXPECT_EQ(coordinator.recover(),
                          (TrustedUnifiedProjectionRecoveryReceipt{0, 0, stores.basePublished(), 1,
                                                                   stores.journal().record(1).receiptHash}));
            } catch (const std::exception& error) {
                ADD_FAILURE() << "recovery refused: " << error.what();
            }
        }
        EXPECT_TRUE(stores.decisionIDs().empty()) << "nothing is journaled";
        EXPECT_FALSE(view->genesisImportAcknowledgement().has_value()) << "the import is still open";

        const auto again = prepare(*view);
        const auto listed = view->pendingProjectionCandidates();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.front().transactionID, again.publication.transactionID);
        EXPECT_FALSE(listed.front().oldView);
        if (status == kPreparedStatus) {
            EXPECT_GT(stopAt, 1) << "the preparation passes fault points";
            break;
        }
    }
}

}  // namespace trusted_unified_projection_coordinator_crash_tests
}  // namespace orvel::trusted_core_service
