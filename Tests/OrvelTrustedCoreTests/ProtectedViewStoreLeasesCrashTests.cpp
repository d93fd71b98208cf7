/*
 * Drives two store operations from one table of scenarios, each listing the failpoints that the
 * operation passes in order. The first test runs every scenario without a crash and checks that
 * the table matches the points really passed. The second relies on that order: the index of a step
 * tells which records were durable at the crash, and so what the disk must hold before and after
 * reconciliation. Both seed a fresh root in the same way and use the same fixed clock, checkout
 * and request names, so parent and child agree on every ID.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A crash at every durable step of a lease acquisition and of a release that
// compacts a tombstone away. A forked child runs the operation and _exits at
// one failpoint; the parent opens the store twice, which reconciles the lease
// area, and proves the ledger, the lease files and the counts; the second
// opening changes nothing, and the repeated request then completes.

namespace orvel::trusted_core::protected_view_store_leases_crash_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::crashAtStep;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;

const std::string kCheckout = "checkout-1";
constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;
const std::string kHolder = "holder-1";

std::string leaseRequest(std::uint64_t ordinal) { return "lease-request-" + std::to_string(ordinal); }
std::string releaseRequest(std::uint64_t ordinal) { return "release-request-" + std::to_string(ordinal); }
// The ID depends only on the checkout, the request and the ordinal, so the parent can name the
// files that the child wrote without any word from it.
std::string leaseIDNumbered(std::uint64_t ordinal) {
    return TrustedViewLease::leaseIDFor(kCheckout, leaseRequest(ordinal), ordinal);
}
std::string jsonName(std::uint64_t ordinal) { return leaseIDNumbered(ordinal) + ".json"; }

// Seeding, the child and the reopening parent share this configuration, so compaction works to the
// same limit of two in all of them. Without an injector argument the store runs with no fault
// injected.
Store::Configuration leaseStoreConfiguration(const fs::path& root, Store::FaultInjector injector = {}) {
    Store::Configuration value;
    value.root = root;
    value.checkoutID = kCheckout;
    value.limits = TrustedViewStoreLimits::canonicalVector();
    value.limits.maximumLeaseTombstones = 2;
    value.now = [] { return kNow; };
    value.faultInjector = std::move(injector);
    return value;
}

// The child's operation: acquiring lease 2 while lease 1 is held, or
// releasing lease 3 while leases 1 and 2 are already released, so that the
// release compacts tombstone 1 away.
enum class Operation { acquisition, release };

// Only the point takes part in the checks; the text tells a reader of a failed trace which record
// was being written.
struct Step {
    Failpoint point;
    const char* what;
};

// The steps must stand in the order in which the operation passes them, since the crash test
// derives its expectations from the index.
struct Scenario {
    const char* name;
    Operation operation;
    std::vector<Step> steps;
};

// Both operations have the same shape: one immutable record is written and made durable, and only
// then is the ledger replaced through a temporary file. The record comes first so that an opening
// can complete the ledger from it.
std::vector<Scenario> leaseScenarios() {
    return {
        {"acquisition",
         Operation::acquisition,
         {{Failpoint::beforeImmutableWrite, "lease"},
          {Failpoint::afterActiveLeaseDurable, "lease"},
          {Failpoint::afterMutableStateTemporaryDurable, "ledger high water"}}},
        {"release",
         Operation::release,
         {{Failpoint::beforeImmutableWrite, "tombstone"},
          {Failpoint::afterLeaseTombstoneDurable, "tombstone"},
          {Failpoint::afterMutableStateTemporaryDurable, "ledger floor of the compaction"}}},
    };
}

// A store with one published view and the scenario's leases; returns the
// view's hash.
std::string seedLeases(const fs::path& root, Operation operation) {
    // The local store is destroyed on return, so the operation under test starts from a new
    // opening and sees only what is on disk.
    makeDirectory(root);
    const Store store(leaseStoreConfiguration(root));
    const std::string rootID = store.authoritativeRootLogicalID();
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf("first");
    input.entries = {Entry::directory(rootID, std::nullopt, "", meta(2)),
                     Entry::file(idOf("notes"), rootID, "notes.txt", bytesOf("hello"), meta(3, 0644))};
    const auto generation = store.prepareGeneration(input);
    const auto route = Internals::buildOverlayRoute(store, generation.generationID, {});
    const auto view = Internals::persistView(store, generation.generationID, route);
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);
    // An acquisition needs lease 1 held so that the child takes ordinal 2. A release needs three
    // leases, of which two are released below.
    const std::uint64_t held = operation == Operation::acquisition ? 1 : 3;
    for (std::uint64_t ordinal = 1; ordinal <= held; ++ordinal) {
        store.acquireViewLease(leaseRequest(ordinal), ordinal, kHolder, view.viewHash);
    }
    // Two tombstones just fill the limit, so nothing is compacted yet and the floor is still 0.
    // The child's release of lease 3 is the one that goes over it.
    if (operation == Operation::release) {
        store.releaseViewLease(leaseIDNumbered(1), releaseRequest(1));
        store.releaseViewLease(leaseIDNumbered(2), releaseRequest(2));
    }
    return view.viewHash;
}

void runLeaseOperation(const fs::path& root, Operation operation, const std::string& viewHash,
                       Store::FaultInjector injector) {
    // The injector is in place during this opening as well. The clean run lists only the
    // operation's own points, so opening a seeded store passes none.
    const Store store(leaseStoreConfiguration(root, std::move(injector)));
    if (operation == Operation::acquisition) {
        store.acquireViewLease(leaseRequest(2), 2, kHolder, viewHash);
    } else {
        store.releaseViewLease(leaseIDNumbered(3), releaseRequest(3));
    }
}

class ProtectedViewStoreLeasesCrashTest : public ::testing::Test {
protected:
    TempTree tree;
};

// Guards the table for the crash test: if the store gained, lost or reordered a failpoint, the
// indexes there would stand for other states on disk.
TEST_F(ProtectedViewStoreLeasesCrashTest, AWholeRunPassesTheListedFailpointsInOrder) {
    for (const auto& scenario : leaseScenarios()) {
        SCOPED_TRACE(scenario.name);
        const fs::path root = tree / (std::string("clean-") + scenario.name);
        const std::string viewHash = seedLeases(root, scenario.operation);
        std::vector<Failpoint> passed;
        // The injector only records the point and returns, so the operation runs to its end.
        runLeaseOperation(root, scenario.operation, viewHash, [&passed](Failpoint point) { passed.push_back(point); });
        std::vector<Failpoint> listed;
        for (const auto& step : scenario.steps) listed.push_back(step.point);
        EXPECT_EQ(passed, listed);
        EXPECT_TRUE(temporariesBelow(root).empty());
    }
}

TEST_F(ProtectedViewStoreLeasesCrashTest, ACrashAtEveryLeaseStepIsReconciledByTheNextOpening) {
    // Counts the crashes over both scenarios and gives each its own root and marker, so no row
    // sees the remains of another.
    int rows = 0;
    for (const auto& scenario : leaseScenarios()) {
        for (std::size_t crashAt = 0; crashAt < scenario.steps.size(); ++crashAt) {
            const Step& step = scenario.steps[crashAt];
            ++rows;
            SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(crashAt) + ": " +
                         std::string(rawValue(step.point)) + " at " + step.what);
            const fs::path root = tree / ("crash-" + std::to_string(rows));
            const fs::path marker = tree / ("reached-" + std::to_string(rows));
            const std::string viewHash = seedLeases(root, scenario.operation);

            // A fatal failure inside the helper ends only the helper. The macro carries it to this
            // test, which would otherwise go on to judge a store that never crashed as planned.
            ASSERT_NO_FATAL_FAILURE(crashAtStep(marker, step.point, crashAt, [&](const Store::FaultInjector& crash) {
                runLeaseOperation(root, scenario.operation, viewHash, crash);
            }));

            // What the crash left, before any opening reconciles it: past the
            // first record's publication the lease or tombstone of the child's
            // request is on disk while the ledger is as before the operation;
            // a release that reached its compaction removed the active file.
            {
                // Step 0 stops before the first record is written; steps 1 and 2 come after it is
                // durable.
                const bool published = crashAt >= 1;
                // The file is read directly because opening a store would reconcile the area and
                // hide the state being checked.
                const auto ledgerOnDisk = TrustedCanonical::decode<TrustedLeaseLedger>(
                    test_support::readFile(root / "leases" / "ledger.json"));
                const auto activeOnDisk = test_support::namesIn(root / "leases" / "active");
                const auto releasedOnDisk = test_support::namesIn(root / "leases" / "released");
                if (scenario.operation == Operation::acquisition) {
                    // The high water is still 1 even at the last step, where the new ledger exists
                    // only as a temporary file. At steps 1 and 2 lease 2 is therefore on disk
                    // above the ledger's high water.
                    EXPECT_EQ(ledgerOnDisk, TrustedLeaseLedger::make(kCheckout, 0, 1));
                    EXPECT_EQ(activeOnDisk, published ? (std::vector<std::string>{jsonName(1), jsonName(2)})
                                                      : std::vector<std::string>{jsonName(1)});
                } else {
                    EXPECT_EQ(ledgerOnDisk, TrustedLeaseLedger::make(kCheckout, 0, 3));
                    // At step 1 lease 3 has both its active file and its tombstone. The active
                    // file is gone by step 2, when the compaction writes the ledger.
                    EXPECT_EQ(activeOnDisk,
                              crashAt >= 2 ? std::vector<std::string>{} : std::vector<std::string>{jsonName(3)});
                    std::vector<std::string> expected{jsonName(1), jsonName(2)};
                    if (published) expected.push_back(jsonName(3));
                    std::sort(expected.begin(), expected.end());
                    // At step 2 all three tombstones are present: tombstone 1 is removed only
                    // after the new floor is in place. Were it removed earlier, a crash could
                    // leave lease 1 with neither a tombstone nor a floor to account for it.
                    EXPECT_EQ(releasedOnDisk, expected);
                }
            }

            // The first opening reconciles; the second changes nothing.
            ASSERT_EQ(outcomeOf([&] { (void)Store(leaseStoreConfiguration(root)); }), "ok");
            // The last step of each scenario leaves a ledger temporary behind, and the opening has
            // to clear it away.
            EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
            const auto afterFirst = snapshot(root);
            std::optional<Store> store;
            store.emplace(leaseStoreConfiguration(root));
            // Reconciliation has to reach its final state in one opening, or repeated openings
            // would go on changing the store.
            EXPECT_EQ(snapshot(root), afterFirst);

            const auto ledger = Internals::readLeaseLedger(*store);
            const auto active = test_support::namesIn(root / "leases" / "active");
            const auto released = test_support::namesIn(root / "leases" / "released");
            // Past this step the operation's first record is durable.
            const bool recordDurable = crashAt >= 1;
            if (scenario.operation == Operation::acquisition) {
                // A durable lease file is kept and the high water is raised to its ordinal, 2.
                // After a crash at step 0 there is no trace of the request, and the ledger stays
                // at 1.
                EXPECT_EQ(ledger, TrustedLeaseLedger::make(kCheckout, 0, recordDurable ? 2 : 1));
                EXPECT_EQ(active.size(), recordDurable ? 2u : 1u);
                EXPECT_EQ(store->activeLeaseCount(viewHash), recordDurable ? 2 : 1);
                EXPECT_TRUE(released.empty());
                // After step 0 this is a first acquisition; after steps 1 and 2 it repeats one
                // that the opening completed. Both must return the same lease, and the fixed clock
                // lets the comparison include its time.
                const auto lease = store->acquireViewLease(leaseRequest(2), 2, kHolder, viewHash);
                EXPECT_EQ(lease, TrustedViewLease::make(kCheckout, leaseRequest(2), 2, kHolder, viewHash, kNow));
                EXPECT_EQ(Internals::readLeaseLedger(*store), TrustedLeaseLedger::make(kCheckout, 0, 2));
                EXPECT_EQ(store->activeLeaseCount(viewHash), 2);
            } else {
                // A durable tombstone finishes the release at opening, and its
                // compaction forgets lease 1 under a floor of 1.
                EXPECT_EQ(ledger, TrustedLeaseLedger::make(kCheckout, recordDurable ? 1 : 0, 3));
                // With the tombstone durable, an active file left by step 1 is removed at opening.
                // Without one, lease 3 is simply still held and counted.
                EXPECT_EQ(active, recordDurable ? std::vector<std::string>{} : std::vector<std::string>{jsonName(3)});
                EXPECT_EQ(released, recordDurable ? (std::vector<std::string>{jsonName(2), jsonName(3)})
                                                  : (std::vector<std::string>{jsonName(1), jsonName(2)}));
                EXPECT_EQ(store->activeLeaseCount(viewHash), recordDurable ? 0 : 1);
                // After step 0 this performs the whole release, compaction included. Otherwise the
                // tombstone already carries the same release request and the call is a repeat. The
                // checks below expect one final state for either path.
                EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(leaseIDNumbered(3), releaseRequest(3)); }), "ok");
                EXPECT_EQ(Internals::readLeaseLedger(*store), TrustedLeaseLedger::make(kCheckout, 1, 3));
                EXPECT_TRUE(test_support::namesIn(root / "leases" / "active").empty());
                EXPECT_EQ(test_support::namesIn(root / "leases" / "released"),
                          (std::vector<std::string>{jsonName(2), jsonName(3)}));
                EXPECT_EQ(store->activeLeaseCount(viewHash), 0);
                // Lease 1 lost its tombstone to the compaction, so its ordinal, no longer above
                // the floor of 1, is what refuses the old request.
                EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(leaseRequest(1), 1, kHolder, viewHash); }),
                          "leaseReplayExpired");
            }
            EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
        }
    }
    // Two scenarios of three steps each: the count fails if a change to the table drops a crash
    // unnoticed.
    EXPECT_EQ(rows, 6);
}

}  // namespace orvel::trusted_core::protected_view_store_leases_crash_tests
