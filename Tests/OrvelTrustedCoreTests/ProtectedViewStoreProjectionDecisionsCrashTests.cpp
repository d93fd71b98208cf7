/*
 * Runs eight cases, a committed and an aborted decision at four failpoints each, every case
 * against a store root of its own. seed builds the store and returns the decision, so the child
 * and the parent apply the very same values. The child's fault injector leaves a file naming the
 * point it reached and then ends the process; the parent opens another Store on the same root
 * without an injector. Results come back only through the directory tree and the exit status.
 * Checks follow in three stages: after reopening, after both rounds of applying the decision, and
 * on currentView at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A crash at every durable step of a decision. A forked child applies the
// authority's decision to a prepared candidate and _exits at one failpoint;
// the parent reopens the store, applies the identical decision again, twice,
// and proves one terminal marker, no pending entry, no temporary, and the
// pointer derived from the decision, the second round changing nothing.

namespace orvel::trusted_core::protected_view_store_projection_decisions_crash_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::temporariesBelow;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;
using Coordinate = TrustedProjectionViewCoordinate;
using Outcome = TrustedProjectionAuthorityOutcome;

const std::string kCheckout = "checkout-1";
const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
// The decision carries this number into the pointer file, where the test expects the same 3 back.
// It has to be positive, as zero and negative sequences are refused.
constexpr std::int64_t kSequence = 3;

TrustedGenerationInput generationInput(const std::string& label) {
    return protected_view_store_test_support::oneFileGenerationInput(kCheckout, label);
}

using protected_view_store_test_support::coordinateOf;

// One case: the decision's outcome and the failpoint at which the child ends. The two marker
// failpoints belong to one outcome each, while the three pointer failpoints occur under both.
struct Row {
    Outcome outcome;
    Failpoint point;
};

// Each outcome's points stand in the order a decision passes them, marker first and finished
// pointer last. A point that the row's outcome does not pass would let the child run to its end,
// and the case would fail on the exit status.
const std::vector<Row>& rows() {
    static const std::vector<Row> list{
        {Outcome::committed, Failpoint::afterCommittedMarkerDurable},
        {Outcome::committed, Failpoint::beforePublishedPointerReplace},
        {Outcome::committed, Failpoint::afterMutableStateTemporaryDurable},
        {Outcome::committed, Failpoint::afterPublishedPointerDurable},
        {Outcome::aborted, Failpoint::afterAbortedMarkerDurable},
        {Outcome::aborted, Failpoint::beforePublishedPointerReplace},
        {Outcome::aborted, Failpoint::afterMutableStateTemporaryDurable},
        {Outcome::aborted, Failpoint::afterPublishedPointerDurable},
    };
    return list;
}

class ProtectedViewStoreProjectionDecisionsCrashTest : public ::testing::Test {
protected:
    // The child and the parent both configure their stores here, so root, checkout, limits and
    // clock agree and the injector is the sole difference. The clock returns a constant, so time
    // cannot make the two applications of a decision differ.
    static Store::Configuration configuration(const fs::path& root, Store::FaultInjector injector = {}) {
        Store::Configuration value;
        value.root = root;
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        value.faultInjector = std::move(injector);
        return value;
    }

    // A store with a base view and a candidate prepared on it, and the
    // authority's decision on it.
    static TrustedProjectionAuthorityDecision seed(const fs::path& root, Outcome outcome) {
        makeDirectory(root);
        // This store is destroyed when seed returns, so the child and the parent work from what is
        // on disk.
        const Store store(configuration(root));
        const auto first = store.prepareGeneration(generationInput("first")).generationID;
        const auto target = store.prepareGeneration(generationInput("second")).generationID;
        const auto route = Internals::buildOverlayRoute(store, first, {});
        // The candidate is prepared on an expected view that is already stored, so the first
        // generation gets its route and persisted view before prepareProjectionCandidate is
        // called.
        const Coordinate base = coordinateOf(Internals::persistView(store, first, route));
        const auto candidate = store.prepareProjectionCandidate("request-1", base, target);
        TrustedProjectionAuthorityDecision decision;
        decision.authorityDecisionID = "decision-1";
        decision.authoritySequence = kSequence;
        decision.authorityReceiptHash = hashOf("receipt");
        decision.transactionID = candidate.publication.transactionID;
        decision.candidateDigest = candidate.candidateDigest;
        decision.expectedView = base;
        // A commit names the candidate's new view, an abort the base that the authority keeps.
        // After an abort the pointer's viewHash and previousViewHash are therefore both the base's
        // hash.
        decision.authoritativeView =
            outcome == Outcome::committed ? coordinateOf(candidate.publication.newView) : base;
        decision.outcome = outcome;
        return decision;
    }

    // The outcome picks the method, because finalizeProjection refuses an aborted decision and
    // abortProjection a committed one.
    static void apply(const Store& store, const TrustedProjectionAuthorityDecision& decision) {
        if (decision.outcome == Outcome::committed) {
            static_cast<void>(store.finalizeProjection(decision));
        } else {
            store.abortProjection(decision);
        }
    }

    TempTree tree;
};

TEST_F(ProtectedViewStoreProjectionDecisionsCrashTest, ACrashAtEveryStepOfADecisionIsFinishedByTheSameDecision) {
    for (std::size_t index = 0; index < rows().size(); ++index) {
        const Row& row = rows()[index];
        SCOPED_TRACE(std::string(rawValue(row.outcome)) + " at " + std::string(rawValue(row.point)));
        // With a root per row, a transaction left by one crash cannot influence the next case. The
        // reached file lies beside the root, where the search for temporaries does not see it.
        const fs::path root = tree / ("crash-" + std::to_string(index));
        const fs::path reached = tree / ("reached-" + std::to_string(index));
        const auto decision = seed(root, row.outcome);

        const int status = test_support::runInCrashingChild([&] {
            // Failpoints other than the row's are let pass. _exit then ends the process at once
            // without destructors or exit handlers, so the store has no chance to finish or tidy
            // up.
            const Store store(configuration(root, [&](Failpoint point) {
                if (point != row.point) return;
                test_support::writeFile(reached, std::string(rawValue(point)));
                ::_exit(test_support::kCrashedStatus);
            }));
            apply(store, decision);
        });
        // Any other status means the child did not stop at the failpoint, and the checks below
        // would say nothing about a crash.
        ASSERT_EQ(status, test_support::kCrashedStatus);
        EXPECT_EQ(test_support::readFile(reached), std::string(rawValue(row.point)));

        const fs::path directory = root / "transactions" / decision.transactionID;
        const std::string marker = row.outcome == Outcome::committed ? "COMMITTED" : "ABORTED";
        const std::string otherMarker = row.outcome == Outcome::committed ? "ABORTED" : "COMMITTED";
        const Store store(configuration(root));
        // Opening the store must by itself clear what the child left, such as the temporary
        // present after afterMutableStateTemporaryDurable. The marker is checked before the
        // decision is applied again, because all four points lie at or after the moment it became
        // durable.
        EXPECT_TRUE(temporariesBelow(root).empty());
        ASSERT_TRUE(isPresent(directory / marker));
        EXPECT_FALSE(isPresent(directory / otherMarker));

        std::string pointer;
        // Round 0 finishes what the crash interrupted. Round 1 meets a finished transaction and
        // must still succeed.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_EQ(outcomeOf([&] { apply(store, decision); }), "ok");
            EXPECT_TRUE(isPresent(directory / marker));
            EXPECT_FALSE(isPresent(directory / otherMarker));
            EXPECT_FALSE(isPresent(root / "transactions" / "pending" / decision.transactionID));
            EXPECT_TRUE(temporariesBelow(root).empty());
            const auto written =
                TrustedCanonical::decode<TrustedPublishedPointer>(test_support::readFile(root / "published-view.json"));
            EXPECT_EQ(written.sequence, kSequence);
            EXPECT_EQ(written.viewHash, decision.authoritativeView.viewHash);
            EXPECT_EQ(written.previousViewHash, std::optional(decision.expectedView->viewHash));
            if (round == 1) {
                EXPECT_EQ(test_support::readFile(root / "published-view.json"), pointer);
            }
            // Stored after the comparison, so round 1 is held against round 0's bytes.
            pointer = test_support::readFile(root / "published-view.json");
        }
        EXPECT_EQ(store.currentView()->viewHash, decision.authoritativeView.viewHash);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_projection_decisions_crash_tests
