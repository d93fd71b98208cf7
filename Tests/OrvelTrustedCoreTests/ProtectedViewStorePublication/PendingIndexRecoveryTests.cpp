// Recovery of the pending index: an open transaction decided from the
// published pointer alone, entries without an open transaction, a damaged
// index, and the bound of entries one recovery takes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStorePublication/ProtectedViewStorePublicationTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_publication_tests {

// Plants open, decided and damaged transactions in the pending index, calls recover() and compares
// the error text or the counts it returns. The counts are entries inspected, transactions
// committed and transactions aborted, followed by the hash of the current view. A successful
// recovery empties the index, while the refusals checked for it leave the entries in place. Tests
// that loop over cases delete the root and open a new store each time, so no entry of one case
// reaches the next.
TEST_F(ProtectedViewStorePublicationTest, RecoveryDecidesAnOpenTransactionFromThePointerAlone) {
    struct Row {
        const char* name;
        bool publishBase;    // a first view is published before the preparation
        bool prepareOnBase;  // the transaction's old view is that first view
        // The state removed deletes the pointer file after a view was published, which differs
        // from a store where nothing was ever published: here the transaction still names an old
        // view.
        enum { untouched, swapped, third, removed } pointer;
        std::string outcome;
        // The view hash stays empty in the table because it is known only once the row has run; it
        // is filled in before the comparison.
        TrustedRecoveryResult counts;
        const char* marker;
    };
    // The pointer is compared with both views of the record: equal to the new one means COMMITTED,
    // equal to the old one means ABORTED, and a missing pointer equals a missing old view. The
    // last three rows match neither side and are refused.
    const std::vector<Row> rows{
        {"pointer on the new view", true, true, Row::swapped, "ok", {1, 1, 0, {}}, "COMMITTED"},
        {"pointer still on the old view", true, true, Row::untouched, "ok", {1, 0, 1, {}}, "ABORTED"},
        {"first publication, nothing published", false, false, Row::untouched, "ok", {1, 0, 1, {}}, "ABORTED"},
        {"first publication, the new view published", false, false, Row::swapped, "ok", {1, 1, 0, {}},
         "COMMITTED"},
        {"pointer on a third view", true, true, Row::third, R"(corruptStore("ambiguous publication pair"))", {}, ""},
        {"no old view, pointer on a third view", true, false, Row::third,
         R"(corruptStore("ambiguous publication pair"))", {}, ""},
        {"an old view, nothing published", true, true, Row::removed,
         R"(corruptStore("ambiguous publication pair"))", {}, ""},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root());
        const Store store = open();
        const std::string g1 = generation(store, "first");
        std::optional<std::string> base;
        if (row.publishBase) base = publish(store, "base", g1).viewHash;
        // The transaction is left open: prepared and indexed, with no outcome marker, so the
        // pointer has to decide it.
        const auto record =
            prepareByHand(store, "request-" + std::to_string(++index), g1, row.prepareOnBase ? base : std::nullopt);
        if (row.pointer == Row::swapped) Internals::replacePublishedPointer(store, base, record.newViewHash);
        if (row.pointer == Row::third) {
            Internals::replacePublishedPointer(store, base, unrelatedView(store, g1).viewHash);
        }
        if (row.pointer == Row::removed) fs::remove(root() / "published-view.json");
        // Read before recovery, because recovery must report the pointer as it finds it and must
        // not move it.
        const auto expectedView = store.currentView();

        TrustedRecoveryResult result;
        EXPECT_EQ(outcomeOf([&] { result = store.recover(); }), row.outcome);
        if (row.outcome != "ok") {
            // A refused transaction keeps its entry, so the undecided case isn't lost from the
            // index.
            EXPECT_EQ(pendingNames(), std::vector<std::string>{record.transactionID});
            continue;
        }
        TrustedRecoveryResult counts = row.counts;
        counts.currentViewHash = expectedView ? std::optional(expectedView->viewHash) : std::nullopt;
        EXPECT_EQ(result, counts);
        EXPECT_TRUE(isPresent(transaction(record.transactionID) / row.marker));
        EXPECT_TRUE(pendingNames().empty());
        // A second recovery finds nothing left to do: the marker stays in the directory, but
        // without an entry the transaction is not inspected again.
        EXPECT_EQ(store.recover(), (TrustedRecoveryResult{0, 0, 0, counts.currentViewHash}));
    }
}

