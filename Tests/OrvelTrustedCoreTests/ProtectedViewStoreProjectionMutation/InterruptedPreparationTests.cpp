// An interrupted preparation: the unprepared transaction it leaves refuses
// its request until it is removed.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionMutation/ProtectedViewStoreProjectionMutationTesting.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

// A preparation stopped once the pending entry is durable leaves an
// unprepared transaction: its request is refused until the transaction is
// removed, after which it prepares anew.
TEST_F(ProtectedViewStoreProjectionMutationTest, AnUnpreparedTransactionRefusesItsRequestUntilRemoved) {
    bool armed = true;
    open(TrustedViewStoreLimits::canonicalVector(), [&armed](Failpoint point) {
        if (armed && point == Failpoint::afterPendingTransactionDurable) throw TrustedViewStoreError::injectedFault(point);
    });
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    EXPECT_EQ(outcomeOfPreparing(request), "injectedFault(afterPendingTransactionDurable)");
    armed = false;
    const std::string transactionID = transactionIDOf("r-1");
    EXPECT_TRUE(isPresent(root / "transactions" / "pending" / transactionID));
    EXPECT_EQ(outcomeOfPreparing(request), R"(corruptStore("transaction is not prepared"))");

    Internals::cleanupUnpreparedTransaction(*store, transactionID);
    EXPECT_FALSE(isPresent(root / "transactions" / transactionID));
    const auto prepared = prepare(request, published);
    EXPECT_EQ(prepared.candidate.publication.transactionID, transactionID);
    EXPECT_EQ(prepare(request, published), prepared);
    EXPECT_EQ(store->currentView(), published);
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
