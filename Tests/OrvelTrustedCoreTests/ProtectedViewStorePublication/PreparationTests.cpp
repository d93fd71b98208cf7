// Preparing a publication: the first and later preparations, expectations,
// requests and targets refused before anything is written, published events
// that no longer apply to the target, a preparation made again before its
// publication, and the replay of a committed or partly written request.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStorePublication/ProtectedViewStorePublicationTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_publication_tests {

// Runs freezeRebaseAndPrepare through first, later, refused and repeated requests and checks what
// it returns and what it leaves on disk. A preparation compares the expected view and route with
// the published ones, carries the published events onto the target generation, and stores a route,
// a view and an indexed transaction; publishCAS then moves the pointer. Where a published view
// must carry events, the tests build the route and view by hand and set the pointer themselves.
// The transaction ID follows from the request ID, which is how a repeated request meets its
// earlier transaction.
TEST_F(ProtectedViewStorePublicationTest, TheFirstPublicationRelogsNothingAndWritesTheFirstPointer) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);

    EXPECT_EQ(prepared.transactionID, transactionIDOf("request-1"));
    EXPECT_EQ(prepared.requestID, "request-1");
    EXPECT_FALSE(prepared.oldViewHash.has_value());
    // With nothing published there are no events to carry over, yet an overlay is still created:
    // empty and based on the target.
    EXPECT_EQ(prepared.newRoute.overlay.operationCount, 0);
    EXPECT_EQ(prepared.newRoute.overlay.baseGenerationID, g1);
    EXPECT_FALSE(prepared.newRoute.parentRouteHash.has_value());
    EXPECT_EQ(prepared.newView.generationID, g1);
    // The view names its route by hash, so the pair returned must belong together.
    EXPECT_EQ(prepared.newView.overlayRouteHash, prepared.newRoute.routeHash);
    EXPECT_FALSE(prepared.newView.parentViewHash.has_value());
    // Read back from disk, because recovery and publishCAS work from the record and not from the
    // value returned to the caller. A publication has no event hash; a mutation's record carries
    // one.
    const auto record = Internals::readTransaction(store, prepared.transactionID);
    EXPECT_EQ(record.kind, TrustedTransactionKind::publication);
    EXPECT_FALSE(record.oldViewHash.has_value());
    EXPECT_FALSE(record.eventHash.has_value());
    EXPECT_EQ(record.newViewHash, prepared.newView.viewHash);
    // Preparing never touches the pointer.
    EXPECT_FALSE(store.currentView().has_value());
    // The entry is what leads a later recovery to this transaction while it is open.
    EXPECT_EQ(pendingNames(), std::vector<std::string>{prepared.transactionID});

    // The second argument is the view the caller believes is published; none stands for a store
    // without a pointer.
    EXPECT_EQ(store.publishCAS(prepared.transactionID, none()), prepared.newView);
    const auto pointer = Internals::readPublishedPointer(store);
    ASSERT_TRUE(pointer.has_value());
    // The sequence starts at 1, and the first pointer has no predecessor.
    EXPECT_EQ(pointer->sequence, 1);
    EXPECT_FALSE(pointer->previousViewHash.has_value());
    EXPECT_EQ(pointer->viewHash, prepared.newView.viewHash);
    EXPECT_TRUE(isPresent(transaction(prepared.transactionID) / "COMMITTED"));
    EXPECT_TRUE(pendingNames().empty());
}

TEST_F(ProtectedViewStorePublicationTest, ALaterPublicationCarriesThePublishedEventsOntoTheTarget) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    // The published view of g1 carries one event, written by hand.
    const auto route = Internals::buildOverlayRoute(store, g1, {createExtraDirectory()});
    const auto view = Internals::persistView(store, g1, route);
    // Nothing was published before, so the expected view is empty. This pointer takes sequence 1,
    // which is why the publication below reaches 2.
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);

    // Both hashes have to be passed once a view is published: the view alone would be refused as a
    // moved route.
    const auto prepared = store.freezeRebaseAndPrepare("request-2", view.viewHash, route.routeHash, g2);
    EXPECT_EQ(prepared.oldViewHash, std::optional(view.viewHash));
    // The new route starts from another generation but still names the route it was rebased from,
    // so the chain of routes isn't broken by the change of base.
    EXPECT_EQ(prepared.newRoute.parentRouteHash, std::optional(route.routeHash));
    EXPECT_EQ(prepared.newRoute.overlay.baseGenerationID, g2);
    // The overlay is read back from the store and must hold the same event, unchanged by the move
    // from g1 to g2.
    EXPECT_EQ(Internals::readAndVerifyOverlay(store, prepared.newRoute.overlay), Events{createExtraDirectory()});
    EXPECT_EQ(prepared.newView.parentViewHash, std::optional(view.viewHash));
    EXPECT_EQ(store.publishCAS(prepared.transactionID, view.viewHash), prepared.newView);
    const auto pointer = Internals::readPublishedPointer(store);
    EXPECT_EQ(pointer->sequence, 2);
    EXPECT_EQ(pointer->previousViewHash, std::optional(view.viewHash));
}