// Four entries of different kinds are settled by one recovery, which shows that each is judged by
// its own directory.
TEST_F(ProtectedViewStorePublicationTest, RecoveryHandlesEntriesWithoutAnOpenTransaction) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto published = publish(store, "base", g1);

    // An entry whose directory is gone: removed, inspected and aborted.
    const std::string missing = hashOf("missing");
    writePendingEntry(missing, missing);
    // A committed transaction whose entry stayed: removed, not counted.
    const auto committed = prepareByHand(store, "committed", g1, published.viewHash);
    // The pointer is still on this transaction's old view, so the pointer alone would abort it.
    // That COMMITTED survives shows that an existing marker is obeyed before the pointer is asked.
    writeMarker(committed.transactionID, "COMMITTED");
    // An aborted one: the same.
    const auto aborted = prepareByHand(store, "aborted", g1, published.viewHash);
    writeMarker(aborted.transactionID, "ABORTED");
    // An unprepared one with its record: cleaned, inspected and aborted.
    const auto unprepared = prepareByHand(store, "unprepared", g1, published.viewHash);
    // Without PREPARED the transaction never became binding, so its directory is deleted as a
    // whole and gets no ABORTED marker.
    fs::remove(transaction(unprepared.transactionID) / "PREPARED");

    // Of the four entries, the missing and the unprepared one are counted, each as inspected and
    // aborted, which gives 2, 0, 2. The two already decided add nothing.
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{2, 0, 2, published.viewHash}));
    EXPECT_TRUE(pendingNames().empty());
    EXPECT_TRUE(isPresent(transaction(committed.transactionID) / "COMMITTED"));
    EXPECT_TRUE(isPresent(transaction(aborted.transactionID) / "ABORTED"));
    EXPECT_FALSE(isPresent(transaction(unprepared.transactionID)));
}

// Each damage is done next to, or inside, an otherwise sound open transaction, so one bad entry is
// enough to stop the recovery.
TEST_F(ProtectedViewStorePublicationTest, RecoveryStopsAtADamagedPendingIndex) {
    struct Row {
        const char* name;
        std::function<void(const Store&, const TrustedTransactionRecord&)> damage;
        std::string outcome;
    };
    // An entry's content must repeat its name. The first row breaks that rule; the second keeps it
    // but uses a name that is no hash.
    const std::vector<Row> rows{
        {"entry holding another id",
         [this](const Store&, const TrustedTransactionRecord&) { writePendingEntry(hashOf("a"), hashOf("b")); },
         R"(corruptStore("pending transaction binding"))"},
        {"entry not named by a hash",
         [this](const Store&, const TrustedTransactionRecord&) { writePendingEntry("entry", "entry"); },
         R"(invalidInput("pending transaction id"))"},
        {"entry of mode 0600",
         [this](const Store&, const TrustedTransactionRecord&) {
             // Name and content agree here, so the mode alone is refused; the immutable files in
             // these tests are written with 0400.
             test_support::writeFile(pendingEntry(hashOf("a")), hashOf("a"), 0600);
         },
         R"(corruptStore("invalid immutable mode"))"},
        {"both outcome markers",
         [this](const Store&, const TrustedTransactionRecord& record) {
             writeMarker(record.transactionID, "COMMITTED");
             writeMarker(record.transactionID, "ABORTED");
         },
         R"(corruptStore("contradictory transaction markers"))"},
        {"a marker of other content",
         [this](const Store&, const TrustedTransactionRecord& record) {
             // A marker counts by name and content together: a file COMMITTED that says ABORTED is
             // neither outcome.
             test_support::writeFile(transaction(record.transactionID) / "COMMITTED", "ABORTED", 0400);
         },
         R"(corruptStore("invalid transaction marker"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root());
        const Store store = open();
        const std::string g1 = generation(store, "first");
        const auto record = prepareByHand(store, "request", g1, std::nullopt);
        row.damage(store, record);
        EXPECT_EQ(outcomeOf([&] { store.recover(); }), row.outcome);
    }
}

TEST_F(ProtectedViewStorePublicationTest, RecoveryTakesAtMostTheBoundOfPendingEntries) {
    // The default limits allow 64 entries: 64 is the last count accepted and 65 the first refused.
    for (const int count : {64, 65}) {
        SCOPED_TRACE(count);
        fs::remove_all(root());
        const Store store = open();
        for (int n = 0; n < count; ++n) {
            const std::string id = hashOf("missing-" + std::to_string(n));
            writePendingEntry(id, id);
        }
        if (count == 64) {
            // No entry has a directory, so all 64 are inspected and aborted, and the view hash is
            // empty because nothing was published.
            EXPECT_EQ(store.recover(), (TrustedRecoveryResult{64, 0, 64, {}}));
        } else {
            EXPECT_EQ(outcomeOf([&] { store.recover(); }), R"(limitExceeded("pending transactions"))");
            // Too many entries are refused as a whole: all 65 are still there, and not just the
            // one beyond the bound.
            EXPECT_EQ(pendingNames().size(), 65u);
        }
    }
}

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
