// Transaction directories without a pending entry: a prepared orphan decided
// from the published pointer, foreign names and contradictions the walk
// refuses, the bound of undecided directories, and a committed history far
// beyond that bound that leaves writes working.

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

// Leaves transaction directories without a pending entry in a store and checks how the orphan walk
// settles or refuses them. Most tests call reconcileOrphanTransactionDirectories directly, so that
// a refusal comes from the walk itself; the committed history goes through recover() and a
// publication on a reopened store. The states are made by hand: a transaction is prepared, its
// entry is dropped from the index, and the pointer or a marker is then set as the case needs.
// Table rows share the fixture's root, so each row deletes it and opens a new store before it
// plants anything.
TEST_F(ProtectedViewStorePublicationTest, AnOrphanPreparedTransactionIsDecidedFromThePointer) {
    struct Row {
        const char* name;
        bool publishBase;
        bool prepareOnBase;
        // Where the published pointer stands when the walk runs: as the setup left it, on the
        // record's new view, or on a view that is neither the old nor the new one.
        enum { untouched, swapped, third } pointer;
        std::string outcome;
        const char* marker;
    };
    // A pointer on the new view commits and a pointer on the old view aborts; no pointer and no
    // old view count as equal, so the third row aborts too. With neither match the walk can't tell
    // what happened and refuses. In the fourth row the record names hashOf("old") while no pointer
    // exists, which matches neither side.
    const std::vector<Row> rows{
        {"new view published", true, true, Row::swapped, "ok", "COMMITTED"},
        {"old view still published", true, true, Row::untouched, "ok", "ABORTED"},
        {"nothing published and no old view", false, false, Row::untouched, "ok", "ABORTED"},
        {"nothing published but an old view", false, true, Row::untouched,
         R"(corruptStore("ambiguous unindexed publication pair"))", ""},
        {"a third view published", true, true, Row::third, R"(corruptStore("ambiguous unindexed publication pair"))",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root());
        const Store store = open();
        const std::string g1 = generation(store, "first");
        std::optional<std::string> base;
        if (row.publishBase) base = publish(store, "base", g1).viewHash;
        // The fourth row has no base and takes a hash that no published view has. The third row
        // leaves the old view empty, and the others use the base just published.
        const std::optional<std::string> old = row.prepareOnBase ? (base ? base : hashOf("old")) : std::nullopt;
        TrustedTransactionRecord record;
        if (old && !base) {
            // A record naming an old view while nothing is published.
            const auto route = Internals::buildOverlayRoute(store, g1, {});
            const auto view = Internals::persistView(store, g1, route);
            record = Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication, "orphan",
                                                           hashOf("orphan"), old, view, route, std::nullopt);
        } else {
            record = prepareByHand(store, "orphan", g1, old);
        }
        // Both ways of preparing leave a pending entry. Without this removal the transaction would
        // belong to the index and would be no orphan.
        Internals::removePendingTransaction(store, record.transactionID);
        if (row.pointer == Row::swapped) Internals::replacePublishedPointer(store, base, record.newViewHash);
        if (row.pointer == Row::third) {
            Internals::replacePublishedPointer(store, base, unrelatedView(store, g1).viewHash);
        }
        EXPECT_EQ(outcomeOf([&] { Internals::reconcileOrphanTransactionDirectories(store); }), row.outcome);
        // Refused rows have an empty marker, which would make the path below name the directory
        // itself, so the marker is checked after a success alone.
        if (row.outcome == "ok") {
            EXPECT_TRUE(isPresent(transaction(record.transactionID) / row.marker));
            // An orphan counts as nothing pending.
            EXPECT_EQ(store.recover().inspected, 0);
        }
    }
}

