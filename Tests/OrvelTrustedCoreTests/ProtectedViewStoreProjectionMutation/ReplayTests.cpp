// Replay per request ID: an identical retry, the same ID with other
// content, a base that moved, and what the transaction's state gives a
// retry.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionMutation/ProtectedViewStoreProjectionMutationTesting.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

TEST_F(ProtectedViewStoreProjectionMutationTest, AnIdenticalRetryReturnsTheFirstResultAndWritesNothing) {
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    const auto first = prepare(request, published);
    const auto before = snapshot(root);
    *clock += 1000;
    EXPECT_EQ(prepare(request, published), first);
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(ProtectedViewStoreProjectionMutationTest, TheSameRequestIDWithOtherContentIsAReplayMismatch) {
    const auto s = base();
    const auto request = createOn(s, "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    static_cast<void>(prepare(request, published));
    const auto before = snapshot(root);
    struct Row {
        const char* what;
        std::function<void(TrustedMutationRequest&)> change;
    };
    const std::vector<Row> rows = {
        {"name", [](TrustedMutationRequest& r) { r.name = "c.txt"; }},
        {"bytes", [](TrustedMutationRequest& r) { r.bytes = bytesOf("bees"); }},
        {"metadata", [](TrustedMutationRequest& r) { r.metadata->modifiedMilliseconds += 1; }},
        {"preconditions", [](TrustedMutationRequest& r) { r.preconditions.pop_back(); }},
        {"kind", [](TrustedMutationRequest& r) {
             r.kind = TrustedMutationKind::createDirectory;
             r.bytes.reset();
         }},
    };
    for (const auto& row : rows) {
        auto changed = request;
        row.change(changed);
        EXPECT_EQ(outcomeOfPreparing(changed), "requestReplayMismatch") << row.what;
    }
    EXPECT_EQ(snapshot(root), before);
}

// The base is compared before the transaction is looked up: a retry made
// against another view is refused as such, not replayed.
TEST_F(ProtectedViewStoreProjectionMutationTest, ABaseThatMovedIsRefusedBeforeTheReplayLookup) {
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    const auto first = prepare(request, published);
    const auto before = snapshot(root);

    auto otherView = request;
    otherView.expectedViewHash = first.candidate.publication.newView.viewHash;
    auto otherRoute = request;
    otherRoute.expectedRouteHash = first.candidate.publication.newRoute.routeHash;
    for (const auto& moved : {otherView, otherRoute}) {
        EXPECT_EQ(outcomeOfPreparing(moved), R"(conflict("projection base moved"))");
    }
    // The unchanged request on the candidate as base.
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(prepare(request, first.candidate.publication.newView)); }),
              R"(conflict("projection base moved"))");
    EXPECT_EQ(snapshot(root), before);
}

// A request's transaction decides what a call with its ID does: prepared
// and committed replay, aborted or being reclaimed are refused, and a
// transaction of another kind under the ID is another request.
TEST_F(ProtectedViewStoreProjectionMutationTest, TheTransactionStateDecidesWhatARetryGets) {
    struct Row {
        const char* marker;
        const char* outcome;
    };
    for (const Row row : {Row{"COMMITTED", "ok"}, Row{"ABORTED", "transactionAborted"},
                          Row{"RECLAIMING", "transactionAborted"}}) {
        SCOPED_TRACE(row.marker);
        open(TrustedViewStoreLimits::canonicalVector());
        const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
        const auto first = prepare(request, published);
        test_support::writeFile(root / "transactions" / first.candidate.publication.transactionID / row.marker,
                                row.marker, 0400);
        EXPECT_EQ(outcomeOfPreparing(request), row.outcome);
        if (std::string(row.outcome) == "ok") {
            EXPECT_EQ(prepare(request, published), first);
        }
    }

    open(TrustedViewStoreLimits::canonicalVector());
    static_cast<void>(store->prepareProjectionCandidate("r-1", coordinateOf(published), published.generationID));
    EXPECT_EQ(outcomeOfPreparing(createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee")),
              "requestReplayMismatch");
}

// The replay other preparations share answers from the transaction alone.
TEST_F(ProtectedViewStoreProjectionMutationTest, TheSharedReplayKnowsOnlyRequestsThatWerePrepared) {
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    const auto first = prepare(request, published);
    const std::string requestHash = Internals::readTransaction(*store, transactionIDOf("r-1")).requestHash;
    EXPECT_EQ(Internals::replayedPreparedProjectionMutation(*store, "r-1", requestHash), std::optional(first));
    EXPECT_EQ(Internals::replayedPreparedProjectionMutation(*store, "r-2", requestHash), std::nullopt);
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(Internals::replayedPreparedProjectionMutation(*store, "r-1", hashOf("other")));
              }),
              "requestReplayMismatch");
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
