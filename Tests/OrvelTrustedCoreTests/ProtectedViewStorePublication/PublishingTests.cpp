// Publishing a prepared transaction: a second publication of the same one,
// what is no prepared publication, a pointer moved by another writer or
// backward, an open genesis import, and the store's barrier every durable
// step of a publication, a reclaim and an unprepared cleanup goes through.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStorePublication/ProtectedViewStorePublicationTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/SyncRecordingBarrier.hpp"

namespace orvel::trusted_core::protected_view_store_publication_tests {

// Replaying a committed publication has to be harmless: the caller gets the receipt of its own
// view, and the pointer stays where it is.
TEST_F(ProtectedViewStorePublicationTest, PublishingTwiceReturnsTheViewAgainWhileItIsAnAncestor) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    const auto published = store.publishCAS(prepared.transactionID, none());
    EXPECT_EQ(store.publishCAS(prepared.transactionID, none()), published);
    // The sequence counts pointer swaps, so 1 after two calls shows that the second one did not
    // swap again.
    EXPECT_EQ(Internals::readPublishedPointer(store)->sequence, 1);

    // The second view has the first as its parent. The replay therefore still finds its view
    // behind the pointer and returns that older receipt, not the current one.
    const auto later = publish(store, "request-2", g2);
    EXPECT_EQ(store.publishCAS(prepared.transactionID, none()), published);
    EXPECT_EQ(store.currentView(), later);
}

// Each row breaks one condition of publishCAS and names the exact refusal. The rows share one
// store, which works because a refusal changes nothing the next row relies on.
TEST_F(ProtectedViewStorePublicationTest, PublishingRefusesWhatIsNoPreparedPublication) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto published = publish(store, "published", g1);
    const auto route = Internals::buildOverlayRoute(store, g1, {});
    const auto view = Internals::persistView(store, g1, route, published.viewHash);
    // Complete and prepared like a publication, with the right old view; only its kind, and the
    // event hash that goes with it, set it apart.
    const auto mutation = Internals::persistPreparedTransaction(store, TrustedTransactionKind::mutation, "mutation",
                                                                hashOf("mutation"), published.viewHash, view, route,
                                                                hashOf("event"));
    const auto aborted = prepareByHand(store, "aborted", g1, published.viewHash);
    writeMarker(aborted.transactionID, "ABORTED");
    const auto reclaiming = prepareByHand(store, "reclaiming", g1, published.viewHash);
    writeMarker(reclaiming.transactionID, "ABORTED");
    // Both markers together are what a reclaim leaves when it stops right after its first step.
    // The caller is still told that the transaction was aborted, not that the store is corrupt.
    writeMarker(reclaiming.transactionID, "RECLAIMING");
    // Stays open throughout: the last two rows need a transaction that fails on the expectation
    // alone, and the end of the test publishes it.
    const auto waiting = prepareByHand(store, "open", g1, published.viewHash);
    const std::string unprepared = transactionIDOf("unprepared");
    makeDirectory(transaction(unprepared));
    // The record is a copy of the open transaction's, so a readable record is present and PREPARED
    // is what the directory lacks.
    test_support::writeFile(transaction(unprepared) / "record.json",
                            test_support::readFile(transaction(waiting.transactionID) / "record.json"), 0400);
    std::string upper = waiting.transactionID;
    // Overwrites the first character whether it was a digit or a letter, so the id surely holds
    // one upper-case character and keeps its length.
    upper[0] = 'A';

    // `expected` is the view hash handed to publishCAS, `outcome` the text outcomeOf gives for the
    // error.
    struct Row {
        const char* name;
        std::string transactionID;
        std::optional<std::string> expected;
        std::string outcome;
    };
    // The first seven rows pass the hash that really is current, so their refusal cannot come from
    // the expectation. The last two turn this round: a good transaction with a wrong hash, then
    // with none although a view is published.
    const std::vector<Row> rows{
        {"malformed id", "transaction", published.viewHash, R"(invalidInput("transaction id"))"},
        {"id in upper case", upper, published.viewHash, R"(invalidInput("transaction id"))"},
        {"no such transaction", hashOf("none"), published.viewHash, "transactionNotFound"},
        {"aborted", aborted.transactionID, published.viewHash, "transactionAborted"},
        {"being reclaimed", reclaiming.transactionID, published.viewHash, "transactionAborted"},
        {"a mutation", mutation.transactionID, published.viewHash, R"(invalidInput("publication transaction"))"},
        {"not prepared", unprepared, published.viewHash, R"(corruptStore("transaction is not prepared"))"},
        {"another expected view", waiting.transactionID, hashOf("other"),
         R"(conflict("publication expectation mismatch"))"},
        {"no expected view", waiting.transactionID, none(), R"(conflict("publication expectation mismatch"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { store.publishCAS(row.transactionID, row.expected); }), row.outcome);
    }
    // None of the refusals moved the pointer, and the open transaction can still be published with
    // the right expectation, so its two failed attempts left no trace that blocks it.
    EXPECT_EQ(store.currentView(), published);
    EXPECT_EQ(store.publishCAS(waiting.transactionID, published.viewHash).viewHash, waiting.newViewHash);
}

