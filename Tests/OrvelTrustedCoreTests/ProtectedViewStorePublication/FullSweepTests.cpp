// When recovery sweeps the whole store: on the first write, on recover() and
// after a failed call; between sweeps a write settles the pending index only,
// unless a temporary there or an orphan left by a failed call asks for more.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStorePublication/ProtectedViewStorePublicationTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_publication_tests {

TEST_F(ProtectedViewStorePublicationTest, TheFullSweepRunsOnTheFirstWriteOnRecoverAndAfterAFailedCall) {
    Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const std::string g3 = generation(store, "third");
    // prepareGeneration does not recover; the first recovery is the
    // first preparation's.
    const fs::path leftover = root() / "views" / temporaryName(1);
    test_support::writeFile(leftover, "partial", 0600);
    EXPECT_TRUE(Internals::fullSweepDue(store));
    publish(store, "request-1", g1);
    EXPECT_FALSE(isPresent(leftover));
    EXPECT_FALSE(Internals::fullSweepDue(store));

    // Planted after the first write: the next write handles the pending
    // index only, recover() sweeps.
    test_support::writeFile(leftover, "partial", 0600);
    publish(store, "request-2", g2);
    EXPECT_TRUE(isPresent(leftover));
    store.recover();
    EXPECT_FALSE(isPresent(leftover));

    // A failed call makes the next write sweep again.
    test_support::writeFile(leftover, "partial", 0600);
    EXPECT_EQ(outcomeOf([&] { store.publishCAS("malformed", none()); }), R"(invalidInput("transaction id"))");
    EXPECT_TRUE(Internals::fullSweepDue(store));
    EXPECT_TRUE(isPresent(leftover));
    publish(store, "request-3", g3);
    EXPECT_FALSE(isPresent(leftover));
    EXPECT_FALSE(Internals::fullSweepDue(store));

    // A moved store keeps what its source knew.
    test_support::writeFile(leftover, "partial", 0600);
    EXPECT_EQ(outcomeOf([&] { store.publishCAS("malformed", none()); }), R"(invalidInput("transaction id"))");
    const Store moved(std::move(store));
    EXPECT_TRUE(Internals::fullSweepDue(moved));
}

// Between sweeps a write settles the pending index only: a pending entry
// without its transaction is removed at once, while a transaction directory
// without an entry waits for recover() or for the write after a failed call.
TEST_F(ProtectedViewStorePublicationTest, BetweenSweepsAWriteSettlesThePendingIndexOnly) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const std::string g3 = generation(store, "third");
    publish(store, "request-1", g1);
    ASSERT_FALSE(Internals::fullSweepDue(store));

    const std::string orphan = hashOf("orphan");
    const std::string missing = hashOf("missing");
    const auto plant = [&] {
        makeDirectory(transaction(orphan));
        writePendingEntry(missing, missing);
    };
    plant();
    publish(store, "request-2", g2);
    EXPECT_TRUE(pendingNames().empty());
    EXPECT_TRUE(isPresent(transaction(orphan)));
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{0, 0, 0, store.currentView()->viewHash}));
    EXPECT_FALSE(isPresent(transaction(orphan)));

    plant();
    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("", none(), none(), g3); }),
              R"(invalidInput("request id"))");
    // The failed call's own recovery settled the pending entry already.
    EXPECT_TRUE(pendingNames().empty());
    EXPECT_TRUE(isPresent(transaction(orphan)));
    publish(store, "request-3", g3);
    EXPECT_FALSE(isPresent(transaction(orphan)));
    EXPECT_EQ(store.currentView()->generationID, g3);
}

// A temporary in the pending index between sweeps, as a write that crashed
// in another process leaves it: the next write sweeps the store instead of
// refusing the temporary as a pending entry.
TEST_F(ProtectedViewStorePublicationTest, ATemporaryInThePendingIndexMakesTheNextWriteSweep) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    publish(store, "request-1", g1);
    ASSERT_FALSE(Internals::fullSweepDue(store));

    const fs::path pendingTemporary = root() / "transactions" / "pending" / temporaryName(2);
    const fs::path viewTemporary = root() / "views" / temporaryName(3);
    test_support::writeFile(pendingTemporary, "partial", 0600);
    test_support::writeFile(viewTemporary, "partial", 0600);
    publish(store, "request-2", g2);
    EXPECT_FALSE(isPresent(pendingTemporary));
    EXPECT_FALSE(isPresent(viewTemporary));
    EXPECT_EQ(store.currentView()->generationID, g2);
}

// An orphan directory left by a failed preparation is found by the next
// write, which sweeps after the failure.
TEST_F(ProtectedViewStorePublicationTest, AnOrphanLeftByAFailedCallIsSettledByTheNextWrite) {
    const Store store = open(TrustedViewStoreLimits::canonicalVector(), [](Failpoint point) {
        if (point == Failpoint::afterTransactionRecordDurable) throw TrustedViewStoreError::injectedFault(point);
    });
    const std::string g1 = generation(store, "first");
    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("request-1", none(), none(), g1); }),
              "injectedFault(afterTransactionRecordDurable)");
    const std::string id = transactionIDOf("request-1");
    EXPECT_TRUE(isPresent(transaction(id) / "record.json"));
    // Its pending entry stays too: the cleanup counts it.
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{1, 0, 1, {}}));
    EXPECT_FALSE(isPresent(transaction(id)));
}

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