TEST_F(ProtectedViewStorePublicationTest, ExpectationsThatDisagreeWithThePublishedViewAreRefused) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    struct Row {
        const char* name;
        bool published;
        // The expectations are functions because the receipt of the published view exists only
        // after the first pass of the loop below.
        std::function<std::optional<std::string>(const TrustedViewReceipt&)> view;
        std::function<std::optional<std::string>(const TrustedViewReceipt&)> route;
        const char* outcome;
    };
    const auto absent = [](const TrustedViewReceipt&) { return std::optional<std::string>(); };
    const auto other = [](const TrustedViewReceipt&) { return std::optional(hashOf("other")); };
    const auto itsView = [](const TrustedViewReceipt& v) { return std::optional(v.viewHash); };
    const auto itsRoute = [](const TrustedViewReceipt& v) { return std::optional(v.overlayRouteHash); };
    // The view is compared before the route: where both are wrong, as in the second row, the view
    // is reported. A route conflict therefore shows up only in rows whose view is right.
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
    int request = 0;
    // The pass without a pointer has to come first, since the store is shared and the publication
    // is not undone.
    for (const bool withPointer : {false, true}) {
        if (withPointer) published = publish(store, "first-publication", g1);
        for (const Row& row : rows) {
            // Three rows run before the publication and five after it.
            if (row.published != withPointer) continue;
            SCOPED_TRACE(row.name);
            const auto call = [&] {
                // Each call gets a new request ID, so no refusal can come from an earlier request
                // being replayed.
                store.freezeRebaseAndPrepare("request-" + std::to_string(++request), row.view(published),
                                             row.route(published), g1);
            };
            EXPECT_EQ(outcomeOf(call), row.outcome);
        }
    }
    // Nothing was prepared by a refused call.
    EXPECT_TRUE(pendingNames().empty());
}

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
    // Only the letter case is wrong; the length is still that of a valid ID.
    upper[0] = 'A';
    // The last row has a well-formed hash, so it passes the format checks and fails when the
    // generation is looked up, with the file system's ENOENT instead of invalidInput.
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
    // 512 characters is the longest request ID accepted; the table refuses 513.
    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare(std::string(512, 'r'), none(), none(), g1); }), "ok");
}

TEST_F(ProtectedViewStorePublicationTest, EventsThatNoLongerApplyToTheTargetAreARebaseConflict) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    // A target that already holds the directory the published event creates.
    TrustedGenerationInput input = generationInput("target");
    // The generation g1 lacks this directory, so the create event is sound there and clashes on
    // the target alone.
    input.entries.push_back(Entry::directory(idOf("extra"), kRootID, "extra", meta(7)));
    const std::string target = store.prepareGeneration(input).generationID;
    const auto route = Internals::buildOverlayRoute(store, g1, {createExtraDirectory()});
    const auto view = Internals::persistView(store, g1, route);
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);

    // Caught by hand to check the error case apart from its list of rendered errors; FAIL covers a
    // call that returns normally.
    try {
        store.freezeRebaseAndPrepare("request-2", view.viewHash, route.routeHash, target);
        FAIL() << "prepared";
    } catch (const TrustedViewStoreError& error) {
        EXPECT_EQ(error.errorCase(), TrustedViewStoreError::Case::rebaseConflict);
        EXPECT_EQ(error.renderedErrors(), std::vector<std::string>{R"(conflict("create target exists"))"});
    }
    // The events are tried on the target before the transaction is recorded, so a rebase conflict
    // leaves neither an entry nor a directory behind.
    EXPECT_TRUE(pendingNames().empty());
    EXPECT_FALSE(isPresent(transaction(transactionIDOf("request-2"))));
}

