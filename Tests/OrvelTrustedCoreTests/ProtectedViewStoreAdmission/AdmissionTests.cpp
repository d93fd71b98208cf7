// What an admission admits and what it refuses before it writes anything:
// every kind of mutation on the published view, an expectation gone stale, a
// claimed genesis import, a mutation that would not apply, a store without a
// published view, and a published history changed on disk since the last
// admission.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmission/ProtectedViewStoreAdmissionTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_admission_tests {

// Create, modify, rename and delete each admit, and the published view
// re-materialises with the authority item versions the tree derives.
TEST_F(ProtectedViewStoreAdmissionTest, EveryKindAdmitsAndThePublishedViewRematerialises) {
    const std::string dir = idOf("notes");
    const std::string file = idOf("b");
    const std::vector<std::function<TrustedMutationRequest(const PublishedState&)>> steps{
        [&](const PublishedState& s) { return createRequest(s, "r-1", dir, admissionRootID(), "notes"); },
        [&](const PublishedState& s) { return createRequest(s, "r-2", file, dir, "b.txt", std::string("bee")); },
        [&](const PublishedState& s) { return modifyRequest(s, "r-3", idOf("a"), "changed"); },
        [&](const PublishedState& s) { return renameRequest(s, "r-4", file, idOf("docs"), "c.txt"); },
        [&](const PublishedState& s) { return deleteRequest(s, "r-5", dir); },
    };
    std::string previousView = firstView.viewHash;
    std::optional<std::string> previousEvent;
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE(index);
        *clock += 10;
        const auto request = steps[index](state());
        const auto receipt = admit(request);
        EXPECT_FALSE(receipt.replayed);
        EXPECT_EQ(receipt.oldViewHash, previousView);
        const auto after = state();
        EXPECT_EQ(after.view.viewHash, receipt.newViewHash);
        EXPECT_EQ(after.view.parentViewHash, std::optional(previousView));
        ASSERT_EQ(after.events.size(), index + 1);
        const auto& event = after.events.back();
        EXPECT_EQ(event.version, TrustedOverlayEvent::admissionVersion);
        EXPECT_EQ(event.sequence, static_cast<std::int64_t>(index + 1));
        EXPECT_EQ(event.previousEventHash, previousEvent);
        EXPECT_EQ(event.eventHash, receipt.eventHash);
        // The versions application kept equal those derived from the root.
        EXPECT_EQ(TrustedNodeMapApplication::authorityVersionedNodes(after.nodes, admissionRootID()), after.nodes);
        if (event.operation.resultingItemVersion) {
            EXPECT_EQ(*event.operation.resultingItemVersion, versionOf(after, request.logicalID));
        }
        previousView = receipt.newViewHash;
        previousEvent = receipt.eventHash;
    }
    const auto last = state();
    EXPECT_EQ(last.nodes.count(dir), 0u);
    EXPECT_EQ(last.nodes.at(file).name, "c.txt");
    EXPECT_EQ(last.nodes.at(file).parentLogicalID, std::optional(idOf("docs")));
    EXPECT_EQ(last.nodes.at(idOf("a")).size, 7);
    EXPECT_EQ(outcomeOf([&] { store->validateChunkedContentActivationReadiness(); }), "ok");
}

TEST_F(ProtectedViewStoreAdmissionTest, AStaleExpectationWritesNothing) {
    const auto s = state();
    ASSERT_EQ(outcomeOfAdmitting(createRequest(s, "first", idOf("one"), admissionRootID(), "one")), "ok");
    // Made against the view before the first admission.
    const auto stale = createRequest(s, "second", idOf("two"), admissionRootID(), "two", std::string("content"));
    auto otherRoute = createRequest(state(), "third", idOf("two"), admissionRootID(), "two");
    otherRoute.expectedRouteHash = firstView.overlayRouteHash;
    const auto before = snapshot(root);
    EXPECT_EQ(outcomeOfAdmitting(stale), R"(conflict("published view moved"))");
    EXPECT_EQ(outcomeOfAdmitting(otherRoute), R"(conflict("overlay route moved"))");
    EXPECT_EQ(snapshot(root), before);
}

