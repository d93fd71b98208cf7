#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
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
#include "TestSupport/TableSample.hpp"

// A crash at every durable step of a publication through its two calls, of
// the cleanup of an unprepared transaction and of the reclaim of an aborted
// one. A forked child runs the operation and _exits at one failpoint; the
// parent reopens the store and recovers twice, and proves that the pointer
// names the old or the new view, what the first recovery counted, that no
// temporary is left, that the second recovery finds nothing, and that the
// same publication then goes through.

namespace orvel::trusted_core::protected_view_store_publication_crash_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::crashAtStep;
using protected_view_store_test_support::hashOf;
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
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;

const std::string kCheckout = "checkout-1";
const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;
const std::string kRequestID = "request-2";

TrustedGenerationInput generationInput(const std::string& label) {
    return protected_view_store_test_support::oneFileGenerationInput(kCheckout, label);
}

// The child publishes a second view; recovers a transaction a failed
// preparation left unprepared; or publishes again under the request of an
// aborted transaction, which it reclaims first.
enum class Operation { publication, unpreparedCleanup, reclaimThenPublication };

// What the first recovery after a crash at a step reports, and whether the
// pointer has moved to the new view by then.
struct Expected {
    TrustedRecoveryResult counts;
    bool swapped = false;
};

struct Step {
    Failpoint point;
    const char* what;
    Expected expected;
    bool row = true;
};

struct Scenario {
    const char* name;
    Operation operation;
    std::vector<Step> steps;
};

const TrustedRecoveryResult kNothing{0, 0, 0, {}};
const TrustedRecoveryResult kCleaned{1, 0, 1, {}};
const TrustedRecoveryResult kCommitted{1, 1, 0, {}};

// The two calls of the second publication, in the order they pass the
// failpoints.
std::vector<Step> publicationSteps(bool rows) {
    return {
        {Failpoint::beforeImmutableWrite, "overlay events", {kNothing}, rows},
        {Failpoint::afterOverlayWALDurable, "overlay events", {kNothing}, rows},
        {Failpoint::beforeImmutableWrite, "overlay checkpoint", {kNothing}, rows},
        {Failpoint::afterOverlayCheckpointDurable, "overlay seal", {kNothing}, rows},
        {Failpoint::beforeImmutableWrite, "route", {kNothing}, rows},
        {Failpoint::beforeImmutableWrite, "view", {kNothing}, rows},
        // The transaction directory exists, empty: an orphan, cleaned silently.
        {Failpoint::beforeImmutableWrite, "pending entry", {kNothing}, rows},
        {Failpoint::afterPendingTransactionDurable, "pending entry", {kCleaned}, rows},
        {Failpoint::beforeImmutableWrite, "transaction record", {kCleaned}, rows},
        {Failpoint::afterTransactionRecordDurable, "transaction record", {kCleaned}, rows},
        // Prepared, the pointer on the old view: aborted.
        {Failpoint::afterPreparedTransactionDurable, "transaction marker", {kCleaned}, rows},
        {Failpoint::beforePublishedPointerReplace, "published pointer", {kCleaned}, rows},
        {Failpoint::afterMutableStateTemporaryDurable, "published pointer", {kCleaned}, rows},
        {Failpoint::afterPublishedPointerDurable, "published pointer", {kCommitted, true}, rows},
        // Committed: only the pending entry is left, removed without a count.
        {Failpoint::afterCommittedMarkerDurable, "commit marker", {kNothing, true}, rows},
    };
}