// The published view modifies "notes.txt"; on a target whose file has
// another inode the modification no longer applies.
TEST_F(ProtectedViewStorePublicationTest, AModifyThatNoLongerAppliesIsRenderedInTheRebaseConflict) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    TrustedGenerationInput input = generationInput("target");
    // The file keeps its ID, parent and name, so the event still finds it; the refusal is about a
    // changed file and not a missing one.
    input.entries[1] = Entry::file(idOf("notes"), kRootID, "notes.txt", bytesOf("target"), meta(9, 0644));
    const std::string target = store.prepareGeneration(input).generationID;

    // The content is stored first because the event carries its reference, digest and length.
    const auto reference = store.governedContentAuthorityHandle()->storeBytes(bytesOf("changed"));
    // An item's version is computed from its parent's version, so the root's has to be known
    // before that of the file.
    const auto rootVersion = TrustedAuthorityIdentity::itemVersion(kRootID, std::nullopt, std::nullopt, "", "",
                                                                   TrustedNodeKind::directory, std::nullopt, meta(2));
    internal::OverlayEventIdentity identity;
    // This is the overlay's first event, so its sequence is 1.
    identity.sequence = 1;
    identity.requestID = "modify-1";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::modifyFile;
    identity.operation.logicalID = idOf("notes");
    identity.operation.contentDigest = reference.contentDigest;
    identity.operation.contentReference = reference;
    identity.operation.size = reference.logicalLength;
    identity.operation.metadata = meta(3, 0644);
    // The digest and meta(3, 0644) repeat the values set in the operation above. The version
    // describes the file after the change, so an edit to one place has to be made in the other
    // too.
    identity.operation.resultingItemVersion =
        TrustedAuthorityIdentity::itemVersion(idOf("notes"), kRootID, rootVersion, "notes.txt", "notes.txt",
                                              TrustedNodeKind::file, reference.contentDigest, meta(3, 0644));
    // Sealing comes last: the event is made from the fields as they stand now, and later changes
    // to identity would not reach it.
    const Events events{identity.sealed()};
    // Sound on the published generation, where the view is published by hand.
    ASSERT_EQ(outcomeOf([&] { Internals::materialize(store, g1, events, true); }), "ok");
    const auto route = Internals::buildOverlayRoute(store, g1, events);
    const auto view = Internals::persistView(store, g1, route);
    // The record has no old view because nothing is published yet. It is written before the
    // pointer moves, which leaves an open transaction that recovery can decide.
    const auto record = Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication, "by-hand",
                                                              hashOf("by-hand"), std::nullopt, view, route,
                                                              std::nullopt);
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);
    // The pointer is already on the record's new view, so recovery commits the one open
    // transaction: 1 inspected, 1 committed, 0 aborted.
    EXPECT_EQ(store.recover(), (TrustedRecoveryResult{1, 1, 0, view.viewHash}));
    EXPECT_TRUE(isPresent(transaction(record.transactionID) / "COMMITTED"));

    EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("request-2", view.viewHash, route.routeHash, target); }),
              R"(rebaseConflict([conflict("modify target changed")]))");
    // A failed rebase leaves the pointer where it was; the old view stays current.
    EXPECT_EQ(store.currentView(), view);
}

// The element of a rebase conflict is the refusal's rendering: a reason in
// double quotes, a case without payload by its name.
TEST_F(ProtectedViewStorePublicationTest, ARebaseConflictCarriesTheRenderingOfTheRefusal) {
    const std::vector<std::pair<TrustedViewStoreError, std::string>> rows{
        {TrustedViewStoreError::corruptStore("modify target changed"), R"(corruptStore("modify target changed"))"},
        {TrustedViewStoreError::conflict("modify target changed"), R"(conflict("modify target changed"))"},
        {TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound), "nodeNotFound"},
    };
    for (const auto& [error, rendering] : rows) {
        // The conflict receives text that is already rendered and must hand it back as it is,
        // without quoting it a second time.
        EXPECT_EQ(TrustedViewStoreError::rebaseConflict({error.rendered()}).renderedErrors(),
                  std::vector<std::string>{rendering});
    }
    // Rendering the whole error puts the list in brackets and leaves the quotes of the inner
    // reason unescaped.
    EXPECT_EQ(TrustedViewStoreError::rebaseConflict({R"(corruptStore("modify target changed"))"}).rendered(),
              R"(rebaseConflict([corruptStore("modify target changed")]))");
}

