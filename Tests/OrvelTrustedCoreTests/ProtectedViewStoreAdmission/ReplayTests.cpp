// A request admitted again: the first receipt returned unchanged, another
// request under the same identifier refused, a committed transaction that
// replays only as this request's mutation, and unprepared transaction
// directories met by the replay check.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmission/ProtectedViewStoreAdmissionTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_admission_tests {

// Admits requests whose ID was used before and checks what the replay check makes of the
// transaction it finds. A transaction's directory is named by the digest of the checkout ID and
// request ID, so a test can place one exactly where the check looks. A committed transaction has
// to match in kind and request hash before its missing event counts as corruption; a full match
// returns the first receipt with replayed set. An unprepared directory is removed if empty and
// refused otherwise.
TEST_F(ProtectedViewStoreAdmissionTest, ARepeatedRequestReturnsTheFirstReceiptAndChangesNothing) {
    const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new", std::string("x"));
    const auto first = admit(request);
    const auto second = admit(request);
    EXPECT_TRUE(second.replayed);
    // Only the replayed flag may differ, so the rest of the receipt is compared in full.
    auto expected = first;
    expected.replayed = true;
    EXPECT_EQ(second, expected);

    // Still the first receipt after other mutations moved the view on, and
    // the replay writes nothing.
    *clock += 1;
    // This request is built on a fresh state, since the create has moved the view. The replay
    // below still carries the older expected view, so it is answered before that expectation is
    // judged.
    ASSERT_EQ(outcomeOfAdmitting(modifyRequest(state(), "modify", idOf("a"), "other")), "ok");
    const auto before = snapshot(root);
    const auto view = store->currentView();
    EXPECT_EQ(admit(request), expected);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(store->currentView(), view);
}

TEST_F(ProtectedViewStoreAdmissionTest, TheSameRequestIDWithAnotherRequestIsAReplayMismatch) {
    const auto s = state();
    const auto request = createRequest(s, "create", idOf("new"), admissionRootID(), "new", std::string("x"));
    ASSERT_EQ(outcomeOfAdmitting(request), "ok");
    struct Row {
        const char* what;
        std::function<void(TrustedMutationRequest&)> change;
    };
    // Each row changes one field, and each must alter the request hash. The node new already
    // exists by now and the view has moved, but the answer is still the mismatch, so the replay
    // check comes before those rules.
    const std::vector<Row> rows{
        {"name", [](TrustedMutationRequest& r) { r.name = "other"; }},
        {"content", [](TrustedMutationRequest& r) { r.bytes = bytesOf("y"); }},
        {"metadata", [](TrustedMutationRequest& r) { r.metadata = TrustedNodeMetadata{9, 0644, 1, 2}; }},
        {"expected view", [&](TrustedMutationRequest& r) { r.expectedViewHash = hashOf("elsewhere"); }},
    };
    for (const auto& row : rows) {
        auto changed = request;
        row.change(changed);
        EXPECT_EQ(outcomeOfAdmitting(changed), "requestReplayMismatch") << row.what;
    }
}

