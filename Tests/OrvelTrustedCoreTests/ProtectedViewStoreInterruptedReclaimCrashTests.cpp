/*
 * Seeds a store with a decided projection transaction, lets a child process die partway through
 * reclaiming it, and checks from the parent that the state left on disk can still be recovered and
 * used. rows() builds the pairs of outcome and failpoint, and the parameterised test runs once per
 * pair. seed() returns the identifiers with which the child starts the reclaim and the parent
 * finds the transaction directory and the generation to publish. The order is strict: seed, crash,
 * recover, then admit, publish and lease, since each later step builds on the view the one before
 * it left.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A projection transaction's reclaim killed at each of its failpoints, then
// the direct road of the same store: recovery, a direct admission, a
// publication and a view lease. Nothing of the projection road runs after
// the crash, so the direct road's own recovery has to finish the reclaim it
// meets, whether the transaction was committed or aborted, before it goes
// on; no call may refuse the store for the reclaim's leftovers.

namespace orvel::trusted_core::protected_view_store_interrupted_reclaim_crash_tests {

namespace admission = protected_view_store_admission_test_support;
using protected_view_store_test_support::coordinateOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Failpoint = TrustedViewStoreFailpoint;
using Decision = TrustedProjectionAuthorityDecision;
using Outcome = TrustedProjectionAuthorityOutcome;

struct Row {
    Outcome outcome;
    Failpoint point;
};

const char* nameOf(Outcome outcome) { return outcome == Outcome::committed ? "committed" : "aborted"; }

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of Row.
void PrintTo(const Row& row, std::ostream* out) { *out << nameOf(row.outcome) << " at " << rawValue(row.point); }

// Crosses the two outcomes with the seven failpoints, which gives 14 rows. A failpoint added to
// the reclaim is covered only once it is listed here.
std::vector<Row> rows() {
    std::vector<Row> list;
    for (const Outcome outcome : {Outcome::committed, Outcome::aborted}) {
        for (const Failpoint point :
             {Failpoint::afterReclaimingMarkerDurable, Failpoint::afterReclaimPendingRemoved,
              Failpoint::afterReclaimAbortedRemoved, Failpoint::afterReclaimPreparedRemoved,
              Failpoint::afterReclaimRecordRemoved, Failpoint::afterReclaimingMarkerRemoved,
              Failpoint::afterReclaimDirectoryRemoved}) {
            list.push_back({outcome, point});
        }
    }
    return list;
}

// Test names may not hold spaces, so the outcome and the failpoint are joined by an underscore
// instead of the " at " of PrintTo. The pair is unique per row, as GoogleTest requires of
// parameter names.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(nameOf(info.param.outcome)) + "_" + std::string(rawValue(info.param.point));
}

// The clock is static, so every configuration made here points at the same value and the stores
// opened before and after the crash agree on the time. Without an injector the store runs through
// its failpoints undisturbed.
Store::Configuration configuration(const fs::path& root, Store::FaultInjector injector = {}) {
    static const auto clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
    return admission::admissionConfiguration(root, clock, admission::admissionLimits(), std::move(injector));
}

struct Seeded {
    std::string transactionID;
    std::string candidateDigest;
    std::string targetGenerationID;
};

// A published first view, and a projection mutation on it (the file "b.txt"
// below "docs") that the authority decided with `outcome`.
Seeded seed(const fs::path& root, Outcome outcome) {
    makeDirectory(root);
    // This store lives only until seed() returns, so the child and the parent later open the
    // directory anew and depend on what is on disk.
    const Store store(configuration(root));
    const auto first = admission::publishFirstView(store);
    const auto published = admission::publishedState(store);
    auto request = admission::createRequest(published, "projection-1", idOf("b"), idOf("docs"), "b.txt", "bee");
    request.metadata = meta(10, 0644);
    // The mutation adds a child to "docs", so it names the version of "docs" it was built against.
    request.preconditions.push_back({idOf("docs"), admission::versionOf(published, idOf("docs"))});
    const auto prepared = store.prepareProjectionMutation(request, coordinateOf(first));

    Decision decision;
    // The first view was published at sequence 1.
    decision.authorityDecisionID = "decision-2";
    // The decision on the projection has to follow the first publication, hence sequence 2. Its
    // transaction ID and candidate digest are taken from the prepared candidate so that it speaks
    // of exactly that transaction.
    decision.authoritySequence = 2;
    decision.authorityReceiptHash = hashOf("receipt-2");
    decision.transactionID = prepared.candidate.publication.transactionID;
    decision.candidateDigest = prepared.candidate.candidateDigest;
    decision.expectedView = coordinateOf(first);
    // A committed decision makes the candidate's new view the authoritative one; an aborted
    // decision leaves the first view in place, so expected and authoritative view are then equal.
    decision.authoritativeView =
        outcome == Outcome::committed ? coordinateOf(prepared.candidate.publication.newView) : coordinateOf(first);
    decision.outcome = outcome;
    if (outcome == Outcome::committed) {
        static_cast<void>(store.finalizeProjection(decision));
    } else {
        store.abortProjection(decision);
    }
    // The second generation is prepared before the crash, so the parent needs no further
    // preparation of one and can publish it straight from the returned ID.
    return {decision.transactionID, decision.candidateDigest,
            store.prepareGeneration(admission::secondGenerationInput()).generationID};
}

class ProtectedViewStoreInterruptedReclaimCrashTest : public ::testing::TestWithParam<Row> {
protected:
    TempTree tree;
};

TEST_P(ProtectedViewStoreInterruptedReclaimCrashTest, TheDirectRoadFinishesTheReclaimAndKeepsServing) {
    const Row& row = GetParam();
    const fs::path root = tree / "store";
    const Seeded seeded = seed(root, row.outcome);

    // _exit ends the child without running destructors or exit handlers, so nothing tidies up and
    // the disk stays as it was at the failpoint. Failpoints other than the row's are passed
    // through.
    const int status = test_support::runInCrashingChild([&] {
        const Store store(configuration(root, [&](Failpoint point) {
            if (point == row.point) ::_exit(test_support::kCrashedStatus);
        }));
        store.reclaimFinalizedProjection(seeded.transactionID, seeded.candidateDigest);
    });
    // A reclaim that never reaches the failpoint ends the child with another status. The test must
    // stop then, because the checks below would pass without having met an interrupted reclaim.
    ASSERT_EQ(status, test_support::kCrashedStatus) << "the reclaim did not stop at the failpoint";

    // A new process on the store, using the direct road only.
    const Store store(configuration(root));
    const fs::path directory = root / "transactions" / seeded.transactionID;
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(store.recover()); }), "ok");
    EXPECT_FALSE(isPresent(directory)) << "the interrupted reclaim was not finished";
    // The entry below "pending" is checked apart from the transaction directory because it lies
    // outside it; removing the one does not remove the other.
    EXPECT_FALSE(isPresent(root / "transactions" / "pending" / seeded.transactionID));

    // The state is read again after recovery instead of being kept from seed(), so the request
    // carries the versions of whichever view the row's outcome left.
    const auto published = admission::publishedState(store);
    const auto create = admission::createRequest(published, "direct-1", idOf("c"), idOf("docs"), "c.txt", "sea");
    TrustedMutationAdmissionReceipt admitted;
    ASSERT_EQ(outcomeOf([&] { admitted = store.admitMutation(create); }), "ok");
    EXPECT_FALSE(admitted.replayed);

    const auto current = *store.currentView();
    EXPECT_EQ(current.viewHash, admitted.newViewHash);
    std::optional<TrustedPreparedPublication> prepared;
    // The publication is prepared from the view and overlay route the admission just produced. The
    // optional is filled inside the lambda so that an error shows up as text in the assertion, and
    // the ASSERT guards the dereference below.
    ASSERT_EQ(outcomeOf([&] {
                  prepared = store.freezeRebaseAndPrepare("publication-1", current.viewHash,
                                                          current.overlayRouteHash, seeded.targetGenerationID);
              }),
              "ok");
    TrustedViewReceipt publishedView;
    // The swap names the view the publication was frozen from as the expected one, so it can
    // succeed only while that view is still current.
    ASSERT_EQ(outcomeOf([&] { publishedView = store.publishCAS(prepared->transactionID, current.viewHash); }), "ok");
    EXPECT_EQ(store.currentView()->viewHash, publishedView.viewHash);
    EXPECT_EQ(publishedView.generationID, seeded.targetGenerationID);

    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(store.acquireViewLease("lease-1", 1, "holder-1", publishedView.viewHash));
              }),
              "ok");
    EXPECT_EQ(store.activeLeaseCount(publishedView.viewHash), 1);
}

INSTANTIATE_TEST_SUITE_P(, ProtectedViewStoreInterruptedReclaimCrashTest, ::testing::ValuesIn(rows()), rowName);

}  // namespace orvel::trusted_core::protected_view_store_interrupted_reclaim_crash_tests
