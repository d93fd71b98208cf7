// The reclaim of an aborted transaction, finished from where it stopped and
// started only from its exact inventory, the cleanup of an unprepared one,
// and the check of a pending entry by its name and content.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStorePublication/ProtectedViewStorePublicationTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_publication_tests {

// RECLAIMING is written first and removed last among the files, so a directory in any state
// between can be recognized and finished.
TEST_F(ProtectedViewStorePublicationTest, AnInterruptedReclaimIsFinishedFromWhereItStopped) {
    const Store store = open(TrustedViewStoreLimits::canonicalVector(), [](Failpoint point) {
        // Throws in place of ending the process: the reclaim stops there, and the files stay as
        // they were at that step.
        if (point == Failpoint::afterReclaimAbortedRemoved) throw TrustedViewStoreError::injectedFault(point);
    });
    const std::string g1 = generation(store, "first");
    const auto record = prepareByHand(store, "request", g1, std::nullopt);
    writeMarker(record.transactionID, "ABORTED");
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(store, record.transactionID); }),
              "injectedFault(afterReclaimAbortedRemoved)");
    // ABORTED is gone, and RECLAIMING alone now tells that this prepared transaction is being
    // removed. Without it the directory would look like an open publication.
    EXPECT_EQ(test_support::namesIn(transaction(record.transactionID)),
              (std::vector<std::string>{"PREPARED", "RECLAIMING", "record.json"}));
    EXPECT_FALSE(isPresent(pendingEntry(record.transactionID)));

    // Opened without an injector; it knows of the earlier attempt only through the files on disk.
    const Store again = open();
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(again, record.transactionID); }), "ok");
    EXPECT_FALSE(isPresent(transaction(record.transactionID)));
    // A reclaim of a directory already gone is complete at once.
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(again, record.transactionID); }), "ok");
}

// A reclaim deletes files, so it begins only from exactly ABORTED, PREPARED and record.json, and
// goes on only if RECLAIMING stands beside files it would itself have left.
TEST_F(ProtectedViewStorePublicationTest, AReclaimStartsAndContinuesOnlyFromItsExactInventory) {
    // `remove` and `add` are applied to a freshly prepared directory, which holds PREPARED and
    // record.json.
    struct Row {
        const char* name;
        std::vector<std::string> remove;
        std::vector<std::string> add;
        std::string outcome;
    };
    // Traced for two rows: "aborted without its record" leaves ABORTED and PREPARED, which no
    // interrupted reclaim produces, since ABORTED goes before the record. "reclaiming with only
    // its marker" leaves just RECLAIMING, the state before the last file is removed, and so
    // finishes.
    const std::vector<Row> rows{
        {"not aborted", {}, {}, R"(corruptStore("unexpected directory inventory"))"},
        {"committed and aborted", {}, {"ABORTED", "COMMITTED"}, R"(corruptStore("unexpected directory inventory"))"},
        {"aborted without its record", {"record.json"}, {"ABORTED"},
         R"(corruptStore("unexpected directory inventory"))"},
        {"reclaiming with a foreign entry", {}, {"RECLAIMING", "COMMITTED"},
         R"(corruptStore("reclaiming transaction inventory"))"},
        {"reclaiming with only its marker", {"record.json", "PREPARED"}, {"RECLAIMING"}, "ok"},
        {"aborted", {}, {"ABORTED"}, "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows use the same request and so the same transaction id; without a new root one row
        // would find the directory a refused row left.
        fs::remove_all(root());
        const Store store = open();
        const std::string g1 = generation(store, "first");
        const auto record = prepareByHand(store, "request", g1, std::nullopt);
        for (const auto& name : row.remove) fs::remove(transaction(record.transactionID) / name);
        for (const auto& name : row.add) writeMarker(record.transactionID, name);
        EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(store, record.transactionID); }),
                  row.outcome);
        // A refusal must leave the directory in place, and a success must remove it whole.
        EXPECT_EQ(isPresent(transaction(record.transactionID)), row.outcome != "ok");
        if (row.outcome == "ok") {
            EXPECT_TRUE(pendingNames().empty());
        }
    }
}

// Without PREPARED nothing can have been published from the directory, so record, temporaries and
// pending entry may all go.
TEST_F(ProtectedViewStorePublicationTest, AnUnpreparedTransactionIsRemovedWithItsTemporariesAndEntry) {
    const Store store = open();
    const std::string id = hashOf("unprepared");
    makeDirectory(transaction(id));
    writePendingEntry(id, id);
    // "{}" is no complete record, yet the cleanup is expected to succeed: a broken record must not
    // keep an unprepared directory alive.
    test_support::writeFile(transaction(id) / "record.json", "{}", 0400);
    test_support::writeFile(transaction(id) / temporaryName(2), "partial", 0600);
    EXPECT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, id); }), "ok");
    EXPECT_FALSE(isPresent(transaction(id)));
    EXPECT_TRUE(pendingNames().empty());
    // Nothing left: the cleanup is complete without error.
    EXPECT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, id); }), "ok");

    // COMMITTED claims a finished publication, so a directory holding it is not an unprepared one,
    // and the cleanup refuses instead of deleting it.
    makeDirectory(transaction(id));
    writeMarker(id, "COMMITTED");
    EXPECT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, id); }),
              R"(corruptStore("unprepared transaction inventory"))");
}

// An entry is an index into the transactions, so its content must repeat its name exactly.
TEST_F(ProtectedViewStorePublicationTest, APendingEntryIsVerifiedByNameAndContent) {
    const Store store = open();
    const std::string id = hashOf("entry");
    writePendingEntry(id, id);
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, id); }), "ok");
    // The content is another entry's id with a newline after it, so it does not match the name it
    // is filed under.
    writePendingEntry(hashOf("other"), id + "\n");
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, hashOf("other")); }),
              R"(corruptStore("pending transaction binding"))");
    // The name must have the form of a transaction id; "entry" is refused as bad input, not as a
    // corrupt store.
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, "entry"); }),
              R"(invalidInput("pending transaction id"))");
    // A well-formed id without a file counts as corruption, because the caller asks to verify an
    // entry it takes to exist.
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, hashOf("absent")); }),
              R"(corruptStore("invalid regular file"))");
}

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
