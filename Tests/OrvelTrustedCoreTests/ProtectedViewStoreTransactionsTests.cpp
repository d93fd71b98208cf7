/*
 * Runs a store in a temporary tree through publishing a view, preparing a transaction and removing
 * its pending entry, and checks each result against the files on disk. The fixture seals one
 * generation with two views, the second a child of the first, so that a test can move the pointer
 * from one to the other. Failures are compared as rendered error text. The fault injector records
 * the failpoints passed and can throw at a chosen one, which shows both the order of the steps and
 * what a stopped call leaves behind. Two tests build a further store on the same folder to observe
 * what its durability barrier syncs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "SyncRecordingBarrier.hpp"

namespace orvel::trusted_core::protected_view_store_transactions_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::temporariesBelow;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;
using Kind = TrustedTransactionKind;

const std::string kCheckout = "checkout-1";
// Has to stay below kCheckout: globals of one source file are initialised in the order of their
// definitions, so the other way round this would read a string not yet constructed.
const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// The exact bytes of a pointer file, sealed over whatever values are given. Because the hash fits
// even a nonsensical value such as sequence 0, a reader that refuses the result does so for the
// value and not for a broken hash.
std::string pointerText(std::int64_t sequence, const std::string& viewHash,
                        const std::optional<std::string>& previous = {}, const std::string& checkout = kCheckout) {
    internal::PointerIdentity identity;
    identity.checkoutID = checkout;
    identity.sequence = sequence;
    identity.viewHash = viewHash;
    identity.previousViewHash = previous;
    return TrustedCanonical::encode(identity.sealed());
}

// Derives the ID from the checkout and the request ID alone. The request hash has no part in it,
// so two requests with one ID but different content meet in the same transaction directory.
std::string transactionIDOf(const std::string& requestID) {
    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = kCheckout;
    locator.requestID = requestID;
    return locator.digest();
}

// A store with a sealed generation and two views but nothing published. Tests reach steps below
// the public interface through Internals and change files directly where a damaged state is
// needed.
class ProtectedViewStoreTransactionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(root());
        Store::Configuration configuration;
        configuration.root = root();
        configuration.checkoutID = kCheckout;
        configuration.limits = TrustedViewStoreLimits::canonicalVector();
        configuration.now = [] { return Store::canonicalVectorMilliseconds; };
        // The injector is in place before any setup step runs, but nothing is armed yet, so the
        // steps below are recorded and none of them throws.
        configuration.faultInjector = [this](Failpoint failpoint) { onFailpoint(failpoint); };
        store.emplace(std::move(configuration));

        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = hashOf("commit");
        input.entries = {Entry::directory(kRoot, std::nullopt, "", meta(2))};
        generationID = store->prepareGeneration(input).generationID;
        firstRoute = Internals::buildOverlayRoute(*store, generationID, {});
        firstView = Internals::persistView(*store, generationID, firstRoute);
        // A fresh overlay gives another route, and the parent another view.
        secondRoute = Internals::buildOverlayRoute(*store, generationID, {});
        secondView = Internals::persistView(*store, generationID, secondRoute, firstView.viewHash);
        // Drops the failpoints passed while the views were built, so that tests can compare the
        // whole list with the steps they ran themselves.
        seen.clear();
    }

    // Throws at the `occurrence`-th call (from 1) of `failpoint` once armed.
    void arm(Failpoint failpoint, int occurrence = 1) {
        // Arming again replaces an earlier setting. With beforeImmutableWrite and occurrence 2,
        // the first such call lowers the count from 2 to 1 and passes, and the second lowers it to
        // 0 and throws.
        armed = failpoint;
        remaining = occurrence;
    }
    // Records the point before deciding, so the one that throws is in the list too. The count
    // drops only for the armed point, because the earlier conditions stop the evaluation for
    // others. Disarming before the throw makes the fault happen once, which lets a test repeat the
    // same call and see it complete.
    void onFailpoint(Failpoint failpoint) {
        seen.push_back(failpoint);
        if (armed && *armed == failpoint && --remaining == 0) {
            armed.reset();
            throw TrustedViewStoreError::injectedFault(failpoint);
        }
    }

    fs::path root() const { return tree / "store"; }
    fs::path pointerFile() const { return root() / "published-view.json"; }
    fs::path transactionDirectory(const std::string& id) const { return root() / "transactions" / id; }
    // Pending entries lie together in one folder beside the transaction directories, each named
    // after its transaction.
    fs::path pendingEntry(const std::string& id) const { return root() / "transactions" / "pending" / id; }

    // Prepares the move from the first view to the second. With the defaults, the same request ID
    // gives the same record again; another request hash or event hash changes the content under an
    // unchanged ID.
    TrustedTransactionRecord prepare(const std::string& requestID, const std::string& requestHash = hashOf("request"),
                                     const std::optional<std::string>& eventHash = {}) {
        return Internals::persistPreparedTransaction(*store, Kind::publication, requestID, requestHash,
                                                     firstView.viewHash, secondView, secondRoute, eventHash);
    }
    // Writes behind the store's back, without its checks or failpoints. The default mode is the
    // one the store itself gives the pointer, so a test that passes another mode is testing the
    // mode.
    void writePointer(const std::string& text, mode_t mode = 0600) const {
        test_support::writeFile(pointerFile(), text, mode);
    }

    // Declared before the store because members are destroyed in reverse order: the store goes
    // first, then the tree that its folder lies in.
    TempTree tree;
    std::optional<Store> store;
    std::string generationID;
    TrustedOverlayRouteReceipt firstRoute;
    TrustedViewReceipt firstView;
    TrustedOverlayRouteReceipt secondRoute;
    TrustedViewReceipt secondView;
    std::optional<Failpoint> armed;
    // Calls of the armed failpoint still to come, the throwing one included; it has a meaning only
    // while a failpoint is armed.
    int remaining = 0;
    std::vector<Failpoint> seen;
};

// --- The published pointer ---------------------------------------------------------------

TEST_F(ProtectedViewStoreTransactionsTest, WithoutAPointerNothingIsPublished) {
    // A missing pointer file is an ordinary state that yields no view, not an error, and reading
    // it does not create the file.
    EXPECT_FALSE(store->currentView().has_value());
    EXPECT_FALSE(Internals::readPublishedPointer(*store).has_value());
    EXPECT_FALSE(isPresent(pointerFile()));
}

TEST_F(ProtectedViewStoreTransactionsTest, SwapsChainThePointerFromSequenceOneAndCurrentViewFollowsIt) {
    // An absent old view states that nothing is published yet. This is the one way to start a
    // chain, and it gives sequence 1 with no previous view.
    Internals::replacePublishedPointer(*store, std::nullopt, firstView.viewHash);
    auto pointer = Internals::readPublishedPointer(*store);
    ASSERT_TRUE(pointer.has_value());
    EXPECT_EQ(pointer->sequence, 1);
    EXPECT_EQ(pointer->viewHash, firstView.viewHash);
    EXPECT_FALSE(pointer->previousViewHash.has_value());
    EXPECT_EQ(pointer->checkoutID, kCheckout);
    // Recomputes the digest from the fields just read, so the stored hash is shown to cover this
    // very content.
    EXPECT_EQ(pointer->pointerHash, internal::PointerIdentity::of(*pointer).digest());
    EXPECT_EQ(test_support::permissionsOf(pointerFile()), 0600u);
    EXPECT_EQ(store->currentView(), std::optional(firstView));

    Internals::replacePublishedPointer(*store, firstView.viewHash, secondView.viewHash);
    pointer = Internals::readPublishedPointer(*store);
    ASSERT_TRUE(pointer.has_value());
    EXPECT_EQ(pointer->sequence, 2);
    EXPECT_EQ(pointer->previousViewHash, std::optional(firstView.viewHash));
    // Comparing the whole file with an independently sealed pointer covers the field values, the
    // hash and the canonical encoding at once. The sequence went from 1 to 2, and the view
    // replaced became the previous one.
    EXPECT_EQ(test_support::readFile(pointerFile()), pointerText(2, secondView.viewHash, firstView.viewHash));
    EXPECT_EQ(store->currentView(), std::optional(secondView));
    EXPECT_TRUE(temporariesBelow(root()).empty());
}

// The old view acts as the expected value of a compare-and-swap: the caller names what it believes
// is published, and a mismatch in either direction, present or absent, is a conflict.
TEST_F(ProtectedViewStoreTransactionsTest, ASwapFromAnotherViewThanThePublishedOneChangesNothing) {
    struct Case {
        const char* name;
        bool published;
        std::optional<std::string> oldViewHash;
    };
    const std::vector<Case> cases{
        {"absent old view while a pointer exists", true, std::nullopt},
        {"another old view than the published one", true, hashOf("elsewhere")},
        {"an old view while nothing is published", false, std::optional(firstView.viewHash)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(pointerFile().c_str());
        // The row without a pointer relies on the removal just before, since an earlier row has
        // left its file there.
        if (c.published) writePointer(pointerText(4, firstView.viewHash));
        const std::string before = c.published ? test_support::readFile(pointerFile()) : "";
        EXPECT_EQ(outcomeOf([&] { Internals::replacePublishedPointer(*store, c.oldViewHash, secondView.viewHash); }),
                  "conflict(\"published view moved\")");
        // For the unpublished row this shows that a refused swap does not create a pointer either.
        EXPECT_EQ(isPresent(pointerFile()), c.published);
        if (c.published) {
            EXPECT_EQ(test_support::readFile(pointerFile()), before);
        }
    }
    EXPECT_TRUE(temporariesBelow(root()).empty());
}

TEST_F(ProtectedViewStoreTransactionsTest, APointerEveryReaderMustRefuseIsRefusedByEachAndLeftAsItIs) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::string expected;
    };
    std::string tampered = pointerText(3, firstView.viewHash);
    // Changes the number without sealing again. The twelve characters replaced are the quoted key,
    // the colon and one digit. Sequence 4 is a valid value, so only the hash, still that of
    // sequence 3, gives the change away.
    tampered.replace(tampered.find("\"sequence\":3"), 12, "\"sequence\":4");
    // Each row breaks one rule and keeps the others where it can, so the expected text tells which
    // check refused it. The oversized row is reported as an invalid file and not as an invalid
    // record, which means its size is judged before its content is decoded.
    const std::vector<Case> cases{
        {"sequence 0", pointerText(0, firstView.viewHash), 0600, "corruptStore(\"published pointer\")"},
        {"negative sequence", pointerText(-1, firstView.viewHash), 0600, "corruptStore(\"published pointer\")"},
        {"mode 0400", pointerText(1, firstView.viewHash), 0400, "corruptStore(\"invalid immutable mode\")"},
        {"mode 0644", pointerText(1, firstView.viewHash), 0644, "corruptStore(\"invalid immutable mode\")"},
        {"another checkout", pointerText(1, firstView.viewHash, std::nullopt, "checkout-2"), 0600,
         "corruptStore(\"published pointer\")"},
        {"hash of other content", tampered, 0600, "corruptStore(\"published pointer\")"},
        {"not canonical", pointerText(1, firstView.viewHash) + " ", 0600, "corruptStore(\"noncanonical record\")"},
        {"not a pointer", "{}", 0600, "corruptStore(\"invalid canonical record\")"},
        {"above its read bound", std::string(16385, ' '), 0600, "corruptStore(\"invalid regular file\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writePointer(c.text, c.mode);
        EXPECT_EQ(outcomeOf([&] { Internals::readPublishedPointer(*store); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { store->currentView(); }), c.expected);
        // The old view passed is the one most rows do name, so without the refusal while reading,
        // the swap would go ahead and overwrite the evidence.
        EXPECT_EQ(outcomeOf([&] { Internals::replacePublishedPointer(*store, firstView.viewHash, secondView.viewHash); }),
                  c.expected);
        // Content and mode must both survive: a reader reports a damaged pointer and neither
        // repairs nor removes it.
        EXPECT_EQ(test_support::readFile(pointerFile()), c.text);
        EXPECT_EQ(test_support::permissionsOf(pointerFile()), c.mode);
    }
}

TEST_F(ProtectedViewStoreTransactionsTest, CurrentViewVerifiesThePublishedViewItself) {
    // The pointer is correctly sealed in both halves of this test, so the errors come from
    // following it. Here the hash is well formed but no such view exists on disk.
    writePointer(pointerText(1, hashOf("never written")));
    EXPECT_EQ(outcomeOf([&] { store->currentView(); }), "corruptStore(\"invalid regular file\")");
    // Text that is not a hash at all is refused as input, with a different error from that for a
    // missing view.
    writePointer(pointerText(1, "VIEW"));
    EXPECT_EQ(outcomeOf([&] { store->currentView(); }), "invalidInput(\"view hash\")");
}

TEST_F(ProtectedViewStoreTransactionsTest, APointerAtTheLargestSequenceEndsTheChainInsteadOfWrapping) {
    // At 9223372036854775807 there is no next sequence, and adding one to a signed integer at its
    // maximum is undefined in C++. The swap has to notice this before it writes, as the unchanged
    // file shows.
    const std::string last = pointerText(std::numeric_limits<std::int64_t>::max(), firstView.viewHash);
    writePointer(last);
    EXPECT_EQ(outcomeOf([&] { Internals::replacePublishedPointer(*store, firstView.viewHash, secondView.viewHash); }),
              "limitExceeded(\"published pointer sequence\")");
    EXPECT_EQ(test_support::readFile(pointerFile()), last);
}

TEST_F(ProtectedViewStoreTransactionsTest, AFaultDuringASwapLeavesTheOldPointerWholeAndNoTemporary) {
    // The first point lies before the new pointer's temporary is made durable, the second after it
    // but before it takes the place of the old file.
    for (const auto failpoint : {Failpoint::beforePublishedPointerReplace, Failpoint::afterMutableStateTemporaryDurable}) {
        SCOPED_TRACE(static_cast<int>(failpoint));
        // Each round starts from the first view again, since the round before ended with the
        // second one published.
        writePointer(pointerText(1, firstView.viewHash));
        const std::string before = test_support::readFile(pointerFile());
        arm(failpoint);
        EXPECT_EQ(outcomeOf([&] { Internals::replacePublishedPointer(*store, firstView.viewHash, secondView.viewHash); }),
                  TrustedViewStoreError::injectedFault(failpoint).rendered());
        EXPECT_EQ(test_support::readFile(pointerFile()), before);
        // Reading through the public call as well shows that the old pointer is not just unchanged
        // but still usable after the fault.
        EXPECT_EQ(store->currentView(), std::optional(firstView));
        EXPECT_TRUE(temporariesBelow(root()).empty());
        // The same swap again completes.
        Internals::replacePublishedPointer(*store, firstView.viewHash, secondView.viewHash);
        EXPECT_EQ(store->currentView(), std::optional(secondView));
    }
    // Seven points in all. Round one throws at the first point, and its repeat passes both, which
    // makes three. Round two passes the first, throws at the second, and its repeat passes both,
    // which makes four. The reads in between add none.
    EXPECT_EQ(seen, (std::vector<Failpoint>{Failpoint::beforePublishedPointerReplace,
                                            Failpoint::beforePublishedPointerReplace,
                                            Failpoint::afterMutableStateTemporaryDurable,
                                            Failpoint::beforePublishedPointerReplace,
                                            Failpoint::afterMutableStateTemporaryDurable,
                                            Failpoint::beforePublishedPointerReplace,
                                            Failpoint::afterMutableStateTemporaryDurable}));
}

// --- Preparing and reading transactions --------------------------------------------------

TEST_F(ProtectedViewStoreTransactionsTest, PreparingWritesPendingEntryRecordAndMarkerInThatOrder) {
    const auto record = prepare("request-1", hashOf("request"), hashOf("event"));
    const std::string id = transactionIDOf("request-1");
    EXPECT_EQ(record.transactionID, id);
    EXPECT_EQ(record.kind, Kind::publication);
    EXPECT_EQ(record.requestID, "request-1");
    EXPECT_EQ(record.oldViewHash, std::optional(firstView.viewHash));
    EXPECT_EQ(record.newViewHash, secondView.viewHash);
    EXPECT_EQ(record.newRouteHash, secondRoute.routeHash);
    EXPECT_EQ(record.eventHash, std::optional(hashOf("event")));
    // Not an argument of its own: the checkpoint in the record is taken from the overlay of the
    // new route.
    EXPECT_EQ(record.checkpointHash, secondRoute.overlay.checkpointHash);
    EXPECT_EQ(record.recordHash, internal::TransactionIdentity::of(record).digest());

    // The entry's content is its own name, which is what removal later compares before it deletes.
    EXPECT_EQ(test_support::readFile(pendingEntry(id)), id);
    EXPECT_EQ(test_support::permissionsOf(pendingEntry(id)), 0400u);
    EXPECT_EQ(test_support::readFile(transactionDirectory(id) / "record.json"), TrustedCanonical::encode(record));
    EXPECT_EQ(test_support::readFile(transactionDirectory(id) / "PREPARED"), "PREPARED");
    EXPECT_EQ(test_support::permissionsOf(transactionDirectory(id)), 0700u);
    // The full listing shows that no temporary is left and that the pending entry lies outside the
    // transaction directory.
    EXPECT_EQ(test_support::namesIn(transactionDirectory(id)), (std::vector<std::string>{"PREPARED", "record.json"}));
    // The two beforeImmutableWrite calls belong to the pending entry and the record; the marker
    // passes none. As the pending entry is durable before the record is begun, a stop at any later
    // step still leaves an entry that names the transaction.
    EXPECT_EQ(seen, (std::vector<Failpoint>{Failpoint::beforeImmutableWrite, Failpoint::afterPendingTransactionDurable,
                                            Failpoint::beforeImmutableWrite, Failpoint::afterTransactionRecordDurable,
                                            Failpoint::afterPreparedTransactionDurable}));
    EXPECT_EQ(Internals::readTransaction(*store, id), record);
}

// Every file and directory of a prepared transaction is made durable through
// the barrier the store was built with, the "PREPARED" marker included.
TEST_F(ProtectedViewStoreTransactionsTest, EveryStepOfPreparingSyncsThroughTheStoresBarrier) {
    const testing::SyncRecordingBarrier recorder;
    Store::Configuration recording;
    recording.root = root();
    recording.checkoutID = kCheckout;
    recording.limits = TrustedViewStoreLimits::canonicalVector();
    recording.now = [] { return Store::canonicalVectorMilliseconds; };
    recording.durabilityBarrier = recorder.barrier();
    const Store recordingStore(recording);
    // Forgets whatever opening the store synced, so the paths checked below were synced by the
    // preparation.
    recorder.clear();
    const auto record = Internals::persistPreparedTransaction(recordingStore, Kind::publication, "request-1",
                                                              hashOf("request"), firstView.viewHash, secondView,
                                                              secondRoute, std::nullopt);
    const fs::path directory = transactionDirectory(record.transactionID);
    // Directories are listed beside the files because syncing a file does not make its name
    // durable; on POSIX systems that takes a sync of the directory holding it.
    for (const fs::path& path : {directory, directory / "record.json", directory / "PREPARED",
                                 pendingEntry(record.transactionID), root() / "transactions" / "pending",
                                 root() / "transactions"}) {
        EXPECT_TRUE(recorder.synced(path)) << path.filename();
    }
}

TEST_F(ProtectedViewStoreTransactionsTest, PreparingAgainReturnsTheSameRecordAndOtherContentCollidesAtTheRecord) {
    const auto first = prepare("request-1");
    const std::string id = first.transactionID;
    const std::string recordBytes = test_support::readFile(transactionDirectory(id) / "record.json");
    // Repeating a preparation is accepted when the bytes are identical, so a caller unsure of the
    // outcome can simply call again.
    EXPECT_EQ(prepare("request-1"), first);

    seen.clear();
    // The same request ID leads to the same directory, but the other request hash gives other
    // record bytes. An immutable file may be met again with equal content and is not replaced by
    // different content.
    EXPECT_EQ(outcomeOf([&] { prepare("request-1", hashOf("another request")); }),
              "corruptStore(\"immutable identity collision\")");
    // The pending entry holds the same bytes and was accepted; the record was not.
    EXPECT_EQ(seen, (std::vector<Failpoint>{Failpoint::beforeImmutableWrite, Failpoint::afterPendingTransactionDurable,
                                            Failpoint::beforeImmutableWrite}));
    EXPECT_EQ(test_support::readFile(transactionDirectory(id) / "record.json"), recordBytes);
    EXPECT_EQ(Internals::readTransaction(*store, id), first);
    EXPECT_TRUE(temporariesBelow(root()).empty());
}

TEST_F(ProtectedViewStoreTransactionsTest, AFaultAtEachStepOfPreparingLeavesWhatWasDurableBeforeIt) {
    struct Case {
        const char* name;
        Failpoint failpoint;
        // Which call of the failpoint throws, counted from 1.
        int occurrence;
        bool pending;
        bool record;
        bool prepared;
        // The outcome of reading the transaction right after the fault.
        std::string read;
    };
    // The record's beforeImmutableWrite is the second call, the pending entry's being the first.
    // The rows after the pending entry and before the record therefore stop at different points
    // but leave the same files.
    const std::vector<Case> cases{
        {"before the pending entry", Failpoint::beforeImmutableWrite, 1, false, false, false,
         "corruptStore(\"transaction inventory\")"},
        {"after the pending entry", Failpoint::afterPendingTransactionDurable, 1, true, false, false,
         "corruptStore(\"transaction inventory\")"},
        {"before the record", Failpoint::beforeImmutableWrite, 2, true, false, false,
         "corruptStore(\"transaction inventory\")"},
        {"after the record", Failpoint::afterTransactionRecordDurable, 1, true, true, false,
         "corruptStore(\"transaction inventory\")"},
        {"after the marker", Failpoint::afterPreparedTransactionDurable, 1, true, true, true, "ok"},
    };
    int request = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each row, so its directory starts without the files of the row before.
        const std::string requestID = "request-" + std::to_string(++request);
        const std::string id = transactionIDOf(requestID);
        arm(c.failpoint, c.occurrence);
        EXPECT_EQ(outcomeOf([&] { prepare(requestID); }), TrustedViewStoreError::injectedFault(c.failpoint).rendered());
        // True even for the first row: the transaction directory is created before the pending
        // entry is written, so an empty directory is a possible state after a stop.
        EXPECT_TRUE(fs::is_directory(transactionDirectory(id)));
        EXPECT_EQ(isPresent(pendingEntry(id)), c.pending);
        EXPECT_EQ(isPresent(transactionDirectory(id) / "record.json"), c.record);
        EXPECT_EQ(isPresent(transactionDirectory(id) / "PREPARED"), c.prepared);
        // The marker is what makes a transaction readable; a complete record without it is still
        // refused. In the last row the call failed and yet the transaction is whole, so an error
        // from preparing does not prove that nothing was prepared.
        EXPECT_EQ(outcomeOf([&] { Internals::readTransaction(*store, id); }), c.read);
        EXPECT_TRUE(temporariesBelow(root()).empty());
        // Preparing the same request again completes it.
        const auto record = prepare(requestID);
        EXPECT_EQ(Internals::readTransaction(*store, id), record);
    }
}

TEST_F(ProtectedViewStoreTransactionsTest, OnlyAReadableTransactionDirectoryGivesItsRecord) {
    const auto record = prepare("request-1");
    // A second valid transaction, whose record is later put into the first one's directory.
    const auto other = prepare("request-2", hashOf("other"));
    const std::string id = record.transactionID;
    const fs::path directory = transactionDirectory(id);
    const std::string recordBytes = TrustedCanonical::encode(record);
    const auto marker = [&](const std::string& name) { test_support::writeFile(directory / name, name, 0400); };
    // Empties the directory and rebuilds the prepared state, so a row's extra markers or altered
    // modes do not reach the next. Unlinking the read-only files works because it depends on the
    // directory's permissions, not on theirs.
    const auto reset = [&] {
        for (const auto& name : test_support::namesIn(directory)) ::unlink((directory / name).c_str());
        test_support::writeFile(directory / "record.json", recordBytes, 0400);
        marker("PREPARED");
    };
    std::string forged = recordBytes;
    // Puts in another hash of the same length, so the text still decodes as a record, but the
    // record hash inside no longer covers its content.
    forged.replace(forged.find(record.requestHash), 64, hashOf("forged"));

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string expected;
    };
    // COMMITTED or ABORTED may join the two basic files, but not both at once. Six entries are the
    // two basic ones plus four markers; they would also fail as an inventory, and the expected
    // limit error shows that the count is judged first. The record of the other transaction is
    // valid in itself and fails because it does not belong to this directory.
    const std::vector<Case> cases{
        {"record and PREPARED", [] {}, "ok"},
        {"committed", [&] { marker("COMMITTED"); }, "ok"},
        {"aborted", [&] { marker("ABORTED"); }, "ok"},
        {"committed and aborted", [&] { marker("COMMITTED"); marker("ABORTED"); },
         "corruptStore(\"transaction inventory\")"},
        {"without PREPARED", [&] { ::unlink((directory / "PREPARED").c_str()); },
         "corruptStore(\"transaction inventory\")"},
        {"without record", [&] { ::unlink((directory / "record.json").c_str()); },
         "corruptStore(\"transaction inventory\")"},
        {"reclaiming", [&] { marker("RECLAIMING"); }, "corruptStore(\"transaction inventory\")"},
        {"a stray file", [&] { marker("NOTES"); }, "corruptStore(\"transaction inventory\")"},
        {"six entries", [&] { for (const char* n : {"COMMITTED", "ABORTED", "A", "B"}) marker(n); },
         "limitExceeded(\"directory entries\")"},
        {"another transaction's record",
         [&] { test_support::writeFile(directory / "record.json", TrustedCanonical::encode(other), 0400); },
         "corruptStore(\"transaction record\")"},
        {"a record of other content", [&] { test_support::writeFile(directory / "record.json", forged, 0400); },
         "corruptStore(\"transaction record\")"},
        {"a writable record", [&] { ::chmod((directory / "record.json").c_str(), 0600); },
         "corruptStore(\"invalid immutable mode\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.change();
        // In a refused row the read throws before the inner comparison is reached. In an accepted
        // row it shows that the end markers do not alter the record returned.
        EXPECT_EQ(outcomeOf([&] { EXPECT_EQ(Internals::readTransaction(*store, id), record); }), c.expected);
    }
}

TEST_F(ProtectedViewStoreTransactionsTest, ATransactionIDMustBeOneShortPathComponentOfAnExistingDirectory) {
    // The ID becomes part of a path, so anything that could climb out of the transactions folder
    // or name something deeper is refused on its form. The last value is 65 characters long and
    // fails for its length alone.
    for (const std::string& id : {std::string(), std::string(".."), std::string("../pending"), std::string("a/b"),
                                 std::string(65, 'a')}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcomeOf([&] { Internals::readTransaction(*store, id); }), "invalidInput(\"transaction id\")");
        EXPECT_EQ(outcomeOf([&] { Internals::removePendingTransaction(*store, id); }),
                  "invalidInput(\"transaction id\")");
    }
    // A well-formed ID without a directory gives its own error, so callers can tell an unknown
    // transaction from a malformed ID.
    EXPECT_EQ(outcomeOf([&] { Internals::readTransaction(*store, transactionIDOf("never")); }), "transactionNotFound");
}

TEST_F(ProtectedViewStoreTransactionsTest, RemovingAPendingEntryTakesOnlyAnEntryHoldingItsOwnID) {
    const std::string id = prepare("request-1").transactionID;
    const std::string other = prepare("request-2", hashOf("other")).transactionID;
    seen.clear();
    Internals::removePendingTransaction(*store, id);
    EXPECT_FALSE(isPresent(pendingEntry(id)));
    // Removal ends the pending state only; the transaction's own directory stays.
    EXPECT_TRUE(isPresent(transactionDirectory(id) / "record.json"));
    // An entry already gone counts as removed, so the step can be repeated after an interruption.
    EXPECT_EQ(outcomeOf([&] { Internals::removePendingTransaction(*store, id); }), "ok");

    // Puts an entry under this ID that holds the other one. Removal compares the content first and
    // leaves a mismatch in place.
    test_support::writeFile(pendingEntry(id), other, 0400);
    EXPECT_EQ(outcomeOf([&] { Internals::removePendingTransaction(*store, id); }),
              "corruptStore(\"immutable removal mismatch\")");
    EXPECT_EQ(test_support::readFile(pendingEntry(id)), other);
    EXPECT_TRUE(isPresent(pendingEntry(other)));
    // Neither the successful removals nor the refused one pass a failpoint.
    EXPECT_TRUE(seen.empty());
}

// Every durable step of preparing, swapping and removing goes through the
// store's barrier, never the system's behind its back. The barrier logs the
// path of each descriptor it makes durable, the fault injector each failpoint.
TEST_F(ProtectedViewStoreTransactionsTest, EveryDurableStepGoesThroughTheStoresBarrier) {
    // One list for both kinds of event keeps their relative order. Failpoints start with "@" and
    // synced paths with "/", so the two cannot be confused.
    std::vector<std::string> log;
    Store::Configuration configuration;
    configuration.root = root();
    configuration.checkoutID = kCheckout;
    configuration.limits = TrustedViewStoreLimits::canonicalVector();
    configuration.now = [] { return Store::canonicalVectorMilliseconds; };
    configuration.faultInjector = [&log](Failpoint failpoint) { log.push_back("@" + std::string(rawValue(failpoint))); };
    // Only the first callback logs; the second passes its descriptor on without a trace, so the
    // expectations below rest on what reaches the first.
    configuration.durabilityBarrier = TrustedDurabilityBarrier(
        [&log](int descriptor) {
            // On Linux this link gives the file's name at the moment of the sync, so a temporary
            // shows under its temporary name even if it is renamed afterwards.
            log.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor)).string());
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    const Store recording(std::move(configuration));
    // The logged paths have their symbolic links resolved, so they are compared with the resolved
    // root; a temporary folder reached through a link would otherwise match nothing.
    const fs::path real = fs::canonical(root());

    // What the barrier made durable after the failpoint `from` and before
    // `to` (the end of the log when absent).
    const auto syncedBetween = [&log](const std::string& from, const std::optional<std::string>& to) {
        std::vector<std::string> synced;
        auto at = std::find(log.begin(), log.end(), "@" + from);
        EXPECT_NE(at, log.end()) << from;
        // EXPECT_NE does not stop the function, so a missing start point has to be handled here:
        // stepping past the end iterator would be undefined.
        for (at = at == log.end() ? at : at + 1; at != log.end() && (!to || *at != "@" + *to); ++at) {
            synced.push_back(*at);
        }
        return synced;
    };
    const auto holds = [](const std::vector<std::string>& synced, const std::function<bool(const fs::path&)>& match) {
        return std::any_of(synced.begin(), synced.end(), [&](const std::string& path) { return match(path); });
    };
    const auto temporaryIn = [](const fs::path& directory) {
        // Copies the directory into the returned function, which outlives the call that took it by
        // reference.
        return [directory](const fs::path& path) {
            return path.parent_path() == directory && path.filename().string().rfind(".tmp-", 0) == 0;
        };
    };
    const auto exactly = [](const fs::path& expected) { return [expected](const fs::path& path) { return path == expected; }; };

    log.clear();
    // No old view this time, since this store has published nothing; the swap below starts from
    // the same state.
    const auto record = Internals::persistPreparedTransaction(recording, Kind::publication, "request-1",
                                                              hashOf("request"), std::nullopt, firstView, firstRoute,
                                                              std::nullopt);
    const fs::path directory = real / "transactions" / record.transactionID;
    // "PREPARED": its temporary, then the transaction directory.
    const auto marker = syncedBetween("afterTransactionRecordDurable", "afterPreparedTransactionDurable");
    // The two syncs stand for different things: the marker's content, then its name in the
    // directory. Without the second, a power loss could take away a marker already reported as
    // written.
    EXPECT_TRUE(holds(marker, temporaryIn(directory)));
    EXPECT_TRUE(holds(marker, exactly(directory)));

    log.clear();
    Internals::replacePublishedPointer(recording, std::nullopt, firstView.viewHash);
    // The new pointer's content must be durable before it replaces the old file, or a crash could
    // leave the published name on incomplete bytes.
    EXPECT_TRUE(holds(syncedBetween("beforePublishedPointerReplace", "afterMutableStateTemporaryDurable"),
                      temporaryIn(real)));
    // The replacement itself becomes durable with the sync of the store's root, the folder that
    // holds the pointer's name.
    EXPECT_TRUE(holds(syncedBetween("afterMutableStateTemporaryDurable", std::nullopt), exactly(real)));

    log.clear();
    // Removal passes no failpoint, so a mark of the test's own gives the search its starting
    // point.
    log.push_back("@start");
    Internals::removePendingTransaction(recording, record.transactionID);
    EXPECT_FALSE(isPresent(pendingEntry(record.transactionID)));
    // A deletion changes the folder and not the file, so the pending folder is what has to be
    // synced for the entry to stay gone.
    EXPECT_TRUE(holds(syncedBetween("start", std::nullopt), exactly(real / "transactions" / "pending")));
}

}  // namespace orvel::trusted_core::protected_view_store_transactions_tests