// The store is opened before the row plants its directory, so the refusal comes from the walk and
// not from opening.
TEST_F(ProtectedViewStorePublicationTest, TheOrphanWalkRefusesForeignNamesAndContradictions) {
    struct Row {
        const char* name;
        std::function<void()> plant;
        std::string outcome;
    };
    const std::vector<Row> rows{
        {"a name that is no transaction id", [this] { makeDirectory(root() / "transactions" / "stray"); },
         R"(corruptStore("transaction directory inventory"))"},
        {"an id in upper case",
         [this] {
             // The length stays that of a real ID, so the letter case is the one thing wrong with
             // the name.
             std::string upper = hashOf("x");
             upper[0] = 'A';
             makeDirectory(root() / "transactions" / upper);
         },
         R"(corruptStore("transaction directory inventory"))"},
        {"both outcome markers",
         [this] {
             const std::string id = hashOf("both");
             makeDirectory(transaction(id));
             // With PREPARED present the directory counts as prepared, and the refusal is about
             // the two outcomes that exclude each other.
             writeMarker(id, "PREPARED");
             writeMarker(id, "COMMITTED");
             writeMarker(id, "ABORTED");
         },
         R"(corruptStore("contradictory transaction markers"))"},
        {"an unknown entry in an unprepared directory",
         [this] {
             // A directory without PREPARED is normally removed as a leftover. An entry of unknown
             // name stops that, so foreign content is reported and not deleted.
             const std::string id = hashOf("foreign");
             makeDirectory(transaction(id));
             test_support::writeFile(transaction(id) / "other", "x", 0400);
         },
         R"(corruptStore("unprepared transaction inventory"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root());
        const Store store = open();
        row.plant();
        EXPECT_EQ(outcomeOf([&] { Internals::reconcileOrphanTransactionDirectories(store); }), row.outcome);
    }
}

TEST_F(ProtectedViewStorePublicationTest, MoreUndecidedDirectoriesThanTheBoundAreRefusedBeforeAnyIsHandled) {
    TrustedViewStoreLimits limits = TrustedViewStoreLimits::canonicalVector();
    // Two directories against a bound of 1 are one too many.
    limits.maximumRecoveryTransactions = 1;
    const Store store = open(limits);
    for (const char* label : {"one", "two"}) {
        // Empty directories are ones the walk would remove if it got to them, so finding both
        // afterwards shows that the count is taken before the first removal.
        makeDirectory(transaction(hashOf(label)));
    }
    EXPECT_EQ(outcomeOf([&] { Internals::reconcileOrphanTransactionDirectories(store); }),
              R"(limitExceeded("orphan transactions"))");
    EXPECT_TRUE(isPresent(transaction(hashOf("one"))));
    EXPECT_TRUE(isPresent(transaction(hashOf("two"))));
    // One directory is left, which equals the bound and is accepted: the walk removes it and
    // reports no error.
    fs::remove(transaction(hashOf("two")));
    EXPECT_EQ(outcomeOf([&] { Internals::reconcileOrphanTransactionDirectories(store); }), "ok");
    EXPECT_FALSE(isPresent(transaction(hashOf("one"))));
}

// Committed transactions stay for good: recovery must not grow with them.
// With a bound of 2, ten times more committed directories than the bound and
// its allowance of 65 leave recovery and publication working.
TEST_F(ProtectedViewStorePublicationTest, CommittedHistoryBeyondTheRecoveryBoundDoesNotStopWrites) {
    TrustedViewStoreLimits limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumRecoveryTransactions = 2;
    std::string g2;
    {
        // This store ends with the block, so the one opened below knows nothing of it and its
        // first recovery sweeps everything.
        const Store store = open(limits);
        const std::string g1 = generation(store, "first");
        g2 = generation(store, "second");
        const auto published = publish(store, "request-1", g1);
        const auto committed = transaction(transactionIDOf("request-1"));
        // Copies of the committed directory under other IDs: recovery only
        // looks at their markers.
        for (int n = 0; n < 670; ++n) {
            // The 670 copies are ten times 67, the bound of 2 plus the allowance of 65.
            const fs::path copy = transaction(hashOf("committed-" + std::to_string(n)));
            makeDirectory(copy);
            for (const char* name : {"record.json", "PREPARED", "COMMITTED"}) {
                test_support::writeFile(copy / name, test_support::readFile(committed / name), 0400);
            }
        }
        // An aborted one is decided too.
        const auto aborted = prepareByHand(store, "aborted", g1, published.viewHash);
        writeMarker(aborted.transactionID, "ABORTED");
        // Dropping the entry leaves the aborted transaction to the walk over directories; with it,
        // the pending index would settle the transaction first.
        Internals::removePendingTransaction(store, aborted.transactionID);
    }
    const Store store = open(limits);
    // The store now holds 672 decided directories: 670 copies, the original and the aborted one.
    // If they counted against the bound of 2, recovery would end in limitExceeded.
    EXPECT_EQ(outcomeOf([&] { store.recover(); }), "ok");
    EXPECT_EQ(outcomeOf([&] { publish(store, "request-2", g2); }), "ok");
    EXPECT_EQ(store.currentView()->generationID, g2);
}

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
