/*
 * Drives a protected view store on a temporary directory and checks both what its calls return and
 * what they leave on disk. A publication runs from freezeRebaseAndPrepare, which writes a
 * transaction directory and a pending entry, to publishCAS, which swaps published-view.json, marks
 * the transaction COMMITTED and drops the entry. States between those steps are set up by building
 * views and transactions through Internals, by planting or deleting files, or by throwing from a
 * failpoint. Refusals are compared as rendered text through outcomeOf, which gives "ok" when the
 * call succeeds. Several row-driven tests wipe the store root before each row, so that the
 * leftovers of one row cannot decide the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "SyncRecordingBarrier.hpp"

// Publication in its two calls, their replays and refusals, and the
// transaction recovery every writer runs first: the pending index, the
// transaction directories without an entry, and the reclaim of aborted
// transactions.

namespace orvel::trusted_core::protected_view_store_publication_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::temporaryName;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;
using Events = std::vector<TrustedOverlayEvent>;

// The configuration, the generation inputs and the transaction locator all use this one ID. They
// have to agree, because transaction IDs are derived from it.
const std::string kCheckout = "checkout-1";
// Entries that a test adds to an input by hand name this ID as their parent, so it has to be
// derived from the same checkout as the helper's root.
const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
// The store's clock is pinned to this value, so no result depends on when the tests run.
constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;

// A root with one file; `label` makes the content and so the generation.
TrustedGenerationInput generationInput(const std::string& label) {
    return protected_view_store_test_support::oneFileGenerationInput(kCheckout, label);
}

// The event that creates the directory "extra" below the root.
TrustedOverlayEvent createExtraDirectory() {
    return protected_view_store_test_support::createExtraDirectoryEvent(kCheckout);
}

// Computes a transaction ID without asking the store. Only the checkout and the request ID enter,
// not the target or the expected view, so a repeated request meets its own earlier directory even
// when its other parameters have changed.
std::string transactionIDOf(const std::string& requestID) {
    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = kCheckout;
    locator.requestID = requestID;
    return locator.digest();
}

// Stands for "nothing is expected to be published" where a call takes an expected view or route
// hash.
std::optional<std::string> none() { return std::nullopt; }

// gtest builds a new fixture for each test, so each has a tree of its own. Stores opened within
// one test share that tree and see each other's files.
class ProtectedViewStorePublicationTest : public ::testing::Test {
protected:
    // The store sits one level below the tree, so a test can delete the whole root and let
    // configuration() create it again.
    fs::path root() const { return tree / "store"; }

    // Creates the root directory as a side effect, so it also serves after a test has removed the
    // root. Tests that need their own durability barrier set it on the returned value before they
    // build the store, since the store takes its configuration at construction.
    Store::Configuration configuration(const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::canonicalVector(),
                                       Store::FaultInjector injector = {}) const {
        makeDirectory(root());
        Store::Configuration value;
        value.root = root();
        value.checkoutID = kCheckout;
        value.limits = limits;
        value.now = [] { return kNow; };
        value.faultInjector = std::move(injector);
        return value;
    }
    // Builds a separate store object on the same root each time. Files from earlier stores stay,
    // while what a store object knows, such as whether a full sweep is due, starts anew.
    Store open(const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::canonicalVector(),
               Store::FaultInjector injector = {}) const {
        return Store(configuration(limits, std::move(injector)));
    }

    // Preparing a generation publishes nothing. The returned ID only becomes visible as the
    // current view through a later publication.
    static std::string generation(const Store& store, const std::string& label) {
        return store.prepareGeneration(generationInput(label)).generationID;
    }
    // Both calls of a publication, expecting what is published now.
    static TrustedViewReceipt publish(const Store& store, const std::string& requestID,
                                      const std::string& generationID) {
        // The second call passes on the old view hash that the first one recorded, so both calls
        // state the same expectation, including "none" for a first publication.
        const auto prepared = prepare(store, requestID, generationID);
        return store.publishCAS(prepared.transactionID, prepared.oldViewHash);
    }
    static TrustedPreparedPublication prepare(const Store& store, const std::string& requestID,
                                              const std::string& generationID) {
        // Both expected hashes come from one reading of the current view, and are either both
        // given or both absent. A view hash without its route hash would be refused with "overlay
        // route moved".
        const auto current = store.currentView();
        return store.freezeRebaseAndPrepare(requestID, current ? std::optional(current->viewHash) : std::nullopt,
                                            current ? std::optional(current->overlayRouteHash) : std::nullopt,
                                            generationID);
    }

    // The directory carries the plain transaction ID as its name and holds record.json, the
    // markers and, after a crash, temporaries.
    fs::path transaction(const std::string& transactionID) const { return root() / "transactions" / transactionID; }
    // A sound entry is a file of mode 0400 that has the transaction ID both as its name and as its
    // whole content.
    fs::path pendingEntry(const std::string& transactionID) const {
        return root() / "transactions" / "pending" / transactionID;
    }
    std::vector<std::string> pendingNames() const { return test_support::namesIn(root() / "transactions" / "pending"); }
    // A marker is a read-only file whose content repeats its own name. Writing one by hand leaves
    // the pending entry in place, which is the state after a stop between marking a transaction
    // and removing its entry.
    void writeMarker(const std::string& transactionID, const std::string& marker) const {
        test_support::writeFile(transaction(transactionID) / marker, marker, 0400);
    }
    // Name and content are separate arguments so that a test can also plant an entry whose two
    // halves disagree.
    void writePendingEntry(const std::string& name, const std::string& content) const {
        test_support::writeFile(pendingEntry(name), content, 0400);
    }
    // A prepared transaction of a view of `generationID` built by hand from
    // `oldViewHash`, left open: the pointer is not touched.
    TrustedTransactionRecord prepareByHand(const Store& store, const std::string& requestID,
                                           const std::string& generationID,
                                           const std::optional<std::string>& oldViewHash) const {
        // The empty event list makes an overlay without operations, so the view shows the
        // generation as it was prepared.
        const auto route = Internals::buildOverlayRoute(store, generationID, {});
        const auto view = Internals::persistView(store, generationID, route, oldViewHash);
        // This writes the record, the PREPARED marker and the pending entry. The request hash
        // covers the request ID alone, and the event hash stays empty because the transaction is a
        // publication and no mutation.
        return Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication, requestID,
                                                     hashOf(requestID), oldViewHash, view, route, std::nullopt);
    }
    // A view of `generationID` with no parent, published nowhere.
    static TrustedViewReceipt unrelatedView(const Store& store, const std::string& generationID) {
        // Without a parent the view cannot lead back to a view published before it, so putting it
        // behind the pointer breaks the chain of ancestors. The tests rely on its hash differing
        // from that of another parentless view of the same generation.
        const auto route = Internals::buildOverlayRoute(store, generationID, {});
        return Internals::persistView(store, generationID, route);
    }

    TempTree tree;
};

// --- Publication ------------------------------------------------------------------------------

TEST_F(ProtectedViewStorePublicationTest, TheFirstPublicationRelogsNothingAndWritesTheFirstPointer) {
    // Follows one publication through both calls and looks at the disk after each: first at the
    // record and the pending entry, then at the pointer, the commit marker and the emptied index.
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);

    EXPECT_EQ(prepared.transactionID, transactionIDOf("request-1"));
    EXPECT_EQ(prepared.requestID, "request-1");
    EXPECT_FALSE(prepared.oldViewHash.has_value());
    // With nothing published there are no events to carry over. The overlay therefore has 0
    // operations, and neither the route nor the view has a parent.
    EXPECT_EQ(prepared.newRoute.overlay.operationCount, 0);
    EXPECT_EQ(prepared.newRoute.overlay.baseGenerationID, g1);
    EXPECT_FALSE(prepared.newRoute.parentRouteHash.has_value());
    EXPECT_EQ(prepared.newView.generationID, g1);
    EXPECT_EQ(prepared.newView.overlayRouteHash, prepared.newRoute.routeHash);
    EXPECT_FALSE(prepared.newView.parentViewHash.has_value());
    // publishCAS receives just the transaction ID and the expected old hash, so the new view has
    // to be found through the stored record. Reading it back checks that the record agrees with
    // what the caller was given.
    const auto record = Internals::readTransaction(store, prepared.transactionID);
    EXPECT_EQ(record.kind, TrustedTransactionKind::publication);
    EXPECT_FALSE(record.oldViewHash.has_value());
    EXPECT_FALSE(record.eventHash.has_value());
    EXPECT_EQ(record.newViewHash, prepared.newView.viewHash);
    // Preparing never touches the pointer.
    EXPECT_FALSE(store.currentView().has_value());
    // The entry is how recovery finds the transaction if the process stops before publishCAS.
    EXPECT_EQ(pendingNames(), std::vector<std::string>{prepared.transactionID});

    EXPECT_EQ(store.publishCAS(prepared.transactionID, none()), prepared.newView);
    const auto pointer = Internals::readPublishedPointer(store);
    ASSERT_TRUE(pointer.has_value());
    // Sequences start at 1. The first pointer has no previous view, which matches the empty
    // expectation passed to publishCAS.
    EXPECT_EQ(pointer->sequence, 1);
    EXPECT_FALSE(pointer->previousViewHash.has_value());
    EXPECT_EQ(pointer->viewHash, prepared.newView.viewHash);
    // The marked directory stays after the commit, because a repeated request is answered from it.
    // Only the pending entry goes.
    EXPECT_TRUE(isPresent(transaction(prepared.transactionID) / "COMMITTED"));
    EXPECT_TRUE(pendingNames().empty());
}

// Publishes g2 over a view of g1 that carries one event. The new route has to change its base from
// g1 to g2 and still hold the event, and both the route and the view have to name their
// predecessors as parents.
TEST_F(ProtectedViewStorePublicationTest, ALaterPublicationCarriesThePublishedEventsOntoTheTarget) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    // The published view of g1 carries one event, written by hand.
    const auto route = Internals::buildOverlayRoute(store, g1, {createExtraDirectory()});
    const auto view = Internals::persistView(store, g1, route);
    // The second argument is the view hash published so far, and nullopt means that there is no
    // pointer yet. The pointer goes last, since the route has to exist before the view that names
    // it and the view before the pointer that names the view.
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);

    const auto prepared = store.freezeRebaseAndPrepare("request-2", view.viewHash, route.routeHash, g2);
    EXPECT_EQ(prepared.oldViewHash, std::optional(view.viewHash));
    EXPECT_EQ(prepared.newRoute.parentRouteHash, std::optional(route.routeHash));
    EXPECT_EQ(prepared.newRoute.overlay.baseGenerationID, g2);
    // Compares the whole event and not just a count, so a rebase that altered the event on its way
    // to the new base would be noticed.
    EXPECT_EQ(Internals::readAndVerifyOverlay(store, prepared.newRoute.overlay), Events{createExtraDirectory()});
    EXPECT_EQ(prepared.newView.parentViewHash, std::optional(view.viewHash));
    EXPECT_EQ(store.publishCAS(prepared.transactionID, view.viewHash), prepared.newView);
    const auto pointer = Internals::readPublishedPointer(store);
    // The pointer written by hand above had sequence 1, so this publication makes it 2 and records
    // the replaced view as the previous one.
    EXPECT_EQ(pointer->sequence, 2);
    EXPECT_EQ(pointer->previousViewHash, std::optional(view.viewHash));
}

// Both expectations are compared with the published state, the view first. With nothing published
// and both hashes given, for example, both disagree, and the outcome names the view. The route is
// reported when the view agrees, as in the row with the right view and another route.
TEST_F(ProtectedViewStorePublicationTest, ExpectationsThatDisagreeWithThePublishedViewAreRefused) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    struct Row {
        const char* name;
        bool published;
        // The expected hashes are functions of the published view because its hashes are not known
        // when the table is built. The loop supplies them once it has published.
        std::function<std::optional<std::string>(const TrustedViewReceipt&)> view;
        std::function<std::optional<std::string>(const TrustedViewReceipt&)> route;
        const char* outcome;
    };
    const auto absent = [](const TrustedViewReceipt&) { return std::optional<std::string>(); };
    const auto other = [](const TrustedViewReceipt&) { return std::optional(hashOf("other")); };
    const auto itsView = [](const TrustedViewReceipt& v) { return std::optional(v.viewHash); };
    const auto itsRoute = [](const TrustedViewReceipt& v) { return std::optional(v.overlayRouteHash); };
    const std::vector<Row> rows{
        {"nothing published, a view expected", false, other, absent, R"(conflict("published view moved"))"},
        {"nothing published, both expected", false, other, other, R"(conflict("published view moved"))"},
        {"nothing published, only a route expected", false, absent, other, R"(conflict("overlay route moved"))"},
        {"published, nothing expected", true, absent, absent, R"(conflict("published view moved"))"},
        {"published, only the route expected", true, absent, itsRoute, R"(conflict("published view moved"))"},
        {"published, another view expected", true, other, itsRoute, R"(conflict("published view moved"))"},
        {"published, the view without its route", true, itsView, absent, R"(conflict("overlay route moved"))"},
        {"published, the view with another route", true, itsView, other, R"(conflict("overlay route moved"))"},
    };
    TrustedViewReceipt published;
    // Each call gets a request ID of its own, so no row can be answered as the repetition of an
    // earlier one.
    int request = 0;
    // The rows that need an empty store run in the first pass. The second pass publishes once, and
    // then the remaining rows run against that view.
    for (const bool withPointer : {false, true}) {
        if (withPointer) published = publish(store, "first-publication", g1);
        for (const Row& row : rows) {
            if (row.published != withPointer) continue;
            SCOPED_TRACE(row.name);
            const auto call = [&] {
                store.freezeRebaseAndPrepare("request-" + std::to_string(++request), row.view(published),
                                             row.route(published), g1);
            };
            EXPECT_EQ(outcomeOf(call), row.outcome);
        }
    }
    // Nothing was prepared by a refused call.
    EXPECT_TRUE(pendingNames().empty());
}

// The rows cover the shape of the request ID, the shape of the target ID and, last, a well-formed
// target that does not exist.
TEST_F(ProtectedViewStorePublicationTest, MalformedRequestsAndTargetsAreRefusedBeforeAnythingIsWritten) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    struct Row {
        const char* name;
        std::string requestID;
        std::string target;
        std::string outcome;
    };
    std::string upper = g1;
    // Just the first character changes and the length stays right, so this row is about letter
    // case alone.
    upper[0] = 'A';
    // A target with a proper hash that names no generation passes the shape check and fails when
    // it is looked for on disk. It therefore comes out as ENOENT and not as invalidInput.
    const std::vector<Row> rows{
        {"empty request id", "", g1, R"(invalidInput("request id"))"},
        {"request id with surrounding space", " request", g1, R"(invalidInput("request id"))"},
        {"request id with a control character", "re\tquest", g1, R"(invalidInput("request id"))"},
        {"request id of 513 characters", std::string(513, 'r'), g1, R"(invalidInput("request id"))"},
        {"target in upper case", "request", upper, R"(invalidInput("target generation id"))"},
        {"target too short", "request", g1.substr(1), R"(invalidInput("target generation id"))"},
        {"target names no generation", "request", hashOf("absent"), "ENOENT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare(row.requestID, none(), none(), row.target); }),
                  row.outcome);
    }
    // The longest request ID accepted has 512 characters, one fewer than the refused row of 513.
    // That it succeeds here also shows that the refused calls left nothing in the way of a
    // preparation.
    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare(std::string(512, 'r'), none(), none(), g1); }), "ok");
}

// The published event creates "extra", and the target generation has an entry of that name
// already. Carrying the event over has to end in a conflict instead of merging the two
// directories.
TEST_F(ProtectedViewStorePublicationTest, EventsThatNoLongerApplyToTheTargetAreARebaseConflict) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    // A target that already holds the directory the published event creates.
    TrustedGenerationInput input = generationInput("target");
    // Uses the same logical ID, parent and name as the event, so the create finds its place taken.
    input.entries.push_back(Entry::directory(idOf("extra"), kRootID, "extra", meta(7)));
    const std::string target = store.prepareGeneration(input).generationID;
    const auto route = Internals::buildOverlayRoute(store, g1, {createExtraDirectory()});
    const auto view = Internals::persistView(store, g1, route);
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);

    // Catches the error itself instead of using outcomeOf, so that the case and the list of
    // rendered reasons can be checked separately.
    try {
        store.freezeRebaseAndPrepare("request-2", view.viewHash, route.routeHash, target);
        FAIL() << "prepared";
    } catch (const TrustedViewStoreError& error) {
        EXPECT_EQ(error.errorCase(), TrustedViewStoreError::Case::rebaseConflict);
        EXPECT_EQ(error.renderedErrors(), std::vector<std::string>{R"(conflict("create target exists"))"});
    }
    // The events are tried on the target before anything is written for the transaction. A
    // conflict therefore leaves neither a pending entry nor a directory for recovery to settle.
    EXPECT_TRUE(pendingNames().empty());
    EXPECT_FALSE(isPresent(transaction(transactionIDOf("request-2"))));
}

// The published view modifies "notes.txt"; on a target whose file has
// another inode the modification no longer applies.
TEST_F(ProtectedViewStorePublicationTest, AModifyThatNoLongerAppliesIsRenderedInTheRebaseConflict) {
    // Builds a modifying event by hand, shows that it is sound on g1 and gets the view published
    // through recovery. The same event is then carried to a target where the file differs.
    const Store store = open();
    const std::string g1 = generation(store, "first");
    TrustedGenerationInput input = generationInput("target");
    // Replaces the one file of the helper's input. ID, parent and name stay the same while content
    // and metadata change, so the event still finds its file but not the state it was made for.
    input.entries[1] = Entry::file(idOf("notes"), kRootID, "notes.txt", bytesOf("target"), meta(9, 0644));
    const std::string target = store.prepareGeneration(input).generationID;

    // The new bytes have to be stored first, because the event carries only their digest, length
    // and reference.
    const auto reference = store.governedContentAuthorityHandle()->storeBytes(bytesOf("changed"));
    // The version of a file is computed over the version of its parent, so the root's version has
    // to be derived before the file's.
    const auto rootVersion = TrustedAuthorityIdentity::itemVersion(kRootID, std::nullopt, std::nullopt, "", "",
                                                                   TrustedNodeKind::directory, std::nullopt, meta(2));
    internal::OverlayEventIdentity identity;
    identity.sequence = 1;
    identity.requestID = "modify-1";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::modifyFile;
    identity.operation.logicalID = idOf("notes");
    identity.operation.contentDigest = reference.contentDigest;
    identity.operation.contentReference = reference;
    identity.operation.size = reference.logicalLength;
    identity.operation.metadata = meta(3, 0644);
    // Describes the file after the change, so it has to use the same digest and the same meta(3,
    // 0644) as the operation fields above. If one of them is edited, the other has to follow.
    identity.operation.resultingItemVersion =
        TrustedAuthorityIdentity::itemVersion(idOf("notes"), kRootID, rootVersion, "notes.txt", "notes.txt",
                                              TrustedNodeKind::file, reference.contentDigest, meta(3, 0644));
    // sealed() makes the event from the identity, so all its fields have to be set before this
    // line.
    const Events events{identity.sealed()};
    // Sound on the published generation, where the view is published by hand.
    ASSERT_EQ(outcomeOf([&] { Internals::materialize(store, g1, events, true); }), "ok");
    const auto route = Internals::buildOverlayRoute(store, g1, events);
    const auto view = Internals::persistView(store, g1, route);
    // Preparing the transaction and then moving the pointer by hand gives the state after a stop
    // between the swap and the commit marker.
    const auto record = Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication, "by-hand",
                                                              hashOf("by-hand"), std::nullopt, view, route,
                                                              std::nullopt);
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);
    // The pointer is on the new view, so recovery finishes the transaction as committed. The
    // result reads 1 inspected, 1 committed and 0 aborted, followed by the current view.
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{1, 1, 0, view.viewHash}));
    EXPECT_TRUE(isPresent(transaction(record.transactionID) / "COMMITTED"));

    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("request-2", view.viewHash, route.routeHash, target); }),
              R"(rebaseConflict([conflict("modify target changed")]))");
    // A refused preparation leaves the published view as it was.
    EXPECT_EQ(store.currentView(), view);
}

// The element of a rebase conflict is the refusal's rendering: a reason in
// double quotes, a case without payload by its name.
TEST_F(ProtectedViewStorePublicationTest, ARebaseConflictCarriesTheRenderingOfTheRefusal) {
    // The first two rows share their reason and differ in the case alone, so a rendering that
    // dropped the case name would fail here.
    const std::vector<std::pair<TrustedViewStoreError, std::string>> rows{
        {TrustedViewStoreError::corruptStore("modify target changed"), R"(corruptStore("modify target changed"))"},
        {TrustedViewStoreError::conflict("modify target changed"), R"(conflict("modify target changed"))"},
        {TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound), "nodeNotFound"},
    };
    for (const auto& [error, rendering] : rows) {
        EXPECT_EQ(TrustedViewStoreError::rebaseConflict({error.rendered()}).renderedErrors(),
                  std::vector<std::string>{rendering});
    }
    // Elements enter the list as finished text. They keep their own quotes, unescaped, and get
    // none around them.
    EXPECT_EQ(TrustedViewStoreError::rebaseConflict({R"(corruptStore("modify target changed"))"}).rendered(),
              R"(rebaseConflict([corruptStore("modify target changed")]))");
}

// Both calls use one request ID and so one transaction directory. The second can write its record
// only after the first transaction has been aborted and its directory reclaimed.
TEST_F(ProtectedViewStorePublicationTest, ASecondPreparationBeforePublicationAbortsReclaimsAndPreparesAfresh) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto first = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    const auto second = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);

    EXPECT_EQ(second.transactionID, first.transactionID);
    // The new overlay ID shows that the request was prepared again and not answered from the
    // transaction that was still open.
    EXPECT_NE(second.newRoute.overlay.overlayID, first.newRoute.overlay.overlayID);
    // The directory holds the fresh preparation only.
    EXPECT_EQ(test_support::namesIn(transaction(second.transactionID)),
              (std::vector<std::string>{"PREPARED", "record.json"}));
    // The record has to name the view of the second preparation. With a stale record publishCAS
    // would publish a view that the caller was not given last.
    EXPECT_EQ(Internals::readTransaction(store, second.transactionID).newViewHash, second.newView.viewHash);
    EXPECT_EQ(store.publishCAS(second.transactionID, none()), second.newView);
}

// Once a request has been committed, its preparation can be fetched again with the same
// parameters, while any other target or expectation under the same request ID is refused.
TEST_F(ProtectedViewStorePublicationTest, ACommittedRequestReplaysItsPreparationAndRefusesOtherParameters) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    store.publishCAS(prepared.transactionID, none());

    // A view is published now, yet the request, which expected none, replays.
    EXPECT_EQ(store.freezeRebaseAndPrepare("request-1", none(), none(), g1), prepared);
    struct Row {
        const char* name;
        std::optional<std::string> view;
        std::optional<std::string> route;
        std::string target;
    };
    // Each row changes exactly one of the three parameters, which shows that target, expected view
    // and expected route are each bound to the request.
    const std::vector<Row> rows{
        {"another target", none(), none(), g2},
        {"an expected view", prepared.newView.viewHash, none(), g1},
        {"an expected route", none(), prepared.newRoute.routeHash, g1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A view is published by now, so the row that expects none would end in "published view
        // moved" if expectations were compared first. The mismatch shows that the committed
        // request is looked up before that.
        EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("request-1", row.view, row.route, row.target); }),
                  "requestReplayMismatch");
    }
}

// Repeating publishCAS is harmless for a caller that never saw the first answer. It returns the
// view of that transaction, which need not be the current one.
TEST_F(ProtectedViewStorePublicationTest, PublishingTwiceReturnsTheViewAgainWhileItIsAnAncestor) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    const auto published = store.publishCAS(prepared.transactionID, none());
    EXPECT_EQ(store.publishCAS(prepared.transactionID, none()), published);
    // The sequence is still 1, so the repeated call wrote no second pointer.
    EXPECT_EQ(Internals::readPublishedPointer(store)->sequence, 1);

    const auto later = publish(store, "request-2", g2);
    // The view of request-2 has the first view as its parent, so the committed view is still
    // reachable from the pointer. The call returns it again without moving the pointer back.
    EXPECT_EQ(store.publishCAS(prepared.transactionID, none()), published);
    EXPECT_EQ(store.currentView(), later);
}

// Sets up one transaction for each state that publishCAS has to tell apart, all of them over the
// same published view, and then checks that each refusal names its own reason.
TEST_F(ProtectedViewStorePublicationTest, PublishingRefusesWhatIsNoPreparedPublication) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto published = publish(store, "published", g1);
    const auto route = Internals::buildOverlayRoute(store, g1, {});
    const auto view = Internals::persistView(store, g1, route, published.viewHash);
    // Everything but the kind and the event hash is as in a publication, so the refusal of this
    // one is about its kind.
    const auto mutation = Internals::persistPreparedTransaction(store, TrustedTransactionKind::mutation, "mutation",
                                                                hashOf("mutation"), published.viewHash, view, route,
                                                                hashOf("event"));
    const auto aborted = prepareByHand(store, "aborted", g1, published.viewHash);
    writeMarker(aborted.transactionID, "ABORTED");
    // ABORTED and RECLAIMING together are a real step of a reclaim, which writes the second marker
    // before it removes the first. Such a transaction still has to be reported as aborted.
    const auto reclaiming = prepareByHand(store, "reclaiming", g1, published.viewHash);
    writeMarker(reclaiming.transactionID, "ABORTED");
    writeMarker(reclaiming.transactionID, "RECLAIMING");
    const auto waiting = prepareByHand(store, "open", g1, published.viewHash);
    // A record without PREPARED is the state between the two writes of a preparation. The record
    // is copied from the open transaction because its directory has to hold one.
    const std::string unprepared = transactionIDOf("unprepared");
    makeDirectory(transaction(unprepared));
    test_support::writeFile(transaction(unprepared) / "record.json",
                            test_support::readFile(transaction(waiting.transactionID) / "record.json"), 0400);
    std::string upper = waiting.transactionID;
    upper[0] = 'A';

    struct Row {
        const char* name;
        std::string transactionID;
        std::optional<std::string> expected;
        std::string outcome;
    };
    // The last two rows use the open transaction, which is otherwise ready to be published, so the
    // expected hash alone decides them.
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
    EXPECT_EQ(store.currentView(), published);
    // The refusals left the open transaction as it was. With the right expectation it still
    // publishes.
    EXPECT_EQ(store.publishCAS(waiting.transactionID, published.viewHash).viewHash, waiting.newViewHash);
}

// Shows the compare part of the swap: a prepared transaction may only replace the view it was
// prepared over.
TEST_F(ProtectedViewStorePublicationTest, PublishingAfterThePointerMovedIsRefused) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    // Another writer published meanwhile, outside this preparation.
    const auto other = unrelatedView(store, g1);
    Internals::replacePublishedPointer(store, std::nullopt, other.viewHash);
    // The caller and the record agree on expecting no view, so this is no "publication expectation
    // mismatch". The refusal comes from comparing that expectation with the pointer as it stands
    // now.
    EXPECT_EQ(outcomeOf([&] { store.publishCAS(prepared.transactionID, none()); }),
              R"(conflict("published view moved"))");
    EXPECT_EQ(store.currentView(), other);
}

// A committed transaction promises that its view is the current one or an ancestor of it. When the
// pointer no longer leads back to that view, the repeated call reports damage instead of returning
// the old receipt.
TEST_F(ProtectedViewStorePublicationTest, AReplayedCommitWhoseViewIsNoLongerBehindThePointerIsCorrupt) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    const auto published = store.publishCAS(prepared.transactionID, none());
    const auto other = unrelatedView(store, g1);

    // The replacing view has no parent, so following parents from the pointer ends without meeting
    // the committed view.
    Internals::replacePublishedPointer(store, published.viewHash, other.viewHash);
    EXPECT_EQ(outcomeOf([&] { store.publishCAS(prepared.transactionID, none()); }),
              R"(corruptStore("committed pointer moved backward"))");
    // A pointer that is gone counts the same as one that went elsewhere, because a commit cannot
    // have happened without a pointer.
    fs::remove(root() / "published-view.json");
    EXPECT_EQ(outcomeOf([&] { store.publishCAS(prepared.transactionID, none()); }),
              R"(corruptStore("committed pointer moved backward"))");
}

// While a genesis import is open, publication and recovery refuse before
// they read or write anything.
TEST_F(ProtectedViewStorePublicationTest, AnOpenGenesisImportRefusesPublicationAndRecovery) {
    const Store store = open();
    protected_view_store_genesis_import_test_support::claimImport(store);
    // Taken after the import was claimed, so the comparison at the end covers just the three
    // refused calls.
    const auto before = protected_view_store_test_support::snapshot(root());
    const std::string pending = R"(conflict("genesis import is pending"))";
    // The refusal comes before any argument is looked at.
    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("", none(), none(), "target"); }), pending);
    EXPECT_EQ(outcomeOf([&] { store.publishCAS("transaction", none()); }), pending);
    EXPECT_EQ(outcomeOf([&] { store.recover(); }), pending);
    EXPECT_EQ(protected_view_store_test_support::snapshot(root()), before);
}

// The swap, the commit marker, the removed pending entry and every removal of
// a reclaim and of an unprepared cleanup are made durable through the
// barrier the store was built with.
TEST_F(ProtectedViewStorePublicationTest, PublicationAndReclaimSyncThroughTheStoresBarrier) {
    // The recorder notes which paths were synced, and each part of the test clears it first so
    // that syncs of earlier steps cannot satisfy its checks.
    const testing::SyncRecordingBarrier recorder;
    Store::Configuration recording = configuration();
    recording.durabilityBarrier = recorder.barrier();
    const Store store(recording);
    const std::string g1 = generation(store, "first");
    const fs::path pending = root() / "transactions" / "pending";

    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    // Drops the syncs of preparing the generation and the transaction. What follows is due to
    // publishCAS alone.
    recorder.clear();
    store.publishCAS(prepared.transactionID, none());
    // Syncing a file does not make its name in the directory durable, so the pointer and the
    // marker are listed together with the directories that hold them. For the removed pending
    // entry there is only the directory left to sync.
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
    // The injector throws nothing here and serves as a probe. It asks at a given point whether a
    // sync has already happened, which a check after the call could not tell, since that sees only
    // that it happened at some time.
    Store::Configuration reclaiming = configuration(TrustedViewStoreLimits::canonicalVector(), [&](Failpoint point) {
        if (point == Failpoint::afterReclaimingMarkerDurable && recorder.synced(reclaimed / "RECLAIMING")) {
            synced.push_back("marker");
        }
        if (point == Failpoint::afterReclaimRecordRemoved && recorder.synced(reclaimed)) synced.push_back("directory");
    });
    reclaiming.durabilityBarrier = recorder.barrier();
    const Store reclaimer(reclaiming);
    // Leaves out the syncs of preparing the transaction by hand and of opening the second store.
    recorder.clear();
    Internals::reclaimAbortedTransaction(reclaimer, aborted.transactionID);
    // The marker has to be durable before the first file goes. If files could vanish ahead of it,
    // a stop might leave an aborted directory without its record, and a reclaim refuses to start
    // from that.
    EXPECT_EQ(synced, (std::vector<std::string>{"marker", "directory"}));
    EXPECT_TRUE(recorder.synced(pending));
    EXPECT_TRUE(recorder.synced(root() / "transactions"));

    // An unprepared cleanup syncs the directory after each temporary and
    // "transactions" once the directory is gone.
    const std::string unprepared = hashOf("unprepared");
    // Set from inside the call, because by the time the cleanup returns the directory no longer
    // exists.
    bool directorySynced = false;
    Store::Configuration cleaning = configuration(TrustedViewStoreLimits::canonicalVector(), [&](Failpoint point) {
        if (point == Failpoint::afterUnpreparedRecordRemoved) directorySynced = recorder.synced(transaction(unprepared));
    });
    cleaning.durabilityBarrier = recorder.barrier();
    const Store cleaner(cleaning);
    // Planted after opening, whose sweep would remove the temporary.
    makeDirectory(transaction(unprepared));
    // The directory holds a temporary and no record.json. The sync seen at the failpoint therefore
    // belongs to the removal of the temporary.
    test_support::writeFile(transaction(unprepared) / temporaryName(3), "partial", 0600);
    recorder.clear();
    Internals::cleanupUnpreparedTransaction(cleaner, unprepared);
    EXPECT_TRUE(directorySynced);
    EXPECT_TRUE(recorder.synced(root() / "transactions"));
}

// --- Replays of a preparation ----------------------------------------------------------------

TEST_F(ProtectedViewStorePublicationTest, AReplayMeetsLeftoversOfAnUnpreparedRequest) {
    // Calls the lookup for an earlier preparation directly, without the recovery that a public
    // call would run first, so that it meets the leftovers itself.
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string id = transactionIDOf("request-1");

    // An empty directory is removed and the request prepared afresh.
    makeDirectory(transaction(id));
    // nullopt means that there is nothing to replay and the caller has to prepare. The request
    // hash is arbitrary, as an empty directory has no record to compare it with.
    EXPECT_EQ(Internals::replayedPreparedPublication(store, "request-1", hashOf("any")), std::nullopt);
    EXPECT_FALSE(isPresent(transaction(id)));

    // A record without its marker is refused.
    makeDirectory(transaction(id));
    // No pending entry goes with this record, although a preparation has its entry in place by the
    // time the record is durable. The directory is refused and not cleaned up as an ordinary
    // unfinished preparation.
    test_support::writeFile(transaction(id) / "record.json", "{}", 0400);
    EXPECT_EQ(outcomeOf([&] { Internals::replayedPreparedPublication(store, "request-1", hashOf("any")); }),
              R"(corruptStore("unindexed partial transaction"))");

    // A mutation under the request's transaction is another request.
    fs::remove_all(transaction(id));
    const auto route = Internals::buildOverlayRoute(store, g1, {});
    const auto view = Internals::persistView(store, g1, route);
    // The transaction ID does not depend on the kind, so a mutation with this request ID occupies
    // the directory that the publication would use.
    Internals::persistPreparedTransaction(store, TrustedTransactionKind::mutation, "request-1", hashOf("request"),
                                          std::nullopt, view, route, hashOf("event"));
    // Request ID and request hash both match the stored record, so the kind alone causes the
    // mismatch.
    EXPECT_EQ(outcomeOf([&] { Internals::replayedPreparedPublication(store, "request-1", hashOf("request")); }),
              "requestReplayMismatch");
}

// --- Recovery of the pending index -------------------------------------------------------------

TEST_F(ProtectedViewStorePublicationTest, RecoveryDecidesAnOpenTransactionFromThePointerAlone) {
    // The rule behind the rows: a pointer on the new view means commit, a pointer still on the old
    // view means abort, and anything else is refused as ambiguous. For a first publication "no
    // pointer" counts as the old view, so an empty store leads to an abort there, while it is
    // ambiguous for a transaction that names an old view.
    struct Row {
        const char* name;
        bool publishBase;    // a first view is published before the preparation
        bool prepareOnBase;  // the transaction's old view is that first view
        // What happens to the pointer after the preparation: it stays, moves to the transaction's
        // view, moves to an unrelated view, or its file is deleted.
        enum { untouched, swapped, third, removed } pointer;
        std::string outcome;
        // The current view hash is left empty in the table, since it is known only at run time,
        // and is filled in before the comparison.
        TrustedRecoveryResult counts;
        const char* marker;
    };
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
        // A base may be published without being named here. The transaction then claims to be a
        // first publication although a view exists.
        const auto record =
            prepareByHand(store, "request-" + std::to_string(++index), g1, row.prepareOnBase ? base : std::nullopt);
        if (row.pointer == Row::swapped) Internals::replacePublishedPointer(store, base, record.newViewHash);
        if (row.pointer == Row::third) {
            Internals::replacePublishedPointer(store, base, unrelatedView(store, g1).viewHash);
        }
        if (row.pointer == Row::removed) fs::remove(root() / "published-view.json");
        // Read before recovery runs. Recovery settles transactions but must not move the pointer,
        // so its result has to name this same view.
        const auto expectedView = store.currentView();

        TrustedRecoveryResult result;
        EXPECT_EQ(outcomeOf([&] { result = store.recover(); }), row.outcome);
        if (row.outcome != "ok") {
            // A transaction that cannot be decided keeps its entry, so a later recovery meets it
            // again and does not pass over it.
            EXPECT_EQ(pendingNames(), std::vector<std::string>{record.transactionID});
            continue;
        }
        TrustedRecoveryResult counts = row.counts;
        counts.currentViewHash = expectedView ? std::optional(expectedView->viewHash) : std::nullopt;
        EXPECT_EQ(result, counts);
        EXPECT_TRUE(isPresent(transaction(record.transactionID) / row.marker));
        EXPECT_TRUE(pendingNames().empty());
        // The second run finds nothing to do, which shows that the first one settled the
        // transaction completely.
        EXPECT_EQ(store.recover(), (TrustedRecoveryResult{0, 0, 0, counts.currentViewHash}));
    }
}

// Plants four pending entries, none of which belongs to a transaction that still needs a decision,
// and lets one recovery settle them all.
TEST_F(ProtectedViewStorePublicationTest, RecoveryHandlesEntriesWithoutAnOpenTransaction) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto published = publish(store, "base", g1);

    // An entry whose directory is gone: removed, inspected and aborted.
    const std::string missing = hashOf("missing");
    writePendingEntry(missing, missing);
    // A committed transaction whose entry stayed: removed, not counted.
    const auto committed = prepareByHand(store, "committed", g1, published.viewHash);
    writeMarker(committed.transactionID, "COMMITTED");
    // An aborted one: the same.
    const auto aborted = prepareByHand(store, "aborted", g1, published.viewHash);
    writeMarker(aborted.transactionID, "ABORTED");
    // An unprepared one with its record: cleaned, inspected and aborted.
    const auto unprepared = prepareByHand(store, "unprepared", g1, published.viewHash);
    // Taking away the marker turns a complete preparation into one that stopped after its record
    // was written.
    fs::remove(transaction(unprepared.transactionID) / "PREPARED");

    // The entry without a directory and the unprepared transaction count as inspected and aborted,
    // one each, which gives 2, 0, 2. The two that already carry an outcome marker lose their
    // entries but are not counted.
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{2, 0, 2, published.viewHash}));
    EXPECT_TRUE(pendingNames().empty());
    // Decided transactions keep their directories in a recovery, while the unprepared one is
    // removed entirely.
    EXPECT_TRUE(isPresent(transaction(committed.transactionID) / "COMMITTED"));
    EXPECT_TRUE(isPresent(transaction(aborted.transactionID) / "ABORTED"));
    EXPECT_FALSE(isPresent(transaction(unprepared.transactionID)));
}

// Damage in the index or in the markers has to stop recovery with a specific reason, because
// guessing an outcome could commit or abort the wrong transaction.
TEST_F(ProtectedViewStorePublicationTest, RecoveryStopsAtADamagedPendingIndex) {
    struct Row {
        const char* name;
        // The damage is a callback because the record it may need exists only after the row's
        // store has been set up.
        std::function<void(const Store&, const TrustedTransactionRecord&)> damage;
        std::string outcome;
    };
    const std::vector<Row> rows{
        {"entry holding another id",
         [this](const Store&, const TrustedTransactionRecord&) { writePendingEntry(hashOf("a"), hashOf("b")); },
         R"(corruptStore("pending transaction binding"))"},
        {"entry not named by a hash",
         [this](const Store&, const TrustedTransactionRecord&) { writePendingEntry("entry", "entry"); },
         R"(invalidInput("pending transaction id"))"},
        {"entry of mode 0600",
         [this](const Store&, const TrustedTransactionRecord&) {
             // Name and content are both right, so the writable mode alone is enough for a
             // refusal.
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
             // The file is named COMMITTED but says ABORTED. A marker counts only if its content
             // agrees with its name.
             test_support::writeFile(transaction(record.transactionID) / "COMMITTED", "ABORTED", 0400);
         },
         R"(corruptStore("invalid transaction marker"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root());
        const Store store = open();
        const std::string g1 = generation(store, "first");
        // A sound open transaction, which recovery would abort without complaint if the row did
        // not add its damage.
        const auto record = prepareByHand(store, "request", g1, std::nullopt);
        row.damage(store, record);
        EXPECT_EQ(outcomeOf([&] { store.recover(); }), row.outcome);
    }
}

// Under the canonical limits 64 pending entries are settled in one recovery and 65 are refused.
TEST_F(ProtectedViewStorePublicationTest, RecoveryTakesAtMostTheBoundOfPendingEntries) {
    for (const int count : {64, 65}) {
        SCOPED_TRACE(count);
        fs::remove_all(root());
        const Store store = open();
        // The entries have no directories, so each is settled by its removal and counts as
        // inspected and aborted. That makes 64, 0, 64 for the first count.
        for (int n = 0; n < count; ++n) {
            const std::string id = hashOf("missing-" + std::to_string(n));
            writePendingEntry(id, id);
        }
        if (count == 64) {
            EXPECT_EQ(store.recover(), (TrustedRecoveryResult{64, 0, 64, {}}));
        } else {
            EXPECT_EQ(outcomeOf([&] { store.recover(); }), R"(limitExceeded("pending transactions"))");
            // All 65 entries are still there, so the bound is checked before the first one is
            // handled.
            EXPECT_EQ(pendingNames().size(), 65u);
        }
    }
}

// --- Orphan transaction directories --------------------------------------------------------------

TEST_F(ProtectedViewStorePublicationTest, AnOrphanPreparedTransactionIsDecidedFromThePointer) {
    // Uses the same commit and abort rule as for indexed transactions, applied to complete
    // directories whose pending entry is gone. The ambiguous cases have a message of their own
    // that says "unindexed".
    struct Row {
        const char* name;
        bool publishBase;
        bool prepareOnBase;
        enum { untouched, swapped, third } pointer;
        std::string outcome;
        const char* marker;
    };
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
        // Without a base the old view is a hash that names no stored view, which gives the row of
        // a record that expects a view in an empty store.
        const std::optional<std::string> old = row.prepareOnBase ? (base ? base : hashOf("old")) : std::nullopt;
        TrustedTransactionRecord record;
        if (old && !base) {
            // A record naming an old view while nothing is published.
            const auto route = Internals::buildOverlayRoute(store, g1, {});
            const auto view = Internals::persistView(store, g1, route);
            // prepareByHand would also make the old view the parent of the new one. Here the
            // record alone names it, and the view is stored without a parent.
            record = Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication, "orphan",
                                                           hashOf("orphan"), old, view, route, std::nullopt);
        } else {
            record = prepareByHand(store, "orphan", g1, old);
        }
        // Removing just the entry makes the transaction an orphan. Its record and PREPARED marker
        // stay, so it can still be decided.
        Internals::removePendingTransaction(store, record.transactionID);
        if (row.pointer == Row::swapped) Internals::replacePublishedPointer(store, base, record.newViewHash);
        if (row.pointer == Row::third) {
            Internals::replacePublishedPointer(store, base, unrelatedView(store, g1).viewHash);
        }
        EXPECT_EQ(outcomeOf([&] { Internals::reconcileOrphanTransactionDirectories(store); }), row.outcome);
        if (row.outcome == "ok") {
            EXPECT_TRUE(isPresent(transaction(record.transactionID) / row.marker));
            // An orphan counts as nothing pending.
            EXPECT_EQ(store.recover().inspected, 0);
        }
    }
}

// The walk refuses what it does not recognize instead of deleting it, both among the transaction
// directories and inside an unprepared one.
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
             std::string upper = hashOf("x");
             upper[0] = 'A';
             makeDirectory(root() / "transactions" / upper);
         },
         R"(corruptStore("transaction directory inventory"))"},
        {"both outcome markers",
         [this] {
             const std::string id = hashOf("both");
             makeDirectory(transaction(id));
             // PREPARED is there, so the directory passes as prepared and the refusal comes from
             // the two outcomes that contradict each other.
             writeMarker(id, "PREPARED");
             writeMarker(id, "COMMITTED");
             writeMarker(id, "ABORTED");
         },
         R"(corruptStore("contradictory transaction markers"))"},
        {"an unknown entry in an unprepared directory",
         [this] {
             const std::string id = hashOf("foreign");
             makeDirectory(transaction(id));
             // Without PREPARED the directory may be cleaned up, but only if it holds nothing
             // except a record and temporaries. The name "other" is neither.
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
    limits.maximumRecoveryTransactions = 1;
    const Store store = open(limits);
    for (const char* label : {"one", "two"}) {
        // An empty directory has no outcome marker and so counts as undecided.
        makeDirectory(transaction(hashOf(label)));
    }
    // Two directories against a bound of 1 are refused as a whole, and the checks below find both
    // untouched.
    EXPECT_EQ(outcomeOf([&] { Internals::reconcileOrphanTransactionDirectories(store); }),
              R"(limitExceeded("orphan transactions"))");
    EXPECT_TRUE(isPresent(transaction(hashOf("one"))));
    EXPECT_TRUE(isPresent(transaction(hashOf("two"))));
    // With one directory left the count equals the bound, which is allowed. The walk then removes
    // the empty directory as an unprepared transaction.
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
        // The inner scope ends the first store before a second one is opened on the same root.
        const Store store = open(limits);
        const std::string g1 = generation(store, "first");
        g2 = generation(store, "second");
        const auto published = publish(store, "request-1", g1);
        // A transaction committed the regular way, whose files serve as the pattern for the
        // copies.
        const auto committed = transaction(transactionIDOf("request-1"));
        // Copies of the committed directory under other IDs: recovery only
        // looks at their markers.
        for (int n = 0; n < 670; ++n) {
            // The 670 copies are ten times the sum of the bound and the allowance: (2 + 65) * 10.
            const fs::path copy = transaction(hashOf("committed-" + std::to_string(n)));
            makeDirectory(copy);
            for (const char* name : {"record.json", "PREPARED", "COMMITTED"}) {
                test_support::writeFile(copy / name, test_support::readFile(committed / name), 0400);
            }
        }
        // An aborted one is decided too.
        const auto aborted = prepareByHand(store, "aborted", g1, published.viewHash);
        writeMarker(aborted.transactionID, "ABORTED");
        // Without its entry the aborted transaction is found by the walk over the directories and
        // not through the index.
        Internals::removePendingTransaction(store, aborted.transactionID);
    }
    const Store store = open(limits);
    // recover() sweeps the whole store, so it passes over all the planted directories. An error
    // here would mean that decided ones count against the bound.
    EXPECT_EQ(outcomeOf([&] { store.recover(); }), "ok");
    EXPECT_EQ(outcomeOf([&] { publish(store, "request-2", g2); }), "ok");
    EXPECT_EQ(store.currentView()->generationID, g2);
}

// --- When recovery sweeps the whole store ------------------------------------------------------

TEST_F(ProtectedViewStorePublicationTest, TheFullSweepRunsOnTheFirstWriteOnRecoverAndAfterAFailedCall) {
    // Not const, because the store is moved from at the end. A temporary in "views" shows
    // throughout whether a full sweep has run, since the pending index has no connection to it.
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
    // Even a call refused for its argument alone makes the sweep due again.
    EXPECT_TRUE(Internals::fullSweepDue(store));
    // The failing call did not sweep by itself. The temporary is still there for the next write.
    EXPECT_TRUE(isPresent(leftover));
    publish(store, "request-3", g3);
    EXPECT_FALSE(isPresent(leftover));
    EXPECT_FALSE(Internals::fullSweepDue(store));

    // A moved store keeps what its source knew.
    test_support::writeFile(leftover, "partial", 0600);
    EXPECT_EQ(outcomeOf([&] { store.publishCAS("malformed", none()); }), R"(invalidInput("transaction id"))");
    // The mark that a sweep is due has to travel with the move. If the new object started without
    // it, the temporary would stay until somebody called recover().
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
    // An assertion, because with a sweep still due the next write would also remove the orphan
    // directory and the test would show nothing.
    ASSERT_FALSE(Internals::fullSweepDue(store));

    const std::string orphan = hashOf("orphan");
    const std::string missing = hashOf("missing");
    // Plants the two opposite halves of a transaction, a directory without an entry and an entry
    // without a directory. It runs twice, since each round settles both.
    const auto plant = [&] {
        makeDirectory(transaction(orphan));
        writePendingEntry(missing, missing);
    };
    plant();
    publish(store, "request-2", g2);
    EXPECT_TRUE(pendingNames().empty());
    EXPECT_TRUE(isPresent(transaction(orphan)));
    // The orphan directory is removed here but not counted, as the counts cover pending entries
    // only and the index is empty already.
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{0, 0, 0, store.currentView()->viewHash}));
    EXPECT_FALSE(isPresent(transaction(orphan)));

    plant();
    // An empty request ID is refused only after the call has run its recovery, and the failure
    // makes a full sweep due for the next write.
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
    // Plants one temporary inside the index and one outside it, so that a full sweep can be told
    // from a mere cleaning of the index.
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
    // This one has nothing to do with the index, so its removal proves that the whole store was
    // swept.
    EXPECT_FALSE(isPresent(viewTemporary));
    EXPECT_EQ(store.currentView()->generationID, g2);
}

// An orphan directory left by a failed preparation is found by the next
// write, which sweeps after the failure.
TEST_F(ProtectedViewStorePublicationTest, AnOrphanLeftByAFailedCallIsSettledByTheNextWrite) {
    // The injector throws each time the point is reached, so this store cannot complete any
    // preparation. Recovery does not pass that point and still works on the same store.
    const Store store = open(TrustedViewStoreLimits::canonicalVector(), [](Failpoint point) {
        if (point == Failpoint::afterTransactionRecordDurable) throw TrustedViewStoreError::injectedFault(point);
    });
    const std::string g1 = generation(store, "first");
    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("request-1", none(), none(), g1); }),
              "injectedFault(afterTransactionRecordDurable)");
    const std::string id = transactionIDOf("request-1");
    // The record was durable when the fault struck, but PREPARED had not been written, so the
    // transaction counts as unprepared.
    EXPECT_TRUE(isPresent(transaction(id) / "record.json"));
    // Its pending entry stays too: the cleanup counts it.
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{1, 0, 1, {}}));
    EXPECT_FALSE(isPresent(transaction(id)));
}

// --- Reclaim and unprepared cleanup ----------------------------------------------------------------

TEST_F(ProtectedViewStorePublicationTest, AnInterruptedReclaimIsFinishedFromWhereItStopped) {
    // Stops a reclaim right after it has removed ABORTED and then lets a second store finish it.
    const Store store = open(TrustedViewStoreLimits::canonicalVector(), [](Failpoint point) {
        if (point == Failpoint::afterReclaimAbortedRemoved) throw TrustedViewStoreError::injectedFault(point);
    });
    const std::string g1 = generation(store, "first");
    const auto record = prepareByHand(store, "request", g1, std::nullopt);
    writeMarker(record.transactionID, "ABORTED");
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(store, record.transactionID); }),
              "injectedFault(afterReclaimAbortedRemoved)");
    // ABORTED is gone, and RECLAIMING now tells the next run that the remaining files may be
    // removed. Without it the directory would look like a transaction that is prepared and still
    // open.
    EXPECT_EQ(test_support::namesIn(transaction(record.transactionID)),
              (std::vector<std::string>{"PREPARED", "RECLAIMING", "record.json"}));
    // The pending entry has already been removed at this point, so recovery no longer finds the
    // transaction through the index.
    EXPECT_FALSE(isPresent(pendingEntry(record.transactionID)));

    // Opened without an injector, so the second attempt can run to its end.
    const Store again = open();
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(again, record.transactionID); }), "ok");
    EXPECT_FALSE(isPresent(transaction(record.transactionID)));
    // A reclaim of a directory already gone is complete at once.
    EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(again, record.transactionID); }), "ok");
}

// A reclaim starts only from record.json, PREPARED and ABORTED together and nothing else. Once
// RECLAIMING is present files may already be gone, down to the marker alone, but an entry that
// does not belong there is still refused.
TEST_F(ProtectedViewStorePublicationTest, AReclaimStartsAndContinuesOnlyFromItsExactInventory) {
    struct Row {
        const char* name;
        std::vector<std::string> remove;
        std::vector<std::string> add;
        std::string outcome;
    };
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
        fs::remove_all(root());
        const Store store = open();
        const std::string g1 = generation(store, "first");
        // Leaves record.json and PREPARED in the directory. Each row then removes and adds names
        // to reach its inventory.
        const auto record = prepareByHand(store, "request", g1, std::nullopt);
        for (const auto& name : row.remove) fs::remove(transaction(record.transactionID) / name);
        for (const auto& name : row.add) writeMarker(record.transactionID, name);
        EXPECT_EQ(outcomeOf([&] { Internals::reclaimAbortedTransaction(store, record.transactionID); }),
                  row.outcome);
        // The directory disappears exactly in the rows that succeed. A refused reclaim leaves it
        // in place.
        EXPECT_EQ(isPresent(transaction(record.transactionID)), row.outcome != "ok");
        if (row.outcome == "ok") {
            EXPECT_TRUE(pendingNames().empty());
        }
    }
}

// An unprepared transaction never reached the point where it could be published, so record,
// temporaries, directory and entry can all go.
TEST_F(ProtectedViewStorePublicationTest, AnUnpreparedTransactionIsRemovedWithItsTemporariesAndEntry) {
    const Store store = open();
    const std::string id = hashOf("unprepared");
    makeDirectory(transaction(id));
    writePendingEntry(id, id);
    // The content is no complete record, and the cleanup still succeeds. It therefore does not
    // depend on a readable one.
    test_support::writeFile(transaction(id) / "record.json", "{}", 0400);
    test_support::writeFile(transaction(id) / temporaryName(2), "partial", 0600);
    EXPECT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, id); }), "ok");
    EXPECT_FALSE(isPresent(transaction(id)));
    EXPECT_TRUE(pendingNames().empty());
    // Nothing left: the cleanup is complete without error.
    EXPECT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, id); }), "ok");

    makeDirectory(transaction(id));
    // An outcome marker in a directory without PREPARED contradicts the normal order of writes.
    // The cleanup refuses it, so a directory marked as committed is not deleted as an unfinished
    // one.
    writeMarker(id, "COMMITTED");
    EXPECT_EQ(outcomeOf([&] { Internals::cleanupUnpreparedTransaction(store, id); }),
              R"(corruptStore("unprepared transaction inventory"))");
}

// The name has to be a proper transaction ID, the file has to exist, and its content has to repeat
// the name.
TEST_F(ProtectedViewStorePublicationTest, APendingEntryIsVerifiedByNameAndContent) {
    const Store store = open();
    const std::string id = hashOf("entry");
    writePendingEntry(id, id);
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, id); }), "ok");
    writePendingEntry(hashOf("other"), id + "\n");
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, hashOf("other")); }),
              R"(corruptStore("pending transaction binding"))");
    // No file of this name exists either, yet the outcome is about the ID, so the shape of the
    // name is checked before the file is opened.
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, "entry"); }),
              R"(invalidInput("pending transaction id"))");
    // An absent entry is reported as a corrupt store and not as "not found", because the caller
    // asks only about entries that are supposed to be there.
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, hashOf("absent")); }),
              R"(corruptStore("invalid regular file"))");
}

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