// The expectation is checked twice, against the record and against the pointer. Here caller and
// record agree on "nothing published", so the refusal must come from the pointer.
TEST_F(ProtectedViewStorePublicationTest, PublishingAfterThePointerMovedIsRefused) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    // Another writer published meanwhile, outside this preparation.
    const auto other = unrelatedView(store, g1);
    // Swaps from no pointer to the other view without a transaction, as a writer outside this
    // preparation would.
    Internals::replacePublishedPointer(store, std::nullopt, other.viewHash);
    EXPECT_EQ(outcomeOf([&] { store.publishCAS(prepared.transactionID, none()); }),
              R"(conflict("published view moved"))");
    // The losing publication must not overwrite the view that got there first.
    EXPECT_EQ(store.currentView(), other);
}

// COMMITTED promises that the view was published, so the pointer must name it or a descendant.
// Anything else means lost history, and is reported as corruption instead of a conflict the caller
// might retry.
TEST_F(ProtectedViewStorePublicationTest, AReplayedCommitWhoseViewIsNoLongerBehindThePointerIsCorrupt) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    const auto published = store.publishCAS(prepared.transactionID, none());
    const auto other = unrelatedView(store, g1);

    // The new pointer names a view without a parent, so the chain behind it ends at once and never
    // meets the committed view.
    Internals::replacePublishedPointer(store, published.viewHash, other.viewHash);
    EXPECT_EQ(outcomeOf([&] { store.publishCAS(prepared.transactionID, none()); }),
              R"(corruptStore("committed pointer moved backward"))");
    // A missing pointer is judged the same way: after a commit, "nothing published" is also a step
    // backward.
    fs::remove(root() / "published-view.json");
    EXPECT_EQ(outcomeOf([&] { store.publishCAS(prepared.transactionID, none()); }),
              R"(corruptStore("committed pointer moved backward"))");
}

// While a genesis import is open, publication and recovery refuse before
// they read or write anything.
TEST_F(ProtectedViewStorePublicationTest, AnOpenGenesisImportRefusesPublicationAndRecovery) {
    const Store store = open();
    protected_view_store_genesis_import_test_support::claimImport(store);
    // Taken after the claim, so the files of the import itself do not count as a change.
    const auto before = protected_view_store_test_support::snapshot(root());
    const std::string pending = R"(conflict("genesis import is pending"))";
    // The refusal comes before any argument is looked at.
    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("", none(), none(), "target"); }), pending);
    // "transaction" is a malformed id that otherwise gives invalidInput, so the conflict shows
    // which check runs first.
    EXPECT_EQ(outcomeOf([&] { store.publishCAS("transaction", none()); }), pending);
    EXPECT_EQ(outcomeOf([&] { store.recover(); }), pending);
    EXPECT_EQ(protected_view_store_test_support::snapshot(root()), before);
}