std::vector<Step> concatenated(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Every leftover of an interrupted cleanup or reclaim is an orphan directory
// or nothing: the first recovery finishes it without counting.
std::vector<Scenario> scenarios() {
    return {
        {"publication", Operation::publication, publicationSteps(true)},
        {"unprepared cleanup",
         Operation::unpreparedCleanup,
         {{Failpoint::afterUnpreparedPendingRemoved, "pending entry", {kNothing}},
          {Failpoint::afterUnpreparedRecordRemoved, "record", {kNothing}},
          {Failpoint::afterUnpreparedDirectoryRemoved, "directory", {kNothing}}}},
        {"reclaim",
         Operation::reclaimThenPublication,
         concatenated({{Failpoint::afterReclaimingMarkerDurable, "reclaiming marker", {kNothing}},
                       {Failpoint::afterReclaimPendingRemoved, "pending entry", {kNothing}},
                       {Failpoint::afterReclaimAbortedRemoved, "aborted marker", {kNothing}},
                       {Failpoint::afterReclaimPreparedRemoved, "prepared marker", {kNothing}},
                       {Failpoint::afterReclaimRecordRemoved, "record", {kNothing}},
                       {Failpoint::afterReclaimingMarkerRemoved, "reclaiming marker", {kNothing}},
                       {Failpoint::afterReclaimDirectoryRemoved, "directory", {kNothing}}},
                      publicationSteps(false))},
    };
}

class ProtectedViewStorePublicationCrashTest : public ::testing::Test {
protected:
    static Store::Configuration configuration(const fs::path& root, Store::FaultInjector injector = {}) {
        Store::Configuration value;
        value.root = root;
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.now = [] { return kNow; };
        value.faultInjector = std::move(injector);
        return value;
    }

    struct Seeded {
        TrustedViewReceipt firstView;
        std::string secondGenerationID;
        std::string transactionID;
    };

    // A store with its first view published and the second generation
    // sealed, and what the scenario starts from.
    static Seeded seed(const fs::path& root, Operation operation) {
        makeDirectory(root);
        Seeded seeded;
        seeded.transactionID = [] {
            internal::TransactionLocatorIdentity locator;
            locator.checkoutID = kCheckout;
            locator.requestID = kRequestID;
            return locator.digest();
        }();
        {
            const Store store(configuration(root));
            const auto first = store.prepareGeneration(generationInput("first")).generationID;
            seeded.secondGenerationID = store.prepareGeneration(generationInput("second")).generationID;
            const auto prepared = store.freezeRebaseAndPrepare("request-1", std::nullopt, std::nullopt, first);
            seeded.firstView = store.publishCAS(prepared.transactionID, std::nullopt);
        }
        if (operation == Operation::unpreparedCleanup) {
            // A preparation that failed after its record: pending entry and
            // record, no "PREPARED".
            const Store failing(configuration(root, [](Failpoint point) {
                if (point == Failpoint::afterTransactionRecordDurable) {
                    throw TrustedViewStoreError::injectedFault(point);
                }
            }));
            EXPECT_EQ(outcomeOf([&] { prepareSecond(failing, seeded); }),
                      "injectedFault(afterTransactionRecordDurable)");
        }
        if (operation == Operation::reclaimThenPublication) {
            // A preparation that recovery aborted: it was never published.
            const Store store(configuration(root));
            prepareSecond(store, seeded);
            EXPECT_EQ(store.recover(), (TrustedRecoveryResult{1, 0, 1, seeded.firstView.viewHash}));
            EXPECT_TRUE(isPresent(root / "transactions" / seeded.transactionID / "ABORTED"));
        }
        return seeded;
    }

    static TrustedPreparedPublication prepareSecond(const Store& store, const Seeded& seeded) {
        return store.freezeRebaseAndPrepare(kRequestID, seeded.firstView.viewHash,
                                            seeded.firstView.overlayRouteHash, seeded.secondGenerationID);
    }
    static TrustedViewReceipt publishSecond(const Store& store, const Seeded& seeded) {
        const auto prepared = prepareSecond(store, seeded);
        return store.publishCAS(prepared.transactionID, prepared.oldViewHash);
    }

    static void runScenario(const fs::path& root, Operation operation, const Seeded& seeded,
                            Store::FaultInjector injector) {
        const Store store(configuration(root, std::move(injector)));
        if (operation == Operation::unpreparedCleanup) {
            store.recover();
        } else {
            publishSecond(store, seeded);
        }
    }

    TempTree tree;
};

TEST_F(ProtectedViewStorePublicationCrashTest, AWholeRunPassesTheListedFailpointsInOrder) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        const fs::path root = tree / ("clean-" + std::to_string(static_cast<int>(scenario.operation)));
        const Seeded seeded = seed(root, scenario.operation);
        std::vector<Failpoint> passed;
        runScenario(root, scenario.operation, seeded, [&passed](Failpoint point) { passed.push_back(point); });
        std::vector<Failpoint> listed;
        for (const auto& step : scenario.steps) listed.push_back(step.point);
        EXPECT_EQ(passed, listed);
        EXPECT_TRUE(temporariesBelow(root).empty());
    }
}