// A committed transaction under the request's ID replays only when it is
// this request's mutation with its old view and event; a publication is not
// its admission, even with the same request hash.
TEST_F(ProtectedViewStoreAdmissionTest, ACommittedTransactionReplaysOnlyAsThisRequestsMutation) {
    const auto s = state();
    const auto route = Internals::readAndVerifyRoute(*store, s.view.overlayRouteHash);
    struct Row {
        const char* what;
        TrustedTransactionKind kind;
        bool sameHash;
        std::optional<std::string> eventHash;
        std::string outcome;
    };
    // The first row matches the hash but not the kind, the second the kind but not the hash. The
    // third passes both, and then the missing event makes the store corrupt instead of the request
    // a mismatch.
    const std::vector<Row> rows{
        {"a publication", TrustedTransactionKind::publication, true, std::nullopt, "requestReplayMismatch"},
        {"another request's mutation", TrustedTransactionKind::mutation, false, hashOf("event"),
         "requestReplayMismatch"},
        {"a mutation without its event", TrustedTransactionKind::mutation, true, std::nullopt,
         R"(corruptStore("unresolved replay transaction"))"},
    };
    int index = 0;
    for (const auto& row : rows) {
        const std::string requestID = "taken-" + std::to_string(index++);
        const auto request = createRequest(s, requestID, idOf("new"), admissionRootID(), "new");
        // The hash must come from the same normalisation that admission uses, or the rows meant to
        // match would fail on the hash.
        const std::string requestHash = Internals::normalizeMutationRequest(*store, request).identity.digest();
        const auto record = Internals::persistPreparedTransaction(*store, row.kind, requestID,
                                                                  row.sameHash ? requestHash : hashOf("other"),
                                                                  s.view.viewHash, s.view, route, row.eventHash);
        // The committed transaction is built by hand: the record first, then the COMMITTED marker,
        // then removal of the pending entry. No view is published, which the check after the loop
        // confirms.
        TrustedStoreDisk::writeMarker("COMMITTED", root / "transactions" / record.transactionID);
        Internals::removePendingTransaction(*store, record.transactionID);
        EXPECT_EQ(outcomeOfAdmitting(request), row.outcome) << row.what;
    }
    EXPECT_EQ(store->currentView(), s.view);
}

TEST_F(ProtectedViewStoreAdmissionTest, UnpreparedTransactionDirectoriesAreRemovedWhenEmptyAndRefusedOtherwise) {
    const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new");
    // The locator must hold the checkout and request IDs the store will use, or the check would
    // look in another directory and find nothing to replay.
    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = admissionCheckout();
    locator.requestID = "create";
    const fs::path directory = root / "transactions" / locator.digest();
    protected_view_store_test_support::makeDirectory(directory);
    test_support::writeFile(directory / "record.json", "{}", 0400);
    const std::string hash = Internals::normalizeMutationRequest(*store, request).identity.digest();
    EXPECT_EQ(outcomeOf([&] { Internals::replayedMutation(*store, "create", hash); }),
              R"(corruptStore("unindexed partial transaction"))");

    fs::remove(directory / "record.json");
    // nullopt means there is nothing to replay. The call also deletes the empty directory, and the
    // same request ID can then be admitted below.
    EXPECT_EQ(Internals::replayedMutation(*store, "create", hash), std::nullopt);
    EXPECT_FALSE(protected_view_store_test_support::isPresent(directory));
    EXPECT_EQ(outcomeOfAdmitting(request), "ok");
}

// The replay check lists an unprepared transaction directory with at most
// two names: up to two leftovers are for recovery, a third is the listing's
// own limit; the directory stays either way.
TEST_F(ProtectedViewStoreAdmissionTest, AnUnpreparedTransactionDirectoryIsListedWithAtMostTwoNames) {
    const std::vector<std::pair<int, std::string>> rows{
        {1, R"(corruptStore("unindexed partial transaction"))"},
        {2, R"(corruptStore("unindexed partial transaction"))"},
        {3, R"(limitExceeded("directory entries"))"},
    };
    for (const auto& [count, outcome] : rows) {
        // The directories are not removed, so each count gets an ID and a directory of its own.
        const std::string requestID = "leftovers-" + std::to_string(count);
        internal::TransactionLocatorIdentity locator;
        locator.checkoutID = admissionCheckout();
        locator.requestID = requestID;
        const fs::path directory = root / "transactions" / locator.digest();
        protected_view_store_test_support::makeDirectory(directory);
        for (int index = 0; index < count; ++index) {
            test_support::writeFile(directory / ("leftover-" + std::to_string(index)), "x", 0400);
        }
        // The hash belongs to no request; the directory holds no record it could be compared with.
        EXPECT_EQ(outcomeOf([&] { Internals::replayedMutation(*store, requestID, hashOf("request")); }), outcome)
            << count;
        EXPECT_TRUE(protected_view_store_test_support::isPresent(directory)) << count;
    }
}

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