// The swap, the commit marker, the removed pending entry and every removal of
// a reclaim and of an unprepared cleanup are made durable through the
// barrier the store was built with.
TEST_F(ProtectedViewStorePublicationTest, PublicationAndReclaimSyncThroughTheStoresBarrier) {
    const testing::SyncRecordingBarrier recorder;
    Store::Configuration recording = configuration();
    // Has to be set before the store is built from this configuration.
    recording.durabilityBarrier = recorder.barrier();
    const Store store(recording);
    const std::string g1 = generation(store, "first");
    const fs::path pending = root() / "transactions" / "pending";

    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    // Forgets the syncs of the preparation, so that those found below can only come from
    // publishCAS.
    recorder.clear();
    store.publishCAS(prepared.transactionID, none());
    // A new file needs two syncs, one for its content and one of its directory for its name. Hence
    // the pointer with the root, and COMMITTED with the transaction directory. A removed entry
    // needs only its directory, here "pending".
    for (const fs::path& path : {root() / "published-view.json", root(), transaction(prepared.transactionID),
                                 transaction(prepared.transactionID) / "COMMITTED", pending}) {
        EXPECT_TRUE(recorder.synced(path)) << path;
    }

    // A reclaim syncs its marker, the directory after each removal and,
    // once the directory is gone, "transactions".
    const auto aborted = prepareByHand(store, "aborted", g1, prepared.newView.viewHash);
    writeMarker(aborted.transactionID, "ABORTED");
    const fs::path reclaimed = transaction(aborted.transactionID);
    std::vector<std::string> synced;
    // The injector serves as a probe and throws nothing. It asks at a failpoint whether the sync
    // has already happened, which a look at the recorder after the reclaim could not tell.
    Store::Configuration reclaiming = configuration(TrustedViewStoreLimits::canonicalVector(), [&](Failpoint point) {
        if (point == Failpoint::afterReclaimingMarkerDurable && recorder.synced(reclaimed / "RECLAIMING")) {
            synced.push_back("marker");
        }
        if (point == Failpoint::afterReclaimRecordRemoved && recorder.synced(reclaimed)) synced.push_back("directory");
    });
    reclaiming.durabilityBarrier = recorder.barrier();
    const Store reclaimer(reclaiming);
    // Drops the syncs of the hand-made preparation and of opening the store, both of which use
    // this recorder.
    recorder.clear();
    Internals::reclaimAbortedTransaction(reclaimer, aborted.transactionID);
    // Comparing the whole list also proves that both failpoints were passed, once each and marker
    // first.
    EXPECT_EQ(synced, (std::vector<std::string>{"marker", "directory"}));
    // The reclaim removes the pending entry too, and that removal is durable only once its
    // directory is synced.
    EXPECT_TRUE(recorder.synced(pending));
    EXPECT_TRUE(recorder.synced(root() / "transactions"));

    // An unprepared cleanup syncs the directory after each temporary and
    // "transactions" once the directory is gone.
    const std::string unprepared = hashOf("unprepared");
    // Starts as false, so the test also fails if the failpoint is never passed.
    bool directorySynced = false;
    Store::Configuration cleaning = configuration(TrustedViewStoreLimits::canonicalVector(), [&](Failpoint point) {
        // The directory planted below holds a temporary and no record.json, so this point must be
        // passed even when there is no record to remove.
        if (point == Failpoint::afterUnpreparedRecordRemoved) directorySynced = recorder.synced(transaction(unprepared));
    });
    cleaning.durabilityBarrier = recorder.barrier();
    const Store cleaner(cleaning);
    // Planted after opening, whose sweep would remove the temporary.
    makeDirectory(transaction(unprepared));
    test_support::writeFile(transaction(unprepared) / temporaryName(3), "partial", 0600);
    // The recorder must be empty before the cleanup starts, or an earlier sync of "transactions"
    // would satisfy the last check.
    recorder.clear();
    Internals::cleanupUnpreparedTransaction(cleaner, unprepared);
    EXPECT_TRUE(directorySynced);
    EXPECT_TRUE(recorder.synced(root() / "transactions"));
}

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