// While a genesis import is claimed every admission is refused before
// anything is read, even an identical retry whose committed transaction
// would replay its receipt; once the import is acknowledged both the retry
// and a new request go through.
TEST_F(ProtectedViewStoreAdmissionTest, AClaimedGenesisImportRefusesEveryAdmissionEvenAnIdenticalRetry) {
    namespace genesis = protected_view_store_genesis_import_test_support;
    const std::string pending = R"(conflict("genesis import is pending"))";
    const fs::path importRoot = tree / "importing";
    protected_view_store_test_support::makeDirectory(importRoot);
    protected_view_store_test_support::makeDirectory(tree / "staging");
    const Store importing(importRoot, genesis::kGenesisCheckout);
    const auto import = genesis::runImport(importing, 5);  // claimed, imported, published, bound
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(importing));

    const auto s = publishedState(importing);
    const auto retry = createRequest(s, "retry", idOf("new"), admissionRootID(), "new", std::string("x"));
    const auto before = snapshot(importRoot);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(importing.admitMutation(retry)); }), pending);
    EXPECT_EQ(snapshot(importRoot), before) << "a refused admission stores no content";

    // A committed transaction of this very request, as its first admission
    // would have left it: the replay would answer, yet the import wins.
    const std::string requestHash = Internals::normalizeMutationRequest(importing, retry).identity.digest();
    const auto route = Internals::readAndVerifyRoute(importing, s.view.overlayRouteHash);
    const auto record = Internals::persistPreparedTransaction(importing, TrustedTransactionKind::mutation, "retry",
                                                              requestHash, s.view.viewHash, s.view, route,
                                                              hashOf("first event"));
    TrustedStoreDisk::writeMarker("COMMITTED", importRoot / "transactions" / record.transactionID);
    Internals::removePendingTransaction(importing, record.transactionID);
    ASSERT_TRUE(Internals::replayedMutation(importing, "retry", requestHash).has_value());
    const auto planted = snapshot(importRoot);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(importing.admitMutation(retry)); }), pending);
    EXPECT_EQ(snapshot(importRoot), planted);
    EXPECT_EQ(importing.currentView()->viewHash, import.view.viewHash);

    genesis::stageImported(importing, import.authorization);
    importing.acknowledgeGenesisImport();
    ASSERT_FALSE(Internals::validatedGenesisImportIsPending(importing));
    const auto replayed = importing.admitMutation(retry);
    EXPECT_TRUE(replayed.replayed);
    EXPECT_EQ(replayed.transactionID, record.transactionID);
    const auto fresh = createRequest(publishedState(importing), "fresh", idOf("fresh"), admissionRootID(), "fresh");
    const auto admitted = importing.admitMutation(fresh);
    EXPECT_FALSE(admitted.replayed);
    EXPECT_EQ(importing.currentView()->viewHash, admitted.newViewHash);
}

// A mutation that converts but would not apply is refused by the trial
// application, before any overlay, route, view or transaction is written.
TEST_F(ProtectedViewStoreAdmissionTest, AMutationThatWouldNotApplyIsRefusedBeforeAnythingIsWritten) {
    *clock += 1;
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "sub", idOf("sub"), idOf("docs"), "sub")), "ok");
    const auto s = state();
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        std::string outcome;
    };
    const std::vector<Row> rows{
        {"directory moved below its own child", renameRequest(s, "cycle", idOf("docs"), idOf("sub"), "docs"),
         R"(conflict("rename cycle"))"},
        {"create on a taken name", createRequest(s, "taken", idOf("new"), admissionRootID(), "docs"),
         R"(conflict("create target exists"))"},
        {"move onto a taken name", renameRequest(s, "onto", idOf("a"), admissionRootID(), "docs"),
         R"(conflict("rename target changed"))"},
    };
    const auto before = snapshot(root);
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOfAdmitting(row.request), row.outcome) << row.what;
    }
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(store->currentView(), s.view);
}

TEST_F(ProtectedViewStoreAdmissionTest, WithoutAPublishedViewNothingIsAdmitted) {
    const fs::path empty = tree / "empty";
    protected_view_store_test_support::makeDirectory(empty);
    const Store bare(admissionConfiguration(empty, clock));
    auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new");
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(bare.admitMutation(request)); }), R"(invalidInput("published view"))");
}

// An admission verifies the published view once and reuses what it verified
// for the rest of the call, never into the next: a record of the published
// history changed on disk after one admission is refused by the next, which
// then writes nothing.
TEST_F(ProtectedViewStoreAdmissionTest, EachAdmissionVerifiesThePublishedHistoryAfresh) {
    const struct {
        const char* record;
        std::function<fs::path(const PublishedState&)> path;
        const char* refusal;
    } cases[] = {
        {"view", [&](const PublishedState& s) { return root / "views" / (s.view.viewHash + ".json"); },
         "corruptStore(\"noncanonical record\")"},
        {"route", [&](const PublishedState& s) { return root / "routes" / (s.view.overlayRouteHash + ".json"); },
         "corruptStore(\"noncanonical record\")"},
        {"overlay log",
         [&](const PublishedState& s) {
             const auto route = Internals::readAndVerifyRoute(*store, s.view.overlayRouteHash);
             return root / "overlays" / route.overlay.overlayID / "events.jsonl";
         },
         "corruptStore(\"overlay WAL digest\")"},
        {"generation manifest",
         [&](const PublishedState& s) { return root / "generations" / s.view.generationID / "manifest.json"; },
         "corruptStore(\"generation manifest binding\")"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.record);
        open(std::string("afresh-") + row.record);
        *clock += 1;
        ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "first", idOf("n1"), admissionRootID(), "n1")), "ok");
        const auto published = state();
        const fs::path changed = row.path(published);
        test_support::writeFile(changed, test_support::readFile(changed) + "\n", 0400);
        const auto before = snapshot(root);
        *clock += 1;
        EXPECT_EQ(outcomeOfAdmitting(createRequest(published, "second", idOf("n2"), admissionRootID(), "n2")),
                  row.refusal);
        EXPECT_EQ(snapshot(root), before);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
