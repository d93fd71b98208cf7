/*
 * One uninterrupted preparation records the failpoints in the order they are passed, and that list
 * drives the rest: for each position a new store is seeded, a child is stopped at that position,
 * and the parent reopens the directory to check it. Parent and child share only the files on disk,
 * so everything the parent learns comes from what was written. The same scenario must be used to
 * seed, crash and reopen a store, because its limits decide whether the preparation folds.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A crash at every durable step of a projection mutation's preparation, with
// and without a fold. A forked child prepares the mutation and _exits at one
// failpoint; the parent reopens the store and finds the candidate whole (an
// identical retry replays it without writing), absent, or unprepared (the
// retry is refused until the transaction is removed, twice, the second time
// changing nothing). The identical retry then prepares a candidate of the
// shape a run without a crash prepares, replayed alike by the next retry,
// and the published view never moves.

namespace orvel::trusted_core::protected_view_store_projection_mutation_crash_tests {

namespace admission = protected_view_store_admission_test_support;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Failpoint = TrustedViewStoreFailpoint;

// Fixed across all stores, so the transaction ID is the same in each of them. It must differ from
// the ID that seed uses for its own candidate.
const std::string kRequestID = "request-1";

struct Scenario {
    const char* what;
    // The base holds one event and the request adds a second. With a limit of 256 the two events
    // fit and the overlay grows; with a limit of 1 they do not, and a new generation is made.
    std::int64_t overlayOperations;  // 1 folds the base's one event
};

TrustedViewStoreLimits limitsOf(const Scenario& scenario) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumOverlayOperations = scenario.overlayOperations;
    return limits;
}

Store::Configuration configuration(const fs::path& root, const Scenario& scenario,
                                   Store::FaultInjector injector = {}) {
    // One clock for every store of the process, and nothing here advances it, so time is no source
    // of difference between runs. A forked child works on its own copy with the same value.
    static const auto clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
    return admission::admissionConfiguration(root, clock, limitsOf(scenario), std::move(injector));
}

// The base is the coordinate of a candidate that was never published, and the request fits only
// that base.
struct Seeded {
    TrustedProjectionViewCoordinate base;
    TrustedMutationRequest request;
    std::string transactionID;
};

// A published first view and, unpublished on it, a candidate holding one
// event; the request creates a file below "docs" on that candidate.
Seeded seed(const fs::path& root, const Scenario& scenario) {
    makeDirectory(root);
    // Local to this function, so the store is closed on return and the caller opens the directory
    // anew with its own injector.
    const Store store(configuration(root, scenario));
    const auto first = admission::publishFirstView(store);
    const auto published = admission::publishedState(store);
    // No text is passed, so "x" is a directory. It serves to put one event into the overlay; the
    // request under test does not touch it.
    auto mkdir = admission::createRequest(published, "request-0", idOf("x"), admission::admissionRootID(), "x");
    mkdir.metadata = meta(9);
    mkdir.preconditions.push_back({admission::admissionRootID(), admission::versionOf(published, admission::admissionRootID())});
    const auto onFirst = store.prepareProjectionMutation(mkdir, {first.viewHash, first.generationID,
                                                                  first.overlayRouteHash});
    const auto& view = onFirst.candidate.publication.newView;

    // The candidate is not the published view, so its state is read by following its own hashes.
    admission::PublishedState base;
    base.view = view;
    const auto route = Internals::readAndVerifyRoute(store, view.overlayRouteHash);
    base.events = Internals::readAndVerifyOverlay(store, route.overlay);
    base.nodes = Internals::materialize(store, view.generationID, base.events, true);

    Seeded seeded;
    seeded.base = {view.viewHash, view.generationID, view.overlayRouteHash};
    seeded.request = admission::createRequest(base, kRequestID, idOf("b"), idOf("docs"), "b.txt", "bee");
    seeded.request.metadata = meta(10, 0644);
    // The version of "docs" is taken from the candidate's state, the base the request will be
    // prepared on.
    seeded.request.preconditions.push_back({idOf("docs"), admission::versionOf(base, idOf("docs"))});
    seeded.transactionID = internal::TransactionLocatorIdentity{1, admission::admissionCheckout(), kRequestID}.digest();
    return seeded;
}

class ProtectedViewStoreProjectionMutationCrashTest : public ::testing::Test {
protected:
    TempTree tree;
};

TEST_F(ProtectedViewStoreProjectionMutationCrashTest, ACrashAtEveryStepLeavesTheCandidateWholeOrRemovable) {
    for (const Scenario scenario : {Scenario{"append", 256}, Scenario{"fold", 1}}) {
        SCOPED_TRACE(scenario.what);
        // A run without a crash names the failpoints and the candidate.
        const fs::path cleanRoot = tree / (std::string("clean-") + scenario.what);
        const Seeded clean = seed(cleanRoot, scenario);
        // Declared outside the block because the store's injector holds a reference to it and the
        // crash loop reads it after that store is closed.
        std::vector<Failpoint> points;
        TrustedPreparedProjectionMutation expected;
        {
            // Opened after seeding, so the list holds no failpoints passed while the base was
            // built. Recording starts with the construction of the store, just as the count in the
            // child does.
            const Store store(configuration(cleanRoot, scenario, [&points](Failpoint point) { points.push_back(point); }));
            expected = store.prepareProjectionMutation(clean.request, clean.base);
            const std::size_t passed = points.size();
            // The same request again is a replay; if it passed failpoints, the list would grow and
            // the loop below would crash at steps that a single preparation never reaches.
            static_cast<void>(store.prepareProjectionMutation(clean.request, clean.base));
            EXPECT_EQ(points.size(), passed) << "a replay passes no failpoint";
        }
        // These are required in both scenarios. The list may hold more, and the loop crashes at
        // those as well.
        for (const Failpoint point : {Failpoint::afterOverlayWALDurable, Failpoint::afterOverlayCheckpointDurable,
                                      Failpoint::afterPendingTransactionDurable,
                                      Failpoint::afterTransactionRecordDurable,
                                      Failpoint::afterPreparedTransactionDurable}) {
            EXPECT_NE(std::find(points.begin(), points.end(), point), points.end()) << rawValue(point);
        }
        // The manifest of a new generation is taken as the sign of a fold, and the check after it
        // ties that to the limit of 1.
        const bool folds = std::find(points.begin(), points.end(), Failpoint::afterGenerationManifestDurable) !=
                           points.end();
        EXPECT_EQ(folds, scenario.overlayOperations == 1);

        // Steps are told apart by position rather than by name, so a failpoint passed twice would
        // be tried at both places.
        for (std::size_t crashAt = 0; crashAt < points.size(); ++crashAt) {
            SCOPED_TRACE("step " + std::to_string(crashAt) + ": " + std::string(rawValue(points[crashAt])));
            const fs::path root = tree / (std::string(scenario.what) + "-" + std::to_string(crashAt));
            const Seeded seeded = seed(root, scenario);
            // A temporary store, closed at the end of the statement, reads the view before the
            // child runs.
            const auto publishedBefore = Store(configuration(root, scenario)).currentView();

            const int status = test_support::runInCrashingChild([&] {
                std::size_t passed = 0;
                const Store store(configuration(root, scenario, [&](Failpoint) {
                    // The count is compared before it is raised, so crashAt 0 stops at the first
                    // failpoint. _exit runs no destructors and no exit handlers, so the store gets
                    // no chance to tidy up.
                    if (passed++ == crashAt) ::_exit(test_support::kCrashedStatus);
                }));
                static_cast<void>(store.prepareProjectionMutation(seeded.request, seeded.base));
            });
            // Any other status means that the child did not stop at the chosen step, and the
            // checks below would then describe the wrong state.
            ASSERT_EQ(status, test_support::kCrashedStatus);

            // Reopening sweeps the temporaries a crash left.
            const Store store(configuration(root, scenario));
            EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
            const fs::path directory = root / "transactions" / seeded.transactionID;
            const fs::path pending = root / "transactions" / "pending" / seeded.transactionID;
            // Read as an implication: a pending entry requires the directory, while a directory
            // without a pending entry is accepted.
            EXPECT_TRUE(!isPresent(pending) || isPresent(directory)) << "a pending entry without its directory";

            // The pending entry is written first and "PREPARED" last.
            const auto indexOf = [&](Failpoint point) {
                return static_cast<std::size_t>(std::find(points.begin(), points.end(), point) - points.begin());
            };
            // A failpoint is named for a step that is already durable, so a crash at that very
            // position leaves the file in place. If the step has position 4, crashes at 0 to 3
            // lack it and those from 4 on have it, hence ">=".
            EXPECT_EQ(isPresent(directory / "PREPARED"), crashAt >= indexOf(Failpoint::afterPreparedTransactionDurable));
            EXPECT_EQ(isPresent(pending), crashAt >= indexOf(Failpoint::afterPendingTransactionDurable));

            // Stays empty unless the crash left a whole candidate, and so tells the later checks
            // whether there is a replay to compare with.
            std::optional<TrustedPreparedProjectionMutation> replayed;
            if (isPresent(directory / "PREPARED")) {
                // Whole: the identical retry replays it, writing nothing.
                const auto before = snapshot(root);
                replayed = store.prepareProjectionMutation(seeded.request, seeded.base);
                EXPECT_EQ(snapshot(root), before);
            } else if (isPresent(directory)) {
                const auto before = snapshot(root);
                // The refused retry must not clean up by itself: the snapshots around it show that
                // removal is left to the explicit call below.
                EXPECT_EQ(outcomeOf([&] { static_cast<void>(store.prepareProjectionMutation(seeded.request, seeded.base)); }),
                          R"(corruptStore("transaction is not prepared"))");
                EXPECT_EQ(snapshot(root), before);
                ASSERT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, seeded.transactionID); }),
                          "ok");
                EXPECT_FALSE(isPresent(directory));
                EXPECT_FALSE(isPresent(pending));
                // Taken after the first removal, so that the second call is measured against a
                // store from which the transaction is already gone.
                const auto afterFirst = snapshot(root);
                ASSERT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, seeded.transactionID); }),
                          "ok");
                EXPECT_EQ(snapshot(root), afterFirst);
            }

            TrustedPreparedProjectionMutation prepared;
            // All three cases meet here. After a removal, or when the crash left no directory,
            // this prepares afresh; after a whole candidate it is a second replay and must equal
            // the first.
            ASSERT_EQ(outcomeOf([&] { prepared = store.prepareProjectionMutation(seeded.request, seeded.base); }),
                      "ok");
            if (replayed) {
                EXPECT_EQ(prepared, *replayed);
            }
            // Overlay IDs are random, so the seeded base and every hash built
            // on it differ between stores: only the shape is compared with
            // the run without a crash.
            EXPECT_EQ(prepared.eventSequence, expected.eventSequence);
            // The ID depends on the request ID and not on the overlay, so it can be compared
            // between stores.
            EXPECT_EQ(prepared.candidate.publication.transactionID, expected.candidate.publication.transactionID);
            // Without a fold the new view keeps the generation of its base; with one it must name
            // another.
            EXPECT_EQ(prepared.candidate.publication.newView.generationID == seeded.base.generationID, !folds);
            const auto again = snapshot(root);
            EXPECT_EQ(store.prepareProjectionMutation(seeded.request, seeded.base), prepared);
            EXPECT_EQ(snapshot(root), again);
            const auto& view = prepared.candidate.publication.newView;
            // The read asks for up to 8 bytes from the start, more than the three of "bee", so
            // surplus content would show.
            EXPECT_EQ(store.projectionRead({view.viewHash, view.generationID, view.overlayRouteHash}, idOf("b"), 0, 8),
                      bytesOf("bee"));
            // Compared with the view read before the crash, so neither the child, the removal nor
            // the retry may have published anything.
            EXPECT_EQ(store.currentView(), publishedBefore);
            EXPECT_TRUE(temporariesBelow(root).empty());
        }
    }
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_crash_tests