TEST_F(ProtectedViewStorePublicationTest, ASecondPreparationBeforePublicationAbortsReclaimsAndPreparesAfresh) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto first = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    // The same request with the same parameters while the first preparation is still open. It is
    // not answered from the first one, since only a committed request is replayed.
    const auto second = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);

    EXPECT_EQ(second.transactionID, first.transactionID);
    // Equal input still yields a new overlay, so a caller must use the second result and drop the
    // first.
    EXPECT_NE(second.newRoute.overlay.overlayID, first.newRoute.overlay.overlayID);
    // The directory holds the fresh preparation only.
    EXPECT_EQ(test_support::namesIn(transaction(second.transactionID)),
              (std::vector<std::string>{"PREPARED", "record.json"}));
    // The record has to name the second view; otherwise the publication below would put the
    // pointer on the first one.
    EXPECT_EQ(Internals::readTransaction(store, second.transactionID).newViewHash, second.newView.viewHash);
    EXPECT_EQ(store.publishCAS(second.transactionID, none()), second.newView);
}

TEST_F(ProtectedViewStorePublicationTest, ACommittedRequestReplaysItsPreparationAndRefusesOtherParameters) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const auto prepared = store.freezeRebaseAndPrepare("request-1", none(), none(), g1);
    // The commit is what makes the request replayable.
    store.publishCAS(prepared.transactionID, none());

    // A view is published now, yet the request, which expected none, replays.
    EXPECT_EQ(store.freezeRebaseAndPrepare("request-1", none(), none(), g1), prepared);
    struct Row {
        const char* name;
        std::optional<std::string> view;
        std::optional<std::string> route;
        std::string target;
    };
    // Each row changes one parameter of the committed request and keeps the other two.
    const std::vector<Row> rows{
        {"another target", none(), none(), g2},
        {"an expected view", prepared.newView.viewHash, none(), g1},
        {"an expected route", none(), prepared.newRoute.routeHash, g1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The parameters are compared with the committed request before the expectations are
        // compared with the pointer. In the first row, for example, no view is expected while one
        // is published, which for a new request would be a conflict about a moved view.
        EXPECT_EQ(outcomeOf([&] { store.freezeRebaseAndPrepare("request-1", row.view, row.route, row.target); }),
                  "requestReplayMismatch");
    }
}

// The replay step is called directly, so the results show what it does itself, before a full
// preparation would go on.
TEST_F(ProtectedViewStorePublicationTest, AReplayMeetsLeftoversOfAnUnpreparedRequest) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string id = transactionIDOf("request-1");

    // An empty directory is removed and the request prepared afresh.
    makeDirectory(transaction(id));
    // An empty result means there is nothing to replay and the caller may prepare. The request
    // hash doesn't matter here, since an empty directory holds no record to compare it with.
    EXPECT_EQ(Internals::replayedPreparedPublication(store, "request-1", hashOf("any")), std::nullopt);
    EXPECT_FALSE(isPresent(transaction(id)));

    // A record without its marker is refused.
    makeDirectory(transaction(id));
    // The directory has neither PREPARED nor a pending entry. Unlike the empty one it holds
    // content, so it is refused and not removed.
    test_support::writeFile(transaction(id) / "record.json", "{}", 0400);
    EXPECT_EQ(outcomeOf([&] { Internals::replayedPreparedPublication(store, "request-1", hashOf("any")); }),
              R"(corruptStore("unindexed partial transaction"))");

    // A mutation under the request's transaction is another request.
    fs::remove_all(transaction(id));
    // The route and view come before the record, which refers to both.
    const auto route = Internals::buildOverlayRoute(store, g1, {});
    const auto view = Internals::persistView(store, g1, route);
    // The request ID and the request hash equal those asked for below, so the mismatch comes from
    // the kind of the transaction and not from other parameters.
    Internals::persistPreparedTransaction(store, TrustedTransactionKind::mutation, "request-1", hashOf("request"),
                                          std::nullopt, view, route, hashOf("event"));
    EXPECT_EQ(outcomeOf([&] { Internals::replayedPreparedPublication(store, "request-1", hashOf("request")); }),
              "requestReplayMismatch");
}

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