TEST_F(ProtectedViewStorePublicationCrashTest, ACrashAtEveryStepIsSettledByRecoveryAndThePublicationGoesThrough) {
    const auto all = scenarios();
    const auto table = protected_view_store_test_support::markedStepRows(all);
    EXPECT_EQ(table.size(), static_cast<std::size_t>(15 + 3 + 7));
    for (const auto& row : test_support::sampledRows(table)) {
        const auto& scenario = all[row.scenario];
        const std::size_t crashAt = row.crashAt;
        const Step& step = scenario.steps[crashAt];
        SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(crashAt) + ": " +
                     std::string(rawValue(step.point)) + " at " + step.what);
        const fs::path root = tree / ("crash-" + std::to_string(row.number));
        const fs::path marker = tree / ("reached-" + std::to_string(row.number));
        const Seeded seeded = seed(root, scenario.operation);

        ASSERT_NO_FATAL_FAILURE(crashAtStep(marker, step.point, crashAt, [&](const Store::FaultInjector& crash) {
            runScenario(root, scenario.operation, seeded, crash);
        }));

        const Store store(configuration(root));
        TrustedRecoveryResult first;
        ASSERT_EQ(outcomeOf([&] { first = store.recover(); }), "ok");
        const auto current = store.currentView();
        ASSERT_TRUE(current.has_value());
        if (step.expected.swapped) {
            EXPECT_EQ(current->generationID, seeded.secondGenerationID);
            EXPECT_EQ(current->parentViewHash, std::optional(seeded.firstView.viewHash));
        } else {
            EXPECT_EQ(*current, seeded.firstView);
        }
        TrustedRecoveryResult counts = step.expected.counts;
        counts.currentViewHash = current->viewHash;
        EXPECT_EQ(first, counts);
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
        EXPECT_TRUE(test_support::namesIn(root / "transactions" / "pending").empty());

        // The second recovery finds nothing and changes nothing.
        const auto afterFirst = snapshot(root);
        EXPECT_EQ(store.recover(), (TrustedRecoveryResult{0, 0, 0, current->viewHash}));
        EXPECT_EQ(snapshot(root), afterFirst);

        // The same publication then completes, replayed when it had
        // committed, prepared afresh otherwise.
        TrustedViewReceipt published;
        ASSERT_EQ(outcomeOf([&] { published = publishSecond(store, seeded); }), "ok");
        if (step.expected.swapped) {
            EXPECT_EQ(published, *current);
        }
        EXPECT_EQ(store.currentView(), published);
        EXPECT_EQ(published.generationID, seeded.secondGenerationID);
        EXPECT_EQ(published.parentViewHash, std::optional(seeded.firstView.viewHash));
        EXPECT_TRUE(isPresent(root / "transactions" / seeded.transactionID / "COMMITTED"));
        EXPECT_TRUE(temporariesBelow(root).empty());
    }
}

// The first publication of a store swaps a pointer that did not exist: a
// crash before the swap leaves nothing published, and recovery reports no
// current view; one after it reports the new view.
TEST_F(ProtectedViewStorePublicationCrashTest, AFirstPublicationCrashedAroundItsSwapLeavesNothingOrTheNewView) {
    struct Row {
        Failpoint point;
        TrustedRecoveryResult counts;
        bool swapped;
    };
    const std::vector<Row> rows{
        {Failpoint::beforePublishedPointerReplace, kCleaned, false},
        {Failpoint::afterMutableStateTemporaryDurable, kCleaned, false},
        {Failpoint::afterPublishedPointerDurable, kCommitted, true},
        {Failpoint::afterCommittedMarkerDurable, kNothing, true},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(rawValue(row.point));
        const fs::path root = tree / ("first-" + std::to_string(++index));
        makeDirectory(root);
        std::string generationID;
        {
            const Store store(configuration(root));
            generationID = store.prepareGeneration(generationInput("first")).generationID;
        }
        const int status = test_support::runInCrashingChild([&] {
            bool publishing = false;
            const Store store(configuration(root, [&](Failpoint point) {
                if (publishing && point == row.point) ::_exit(test_support::kCrashedStatus);
            }));
            const auto prepared = store.freezeRebaseAndPrepare(kRequestID, std::nullopt, std::nullopt, generationID);
            publishing = true;
            store.publishCAS(prepared.transactionID, std::nullopt);
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);

        const Store store(configuration(root));
        TrustedRecoveryResult first;
        ASSERT_EQ(outcomeOf([&] { first = store.recover(); }), "ok");
        const auto current = store.currentView();
        ASSERT_EQ(current.has_value(), row.swapped);
        TrustedRecoveryResult counts = row.counts;
        if (current) {
            EXPECT_EQ(current->generationID, generationID);
            EXPECT_FALSE(current->parentViewHash.has_value());
            counts.currentViewHash = current->viewHash;
        }
        EXPECT_EQ(first, counts);
        EXPECT_TRUE(temporariesBelow(root).empty());
        const auto afterFirst = snapshot(root);
        EXPECT_EQ(store.recover(), (TrustedRecoveryResult{0, 0, 0, counts.currentViewHash}));
        EXPECT_EQ(snapshot(root), afterFirst);

        // The request then publishes: its committed preparation replays, an
        // aborted one is prepared afresh.
        const auto prepared = store.freezeRebaseAndPrepare(kRequestID, std::nullopt, std::nullopt, generationID);
        const auto published = store.publishCAS(prepared.transactionID, std::nullopt);
        if (current) {
            EXPECT_EQ(published, *current);
        }
        EXPECT_EQ(store.currentView(), published);
        // One swap in all: the pointer of the first publication.
        EXPECT_EQ(TrustedProtectedViewStoreInternals::readPublishedPointer(store)->sequence, 1);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_publication_crash_tests
