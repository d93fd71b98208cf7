/*
 * Drives admitMutation and the internal stages behind it against real stores in a temporary tree,
 * comparing receipts, published state and exact refusal texts. The fixture holds one store with a
 * published first view, and open replaces it when a row needs a store of its own. Tests of whole
 * admissions build a request from state(), admit it and read the state again, while the rule tests
 * call the metadata, normalising and conversion steps directly. Where a refusal must leave nothing
 * behind, snapshots of the store's files are compared. Two tests wrap the store's flushes in a
 * recording barrier to check their order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_admission_tests {

using namespace protected_view_store_admission_test_support;
using protected_view_store_test_support::snapshot;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Kind = TrustedMutationKind;

// The floor for inodes the store derives itself. It lies far above the 2, 3 and 4 of the default
// tree, so a derived inode is easy to tell from a supplied one.
constexpr std::uint64_t kTwoTo52 = std::uint64_t{1} << 52;
constexpr std::int64_t kStart = Store::canonicalVectorMilliseconds;

// Keeps the store under test together with its directory and clock. Members are destroyed in
// reverse order, so the store goes before the tree that its files lie in.
class ProtectedViewStoreAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // A fresh store at `name` with a published first view.
    void open(const std::string& name = "store", std::uint64_t fileInode = 4,
              TrustedViewStoreLimits limits = admissionLimits()) {
        // Replaces root, store and firstView together, so a later state() or admit() speaks to the
        // new store. The clock is not reset: it keeps whatever value the last row gave it.
        root = tree / name;
        protected_view_store_test_support::makeDirectory(root);
        store = std::make_unique<Store>(admissionConfiguration(root, clock, limits));
        firstView = publishFirstView(*store, fileInode);
    }

    // Reads the view afresh from the store at each call, so a request made from the result matches
    // the view of that moment.
    PublishedState state() const { return publishedState(*store); }
    TrustedMutationAdmissionReceipt admit(const TrustedMutationRequest& request) const {
        return store->admitMutation(request);
    }
    // Turns success into "ok" and a refusal into its text, which lets a row state either outcome
    // in one string. The receipt is dropped.
    std::string outcomeOfAdmitting(const TrustedMutationRequest& request) const {
        return outcomeOf([&] { static_cast<void>(admit(request)); });
    }

    TempTree tree;
    // The configurations made by open share this counter, so assigning through it acts on a store
    // that is already open.
    std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(kStart);
    fs::path root;
    std::unique_ptr<Store> store;
    TrustedViewReceipt firstView;
};

// Create, modify, rename and delete each admit, and the published view
// re-materialises with the authority item versions the tree derives.
TEST_F(ProtectedViewStoreAdmissionTest, EveryKindAdmitsAndThePublishedViewRematerialises) {
    const std::string dir = idOf("notes");
    const std::string file = idOf("b");
    // Functions rather than finished requests, because each step must name the view and the item
    // versions that the step before it left.
    const std::vector<std::function<TrustedMutationRequest(const PublishedState&)>> steps{
        [&](const PublishedState& s) { return createRequest(s, "r-1", dir, admissionRootID(), "notes"); },
        [&](const PublishedState& s) { return createRequest(s, "r-2", file, dir, "b.txt", std::string("bee")); },
        [&](const PublishedState& s) { return modifyRequest(s, "r-3", idOf("a"), "changed"); },
        [&](const PublishedState& s) { return renameRequest(s, "r-4", file, idOf("docs"), "c.txt"); },
        [&](const PublishedState& s) { return deleteRequest(s, "r-5", dir); },
    };
    std::string previousView = firstView.viewHash;
    // The first event of an overlay has no predecessor, so the event chain starts at nullopt,
    // while the view chain starts at the first view.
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
        // One event more per step: the five admissions share a single overlay, with no fold
        // between them.
        ASSERT_EQ(after.events.size(), index + 1);
        const auto& event = after.events.back();
        EXPECT_EQ(event.version, TrustedOverlayEvent::admissionVersion);
        EXPECT_EQ(event.sequence, static_cast<std::int64_t>(index + 1));
        EXPECT_EQ(event.previousEventHash, previousEvent);
        EXPECT_EQ(event.eventHash, receipt.eventHash);
        // The versions application kept equal those derived from the root.
        EXPECT_EQ(TrustedNodeMapApplication::authorityVersionedNodes(after.nodes, admissionRootID()), after.nodes);
        // A version is compared where the event records one. After the delete the node is gone,
        // and versionOf would throw for it.
        if (event.operation.resultingItemVersion) {
            EXPECT_EQ(*event.operation.resultingItemVersion, versionOf(after, request.logicalID));
        }
        previousView = receipt.newViewHash;
        previousEvent = receipt.eventHash;
    }
    // The file was moved to "docs" before its old directory was deleted, so it must survive the
    // delete. "changed" has 7 bytes, hence the size of "a.txt".
    const auto last = state();
    EXPECT_EQ(last.nodes.count(dir), 0u);
    EXPECT_EQ(last.nodes.at(file).name, "c.txt");
    EXPECT_EQ(last.nodes.at(file).parentLogicalID, std::optional(idOf("docs")));
    EXPECT_EQ(last.nodes.at(idOf("a")).size, 7);
    EXPECT_EQ(outcomeOf([&] { store->validateChunkedContentActivationReadiness(); }), "ok");
}

// A created node without metadata gets an inode at or above 2^52, the mode
// of its kind and the clock's time; the clock below 1 reads as 0.
TEST_F(ProtectedViewStoreAdmissionTest, DefaultCreationMetadataFollowsTheLargestInode) {
    struct Row {
        // Given to "a.txt", which makes it the largest inode of the tree, since the root and
        // "docs" have 2 and 3.
        std::uint64_t largestInode;
        bool file;
        std::int64_t now;
        TrustedNodeMetadata expected;
    };
    // The expected inode is the larger of 2^52 and the largest inode plus one: 7 gives 2^52
    // itself, 2^52 gives 2^52 + 1, and 2^52 + 5 gives 2^52 + 6. Creation and modification time are
    // the same clock value, with -5 raised to 0.
    const std::vector<Row> rows{
        {7, true, kStart, {kTwoTo52, 0644, kStart, kStart}},
        {kTwoTo52 + 5, true, kStart, {kTwoTo52 + 6, 0644, kStart, kStart}},
        {kTwoTo52, false, kStart, {kTwoTo52 + 1, 0755, kStart, kStart}},
        {7, false, 0, {kTwoTo52, 0755, 0, 0}},
        {7, true, -5, {kTwoTo52, 0644, 0, 0}},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(index);
        // A store per row, since the inode of "a.txt" is settled when the first view is published.
        open("inode-" + std::to_string(index++), row.largestInode);
        *clock = row.now;
        const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new",
                                           row.file ? std::optional<std::string>("x") : std::nullopt);
        ASSERT_EQ(outcomeOfAdmitting(request), "ok");
        EXPECT_EQ(state().nodes.at(idOf("new")).metadata, row.expected);
    }
}

TEST_F(ProtectedViewStoreAdmissionTest, CreationMetadataRulesRefuseWithTheirReasons) {
    // The rule takes the node map as an argument, which lets the rows and the overflow case below
    // choose the tree it sees.
    const auto nodes = state().nodes;
    struct Row {
        const char* what;
        std::optional<TrustedNodeMetadata> supplied;
        // With the flag set, absent metadata is refused instead of derived, while valid supplied
        // metadata passes.
        bool requireExplicit;
        std::string outcome;
    };
    // Inodes 1 and 2^53, a mode with a bit above 0777 and a modification before the creation are
    // faults of the values themselves. Inode 3 is within bounds but belongs to "docs", so that row
    // reports a conflict with the tree and not invalid input.
    const std::vector<Row> rows{
        {"missing where required", std::nullopt, true, R"(invalidInput("explicit node metadata"))"},
        {"inode 1", TrustedNodeMetadata{1, 0644, 1, 2}, false, R"(invalidInput("node metadata"))"},
        {"file-type bits", TrustedNodeMetadata{9, 01777, 1, 2}, false, R"(invalidInput("node metadata"))"},
        {"modified before created", TrustedNodeMetadata{9, 0644, 5, 4}, false, R"(invalidInput("node metadata"))"},
        {"inode above 2^53 - 1", TrustedNodeMetadata{std::uint64_t{1} << 53, 0644, 1, 2}, false,
         R"(invalidInput("node metadata"))"},
        {"inode of docs", TrustedNodeMetadata{3, 0644, 1, 2}, false, R"(conflict("inode already exists"))"},
        {"supplied, valid", TrustedNodeMetadata{9, 0644, 1, 2}, true, "ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] {
                      Internals::mutationCreationMetadata(*store, row.supplied, TrustedNodeKind::file, nodes,
                                                          row.requireExplicit);
                  }),
                  row.outcome)
            << row.what;
    }
    // No inode is left above the largest 64-bit one.
    auto full = nodes;
    // A derived inode is the largest plus one, which would wrap to 0 at this value. The change is
    // made in a copy of the map, so the store's own "a.txt" is untouched.
    full.at(idOf("a")).metadata.inode = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(outcomeOf([&] {
                  Internals::mutationCreationMetadata(*store, std::nullopt, TrustedNodeKind::file, full, false);
              }),
              R"(limitExceeded("legacy inode"))");
}

TEST_F(ProtectedViewStoreAdmissionTest, UpdateMetadataKeepsTheStableFieldsAndNeverMovesTimeBack) {
    const auto existing = state().nodes.at(idOf("a"));  // meta(4, 0644): created 1000, modified 2000
    struct Row {
        const char* what;
        std::optional<TrustedNodeMetadata> supplied;
        std::int64_t now;
        std::string outcome;
        // Checked on the rows that succeed; the refused rows carry 0 as a filler.
        std::int64_t modified;
    };
    // A derived time is the later of the clock and the stored 2000: 5000 gives 5000, while 1500
    // and -1 both give 2000. Supplied metadata must repeat inode, mode and creation time and may
    // not go below 2000. Mode 01644 also differs from the stored mode, yet it reports invalid
    // input, so the bounds are checked before the comparison with the node.
    const std::vector<Row> rows{
        {"derived, clock ahead", std::nullopt, 5000, "ok", 5000},
        {"derived, clock behind", std::nullopt, 1500, "ok", 2000},
        {"derived, clock negative", std::nullopt, -1, "ok", 2000},
        {"supplied, same time", TrustedNodeMetadata{4, 0644, 1000, 2000}, 0, "ok", 2000},
        {"supplied, other mode", TrustedNodeMetadata{4, 0600, 1000, 3000}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, other inode", TrustedNodeMetadata{5, 0644, 1000, 3000}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, other creation", TrustedNodeMetadata{4, 0644, 999, 3000}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, earlier", TrustedNodeMetadata{4, 0644, 1000, 1999}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, out of bounds", TrustedNodeMetadata{4, 01644, 1000, 3000}, 0, R"(invalidInput("node metadata"))",
         0},
    };
    for (const auto& row : rows) {
        *clock = row.now;
        // Declared outside the lambda, so that the value can still be read once outcomeOf has
        // returned.
        TrustedNodeMetadata result;
        EXPECT_EQ(outcomeOf([&] { result = Internals::mutationUpdateMetadata(*store, row.supplied, existing, false); }),
                  row.outcome)
            << row.what;
        if (row.outcome == "ok") {
            EXPECT_EQ(result.inode, 4u) << row.what;
            EXPECT_EQ(result.mode, 0644u) << row.what;
            EXPECT_EQ(result.createdMilliseconds, 1000) << row.what;
            EXPECT_EQ(result.modifiedMilliseconds, row.modified) << row.what;
        }
    }
    // An existing node is no substitute for explicit metadata: with the flag set, nothing is
    // derived from it.
    EXPECT_EQ(outcomeOf([&] { Internals::mutationUpdateMetadata(*store, std::nullopt, existing, true); }),
              R"(invalidInput("explicit node metadata"))");
}

// The metadata rules as admission meets them: through the normaliser, the
// creation rule and the update rule of a rename.
TEST_F(ProtectedViewStoreAdmissionTest, AdmissionRefusesMetadataWithTheRuleReasons) {
    // All rows use this one state. That works because the refusals publish nothing, so its view is
    // still the current one when the rename is admitted at the end.
    const auto s = state();
    // Takes the request by value, so the two base requests stay without metadata; the plain rename
    // is admitted later in that form.
    const auto withMetadata = [](TrustedMutationRequest request, TrustedNodeMetadata metadata) {
        request.metadata = metadata;
        return request;
    };
    const auto create = createRequest(s, "create", idOf("new"), admissionRootID(), "new", std::string("x"));
    const auto rename = renameRequest(s, "rename", idOf("a"), admissionRootID(), "moved.txt");
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        std::string outcome;
    };
    // Inode 1, mode 01777 and the reversed times fail on their own values. The last two rows pass
    // those bounds and fail against the tree: inode 3 belongs to "docs", and "a.txt" is stored
    // with mode 0644.
    const std::vector<Row> rows{
        {"inode 1", withMetadata(create, {1, 0644, 1, 2}), R"(invalidInput("node metadata"))"},
        {"mode 01777", withMetadata(create, {9, 01777, 1, 2}), R"(invalidInput("node metadata"))"},
        {"modified before created", withMetadata(create, {9, 0644, 3, 2}), R"(invalidInput("node metadata"))"},
        {"inode in use", withMetadata(create, {3, 0644, 1, 2}), R"(conflict("inode already exists"))"},
        {"rename changing the mode", withMetadata(rename, {4, 0600, 1000, 2000}),
         R"(conflict("stable node metadata changed"))"},
    };
    const auto before = snapshot(root);
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOfAdmitting(row.request), row.outcome) << row.what;
    }
    // Nothing was published, and the refused create stored no content.
    EXPECT_EQ(snapshot(root), before);

    // Without supplied metadata a rename keeps the node's metadata and moves
    // its modification time to the clock.
    *clock = 7000;
    // The stored time 2000 lies behind the clock's 7000, so the modification time moves up, while
    // inode 4, mode 0644 and creation time 1000 stay.
    ASSERT_EQ(outcomeOfAdmitting(rename), "ok");
    EXPECT_EQ(state().nodes.at(idOf("a")).metadata, (TrustedNodeMetadata{4, 0644, 1000, 7000}));
}

TEST_F(ProtectedViewStoreAdmissionTest, ARepeatedRequestReturnsTheFirstReceiptAndChangesNothing) {
    // Sent unchanged three times. After the first admission its expected view is out of date, so
    // the lookup of earlier admissions has to come before the check of the expected view;
    // otherwise a plain retry would be refused as stale.
    const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new", std::string("x"));
    const auto first = admit(request);
    const auto second = admit(request);
    EXPECT_TRUE(second.replayed);
    // The flag is the one permitted difference: view hashes, event and transaction must be those
    // of the first answer.
    auto expected = first;
    expected.replayed = true;
    EXPECT_EQ(second, expected);

    // Still the first receipt after other mutations moved the view on, and
    // the replay writes nothing.
    *clock += 1;
    // Moves the published view past the one the receipt names. The replay must go on reporting the
    // first admission's new view and not the current one.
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
    // Each row alters one part of the request's identity. Supplied metadata counts although the
    // first request had none. Another expected view gives a replay mismatch and not "published
    // view moved", which shows that the request ID is looked up first.
    const std::vector<Row> rows{
        {"name", [](TrustedMutationRequest& r) { r.name = "other"; }},
        {"content", [](TrustedMutationRequest& r) { r.bytes = bytesOf("y"); }},
        {"metadata", [](TrustedMutationRequest& r) { r.metadata = TrustedNodeMetadata{9, 0644, 1, 2}; }},
        {"expected view", [&](TrustedMutationRequest& r) { r.expectedViewHash = hashOf("elsewhere"); }},
    };
    for (const auto& row : rows) {
        // Starts from the admitted request each time, so the alterations do not add up.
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
    // The planted transactions name this view and route as their result and the same view as the
    // old one, so they move nothing, and the rows all start from the same published state.
    const auto route = Internals::readAndVerifyRoute(*store, s.view.overlayRouteHash);
    struct Row {
        const char* what;
        TrustedTransactionKind kind;
        // Whether the record carries the hash of the request under test or a foreign one.
        bool sameHash;
        std::optional<std::string> eventHash;
        std::string outcome;
    };
    // The rows separate the conditions: the first has the right hash but the wrong kind, the
    // second the right kind but a foreign hash. The third matches in both, so it counts as this
    // request's own transaction, and its lack of an event makes it a corrupt store rather than a
    // mismatch.
    const std::vector<Row> rows{
        {"a publication", TrustedTransactionKind::publication, true, std::nullopt, "requestReplayMismatch"},
        {"another request's mutation", TrustedTransactionKind::mutation, false, hashOf("event"),
         "requestReplayMismatch"},
        {"a mutation without its event", TrustedTransactionKind::mutation, true, std::nullopt,
         R"(corruptStore("unresolved replay transaction"))"},
    };
    int index = 0;
    for (const auto& row : rows) {
        // The transaction directory is derived from checkout and request ID, so each row needs an
        // ID of its own to plant a separate transaction.
        const std::string requestID = "taken-" + std::to_string(index++);
        const auto request = createRequest(s, requestID, idOf("new"), admissionRootID(), "new");
        // The admission compares the digest of the normalised identity, so the test takes it from
        // the same normaliser.
        const std::string requestHash = Internals::normalizeMutationRequest(*store, request).identity.digest();
        const auto record = Internals::persistPreparedTransaction(*store, row.kind, requestID,
                                                                  row.sameHash ? requestHash : hashOf("other"),
                                                                  s.view.viewHash, s.view, route, row.eventHash);
        // Marks the transaction committed and then drops its pending entry, the order an admission
        // follows, so the store looks as it does after a finished one.
        TrustedStoreDisk::writeMarker("COMMITTED", root / "transactions" / record.transactionID);
        Internals::removePendingTransaction(*store, record.transactionID);
        EXPECT_EQ(outcomeOfAdmitting(request), row.outcome) << row.what;
    }
    EXPECT_EQ(store->currentView(), s.view);
}

TEST_F(ProtectedViewStoreAdmissionTest, TheFoldThresholdIsTheOverlayBoundAtMost256) {
    // The rows lie on both sides of the cap: 257 is cut to 256, 256 stays, and the bounds 10 and 5
    // are the threshold themselves.
    for (const auto& [operations, threshold] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1000, 256}, {257, 256}, {256, 256}, {10, 10}, {5, 5}}) {
        auto limits = admissionLimits();
        limits.maximumOverlayOperations = operations;
        open("threshold-" + std::to_string(operations), 4, limits);
        EXPECT_EQ(Internals::overlayFoldThreshold(*store), threshold) << operations;
    }
}

TEST_F(ProtectedViewStoreAdmissionTest, UnpreparedTransactionDirectoriesAreRemovedWhenEmptyAndRefusedOtherwise) {
    const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new");
    // The locator's digest names the transaction directory, here for the request ID "create", so
    // the directory is planted where the admission will look.
    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = admissionCheckout();
    locator.requestID = "create";
    const fs::path directory = root / "transactions" / locator.digest();
    protected_view_store_test_support::makeDirectory(directory);
    // A file in a directory that has neither a pending entry nor a PREPARED marker. It is more
    // than an empty leftover that could be dropped, so the lookup refuses instead of removing it.
    test_support::writeFile(directory / "record.json", "{}", 0400);
    const std::string hash = Internals::normalizeMutationRequest(*store, request).identity.digest();
    EXPECT_EQ(outcomeOf([&] { Internals::replayedMutation(*store, "create", hash); }),
              R"(corruptStore("unindexed partial transaction"))");

    fs::remove(directory / "record.json");
    // nullopt means that there is no earlier admission to replay, which lets the caller go on. The
    // directory is gone by then, so the new transaction can be made under the same name, as the
    // last check shows.
    EXPECT_EQ(Internals::replayedMutation(*store, "create", hash), std::nullopt);
    EXPECT_FALSE(protected_view_store_test_support::isPresent(directory));
    EXPECT_EQ(outcomeOfAdmitting(request), "ok");
}

// The replay check lists an unprepared transaction directory with at most
// two names: up to two leftovers are for recovery, a third is the listing's
// own limit; the directory stays either way.
TEST_F(ProtectedViewStoreAdmissionTest, AnUnpreparedTransactionDirectoryIsListedWithAtMostTwoNames) {
    // The counts lie around the listing bound: 1 and 2 names fit and are reported as a partial
    // transaction, while with 3 the listing itself fails before the contents are judged.
    const std::vector<std::pair<int, std::string>> rows{
        {1, R"(corruptStore("unindexed partial transaction"))"},
        {2, R"(corruptStore("unindexed partial transaction"))"},
        {3, R"(limitExceeded("directory entries"))"},
    };
    for (const auto& [count, outcome] : rows) {
        const std::string requestID = "leftovers-" + std::to_string(count);
        internal::TransactionLocatorIdentity locator;
        locator.checkoutID = admissionCheckout();
        locator.requestID = requestID;
        const fs::path directory = root / "transactions" / locator.digest();
        protected_view_store_test_support::makeDirectory(directory);
        for (int index = 0; index < count; ++index) {
            test_support::writeFile(directory / ("leftover-" + std::to_string(index)), "x", 0400);
        }
        // The request hash is arbitrary, since the directory holds no record it could be compared
        // with.
        EXPECT_EQ(outcomeOf([&] { Internals::replayedMutation(*store, requestID, hashOf("request")); }), outcome)
            << count;
        EXPECT_TRUE(protected_view_store_test_support::isPresent(directory)) << count;
    }
}

TEST_F(ProtectedViewStoreAdmissionTest, AStaleExpectationWritesNothing) {
    // Holds the first view. The second request is made from it after the first admission has
    // already replaced that view.
    const auto s = state();
    ASSERT_EQ(outcomeOfAdmitting(createRequest(s, "first", idOf("one"), admissionRootID(), "one")), "ok");
    // Made against the view before the first admission.
    const auto stale = createRequest(s, "second", idOf("two"), admissionRootID(), "two", std::string("content"));
    // Names the current view but the first view's route, so it passes the view check and fails at
    // the route check.
    auto otherRoute = createRequest(state(), "third", idOf("two"), admissionRootID(), "two");
    otherRoute.expectedRouteHash = firstView.overlayRouteHash;
    // Taken after the first admission, so it covers the two refusals alone. The stale request
    // carries bytes, so an unchanged snapshot also shows that content is not stored before the
    // expectations are checked.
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
    // A store of its own, because the fixture's store already has a first view that did not come
    // from an import.
    const Store importing(importRoot, genesis::kGenesisCheckout);
    const auto import = genesis::runImport(importing, 5);  // claimed, imported, published, bound
    // Asserted, since the refusals below prove nothing unless the import is still pending.
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(importing));

    // The import has published its view, so the expected hashes of the request are current, and
    // the refusal cannot be put down to a stale view.
    const auto s = publishedState(importing);
    const auto retry = createRequest(s, "retry", idOf("new"), admissionRootID(), "new", std::string("x"));
    const auto before = snapshot(importRoot);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(importing.admitMutation(retry)); }), pending);
    EXPECT_EQ(snapshot(importRoot), before) << "a refused admission stores no content";

    // A committed transaction of this very request, as its first admission
    // would have left it: the replay would answer, yet the import wins.
    const std::string requestHash = Internals::normalizeMutationRequest(importing, retry).identity.digest();
    // The planted record names the imported view as both old and new, so the published pointer
    // stays where the import put it.
    const auto route = Internals::readAndVerifyRoute(importing, s.view.overlayRouteHash);
    const auto record = Internals::persistPreparedTransaction(importing, TrustedTransactionKind::mutation, "retry",
                                                              requestHash, s.view.viewHash, s.view, route,
                                                              hashOf("first event"));
    TrustedStoreDisk::writeMarker("COMMITTED", importRoot / "transactions" / record.transactionID);
    Internals::removePendingTransaction(importing, record.transactionID);
    // Proves that the lookup accepts the planted transaction. Without this, the refusal that
    // follows could come from a faulty record instead of the pending import.
    ASSERT_TRUE(Internals::replayedMutation(importing, "retry", requestHash).has_value());
    const auto planted = snapshot(importRoot);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(importing.admitMutation(retry)); }), pending);
    EXPECT_EQ(snapshot(importRoot), planted);
    EXPECT_EQ(importing.currentView()->viewHash, import.view.viewHash);

    // The import is staged with its authorization before it is acknowledged, and the pending state
    // must have ended before the test admits again.
    genesis::stageImported(importing, import.authorization);
    importing.acknowledgeGenesisImport();
    ASSERT_FALSE(Internals::validatedGenesisImportIsPending(importing));
    // The same request, unchanged, now reaches the replay lookup and is answered from the planted
    // transaction, as the transaction ID confirms.
    const auto replayed = importing.admitMutation(retry);
    EXPECT_TRUE(replayed.replayed);
    EXPECT_EQ(replayed.transactionID, record.transactionID);
    // Has its own request ID and is made from the state read after the acknowledgement, so it
    // takes the path of a new admission and moves the view.
    const auto fresh = createRequest(publishedState(importing), "fresh", idOf("fresh"), admissionRootID(), "fresh");
    const auto admitted = importing.admitMutation(fresh);
    EXPECT_FALSE(admitted.replayed);
    EXPECT_EQ(importing.currentView()->viewHash, admitted.newViewHash);
}

// The admission's own durable steps go through the store's barrier, in
// order: the commit marker, then its transaction directory, then the pending
// directory the entry left; and an empty unprepared transaction directory is
// removed with its parent made durable.
TEST_F(ProtectedViewStoreAdmissionTest, CommitAndPendingRemovalAreMadeDurableThroughTheStoresBarrier) {
    // One flushed descriptor: its path at the moment of the flush and, for a small regular file,
    // its bytes. The bytes are needed because a marker is flushed under a temporary name, which
    // does not tell what it is.
    struct Synced {
        fs::path path;
        std::string content;
    };
    // Held by shared pointer, since the lambda moves into the store with the configuration while
    // the test goes on reading the log.
    auto log = std::make_shared<std::vector<Synced>>();
    auto configuration = admissionConfiguration(root, clock);
    // The first callable records and then performs the fsync. The second passes fdatasync through
    // unrecorded, so the log gives the order of the full flushes alone.
    configuration.durabilityBarrier = TrustedDurabilityBarrier(
        [log](int descriptor) {
            // Linux resolves /proc/self/fd/N to the path the descriptor is open on, which is how
            // the flush of one directory can be told from that of another.
            Synced synced{fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor)), {}};
            struct stat status {};
            // Directories have no bytes to read here, and the limit of 64 keeps larger records out
            // of the log while leaving room for the nine bytes of "COMMITTED".
            if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= 64) {
                synced.content.resize(static_cast<std::size_t>(status.st_size));
                // pread leaves the descriptor's offset where the store has it. A failed or short
                // read clears the content, so part of a marker cannot be taken for a record.
                if (::pread(descriptor, synced.content.data(), synced.content.size(), 0) != status.st_size) {
                    synced.content.clear();
                }
            }
            // Recorded before the real fsync, whose result is returned so that the store still
            // sees a failure.
            log->push_back(std::move(synced));
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    const Store recorded(std::move(configuration));
    // The kernel reports resolved paths, so the root is resolved too before the two are compared.
    const fs::path canonical = fs::canonical(root);
    // Gives the index of the first match at or after `from`, or the log's size when there is none,
    // which is why the checks compare with size().
    const auto position = [&](const std::function<bool(const Synced&)>& match, std::size_t from = 0) {
        const auto found = std::find_if(log->begin() + static_cast<std::ptrdiff_t>(from), log->end(), match);
        return static_cast<std::size_t>(found - log->begin());
    };

    // Built through the fixture's store, which shares the root with the recording one, so this
    // reading adds nothing to the log.
    const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new");
    const auto receipt = recorded.admitMutation(request);
    const fs::path transaction = canonical / "transactions" / receipt.transactionID;
    const std::size_t marker = position([&](const Synced& synced) {
        return synced.path.parent_path() == transaction && synced.content == "COMMITTED";
    });
    ASSERT_LT(marker, log->size());
    // The search starts at the marker, because the same directory is flushed earlier as well,
    // after its record and PREPARED. A search from 0 would find an earlier flush and prove nothing
    // about the commit.
    const std::size_t directory = position([&](const Synced& synced) { return synced.path == transaction; }, marker);
    ASSERT_LT(directory, log->size());
    // Searched from the previous hit again: "pending" is also flushed when the entry is made, and
    // here the flush after its removal counts.
    const std::size_t pending =
        position([&](const Synced& synced) { return synced.path == canonical / "transactions" / "pending"; },
                 directory);
    EXPECT_LT(pending, log->size());
    EXPECT_EQ(log->back().path, canonical / "transactions" / "pending") << "removing the entry is the last step";

    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = admissionCheckout();
    locator.requestID = "unprepared";
    // An empty directory under an ID that was never admitted. The log is cleared next, so a flush
    // of "transactions" found afterwards must come from the removal.
    protected_view_store_test_support::makeDirectory(root / "transactions" / locator.digest());
    log->clear();
    EXPECT_EQ(Internals::replayedMutation(recorded, "unprepared", hashOf("request")), std::nullopt);
    EXPECT_LT(position([&](const Synced& synced) { return synced.path == canonical / "transactions"; }), log->size());
}

// Every durable step of an admission goes through the store's barrier in
// the order a crash needs, and a directory whose entry the call has already
// made durable is not flushed into its parent again: the store root once for
// the directories the records go into, the new overlay's entry once, when it
// is made, and the new transaction's once, however many records and markers
// go into each. The content store's flushes are its own and come first.
TEST_F(ProtectedViewStoreAdmissionTest, EachDurableStepOfAnAdmissionIsFlushedOnceInOrder) {
    // The flushed paths are taken relative to this one, so it has to be free of symbolic links,
    // like the paths read from /proc.
    const fs::path canonical = fs::canonical(root);
    auto flushed = std::make_shared<std::vector<std::string>>();
    auto configuration = admissionConfiguration(root, clock);
    configuration.durabilityBarrier = TrustedDurabilityBarrier(
        [flushed, canonical](int descriptor) {
            // Turns each flushed path into a role, because overlay IDs, transaction IDs and
            // temporary names cannot be written into a fixed list.
            const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
            std::vector<std::string> parts;
            for (const auto& part : path.lexically_relative(canonical)) {
                parts.push_back(part.string());
            }
            // The store root and its parent, each directory of the view
            // history by its role, and a temporary by the directory it is
            // made in.
            const auto temporary = [&](std::size_t depth) { return parts.size() == depth ? "/tmp" : ""; };
            // Stays "other" for a path that no branch knows, which then fails the comparison if it
            // falls among the compared steps.
            std::string label = "other";
            // A path with no relative form gives no parts, and the empty branch keeps parts[0]
            // from being read. The root itself comes out as "." and its parent as "..".
            if (parts.empty()) {
            } else if (parts[0] == ".") {
                label = "root";
            } else if (parts[0] == "..") {
                label = "root's parent";
            } else if (parts[0].rfind("content-", 0) == 0) {
                label = "content";
            } else if (parts[0] == "overlays") {
                // Depth tells the roles apart: "overlays" is one part, an overlay's directory two,
                // and a file in it three, which adds the suffix.
                label = parts.size() == 1 ? "overlays" : std::string("overlay") + temporary(3);
            } else if (parts[0] == "transactions") {
                // "pending" is singled out before the general case, since it sits beside the
                // transaction directories at the same depth.
                label = parts.size() == 1 ? "transactions"
                        : parts[1] == "pending" ? std::string("pending") + temporary(3)
                                                : std::string("transaction") + temporary(3);
            } else if (parts[0] == "routes" || parts[0] == "views") {
                // Records lie directly in these two directories, so a temporary is at depth 2 here
                // and not at 3.
                label = parts[0] + temporary(2);
            } else if (parts.size() == 1) {
                // Takes other names directly in the root; among the compared steps this is the
                // published pointer's temporary.
                label = "root/tmp";
            }
            flushed->push_back(label);
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    const Store flushing(std::move(configuration));
    // The first admission makes the content store's directories; the
    // second, of another file, finds them there.
    *clock += 1;
    ASSERT_EQ(outcomeOf([&] {
                  static_cast<void>(flushing.admitMutation(createRequest(
                      publishedState(flushing), "earlier", idOf("earlier"), admissionRootID(), "e", "earlier")));
              }),
              "ok");
    // Drops the flushes of the opening and of the first admission, so the list holds the second
    // admission's alone.
    flushed->clear();
    *clock += 1;
    static_cast<void>(flushing.admitMutation(
        createRequest(publishedState(flushing), "flushed", idOf("flushed"), admissionRootID(), "f", "flushed")));

    // The content comes first, with flushes of its own; the history's steps
    // begin with the one flush of the root right before the new overlay is
    // made.
    const auto made = std::find(flushed->begin(), flushed->end(), "overlay");
    // The three assertions guarantee at least two entries before the first "overlay", so the steps
    // back by one and by two stay inside the vector.
    ASSERT_NE(made, flushed->end());
    ASSERT_NE(made, flushed->begin());
    ASSERT_NE(std::prev(made), flushed->begin());
    // The entry right before "overlay" is the root's flush, and the one before that is the last of
    // the content. Were the root flushed twice in a row, "root" would stand here.
    EXPECT_EQ(*std::prev(made, 2), "content");
    const std::vector<std::string> steps(std::prev(made), flushed->end());
    const std::vector<std::string> expected = {
        // One flush of the root makes the entries of "overlays", "routes",
        // "views" and "transactions" durable.
        "root",
        // The overlay directory is made and its entry flushed into
        // "overlays"; its log, checkpoint and seal, each durable before the
        // next.
        "overlay", "overlays", "overlay/tmp", "overlay", "overlay/tmp", "overlay", "overlay/tmp", "overlay",
        // The route and the view.
        "routes/tmp", "routes", "views/tmp", "views",
        // The transaction directory, made and flushed into "transactions"
        // with "pending" beside it, then its pending entry, record and
        // "PREPARED".
        "transaction", "transactions", "pending/tmp", "pending", "transaction/tmp", "transaction",
        "transaction/tmp", "transaction",
        // The pointer: the root's entry in its parent, the temporary, the
        // root after the rename.
        "root's parent", "root/tmp", "root",
        // "COMMITTED", then the pending entry's removal.
        "transaction/tmp", "transaction", "pending"};
    // Equality over all 27 entries, so a repeated flush fails just as a lost or misplaced one
    // does.
    EXPECT_EQ(steps, expected);
}

// A mutation that converts but would not apply is refused by the trial
// application, before any overlay, route, view or transaction is written.
TEST_F(ProtectedViewStoreAdmissionTest, AMutationThatWouldNotApplyIsRefusedBeforeAnythingIsWritten) {
    *clock += 1;
    // Gives "docs" a child directory, which the cycle row needs as its target.
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "sub", idOf("sub"), idOf("docs"), "sub")), "ok");
    const auto s = state();
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        std::string outcome;
    };
    // The IDs, parents and pins of these requests are in order, so conversion lets them through,
    // and the fault shows when the change meets the tree. "sub" lies below "docs", so that move
    // would cut both off from the root. The other two want the name "docs" in the root, where it
    // is taken.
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
    // None of the rows carries content, so not even a stored chunk is allowed as a difference.
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(store->currentView(), s.view);
}

TEST_F(ProtectedViewStoreAdmissionTest, WithoutAPublishedViewNothingIsAdmitted) {
    const fs::path empty = tree / "empty";
    protected_view_store_test_support::makeDirectory(empty);
    const Store bare(admissionConfiguration(empty, clock));
    // Made from the fixture's store, because publishedState needs a published view and the bare
    // store has none. The refusal names the absent view and not the foreign hashes.
    auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new");
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(bare.admitMutation(request)); }), R"(invalidInput("published view"))");
}

// An overlay at the fold threshold (min(maximumOverlayOperations, 256)) is
// folded: the view's tree becomes a generation and the next event starts an
// empty overlay on it. Without the fold every admission past the bound would
// be refused for good.
TEST_F(ProtectedViewStoreAdmissionTest, AFullOverlayFoldsIntoAGenerationAndAdmissionsGoOn) {
    // Both bounds are below 256, so the bound itself is the threshold.
    for (const std::int64_t operations : {std::int64_t{3}, std::int64_t{5}}) {
        SCOPED_TRACE(operations);
        auto limits = admissionLimits();
        limits.maximumOverlayOperations = operations;
        open("fold-" + std::to_string(operations), 4, limits);
        std::vector<std::int64_t> sequences;
        // Runs far enough for two folds: with 3 operations there are 7 admissions, and the 4th and
        // the 7th find three events and fold.
        for (std::int64_t index = 1; index <= 2 * operations + 1; ++index) {
            const auto before = state();
            *clock += 1;
            const auto receipt = admit(createRequest(before, "r-" + std::to_string(index),
                                                     idOf("d" + std::to_string(index)), admissionRootID(),
                                                     "d" + std::to_string(index)));
            const auto after = state();
            sequences.push_back(after.events.back().sequence);
            // Holds with and without a fold, so no node is lost or doubled when the overlay is
            // replaced.
            EXPECT_EQ(after.nodes.size(), before.nodes.size() + 1);
            EXPECT_EQ(receipt.checkpointHash, Internals::readAndVerifyRoute(*store, after.view.overlayRouteHash)
                                                  .overlay.checkpointHash);
            // Judged by the events before the admission: a full overlay is folded by the admission
            // that finds it full, not by the one that fills it.
            if (static_cast<std::int64_t>(before.events.size()) < operations) {
                EXPECT_EQ(after.view.generationID, before.view.generationID);
                continue;
            }
            // The folded generation holds the whole tree before the mutation.
            EXPECT_NE(after.view.generationID, before.view.generationID);
            // The overlay starts over with the new mutation as its single event and an event chain
            // of its own. The view chain is not cut: the parent is still the view from before the
            // fold, so the fold publishes no view in between.
            EXPECT_EQ(after.events.size(), 1u);
            EXPECT_EQ(after.events.front().previousEventHash, std::nullopt);
            EXPECT_EQ(after.view.parentViewHash, std::optional(before.view.viewHash));
            const auto generation = TrustedCanonical::decode<TrustedGenerationReceipt>(
                test_support::readFile(root / "generations" / after.view.generationID / "receipt.json"));
            // The fold's origin can be read from the receipt: the folded view's hash stands in the
            // source ref and as the commit ID. The epoch equals the bound at both folds, so it
            // does not add up across them.
            EXPECT_EQ(generation.sourceRef, "trusted-overlay-fold/" + before.view.viewHash);
            EXPECT_EQ(generation.sourceEpoch, operations);
            EXPECT_EQ(generation.semanticCommitID, before.view.viewHash);
            EXPECT_EQ(generation.inventoryCount, static_cast<std::int64_t>(before.nodes.size()));
            // Without any events the new generation must give the same nodes, item versions
            // included; otherwise a version pinned before the fold would no longer match.
            EXPECT_EQ(Internals::materialize(*store, after.view.generationID, {}, true), before.nodes);
        }
        std::vector<std::int64_t> expected;
        for (std::int64_t index = 0; index < 2 * operations + 1; ++index) {
            // The first run counts from 1 to the bound, and each fold starts again at 1. For a
            // bound of 3 the seven values are 1, 2, 3, 1, 2, 3, 1.
            expected.push_back(index < operations ? index + 1 : (index - operations) % operations + 1);
        }
        EXPECT_EQ(sequences, expected);
        EXPECT_EQ(outcomeOf([&] { store->validateChunkedContentActivationReadiness(); }), "ok");
    }
}

// --- Normalisation --------------------------------------------------------------------------

TEST_F(ProtectedViewStoreAdmissionTest, NormalisationRefusesEachFieldWithItsReason) {
    const auto s = state();
    // Valid as it stands, so a refusal comes from what the row changes. Fields that a modify does
    // not use, such as parent and name, can be tested on it too, because normalisation checks the
    // form of a field and leaves its fit to the kind to the conversion.
    const auto base = modifyRequest(s, "request", idOf("a"), "text");
    // Still 64 characters long, with the case of the first one wrong, so it is refused for its
    // case and not for its length.
    const std::string upper = "A" + hashOf("x").substr(1);
    struct Row {
        const char* what;
        std::function<void(TrustedMutationRequest&)> change;
        std::string outcome;
    };
    // The length of the request ID is tested on both sides of its bound: 512 passes and 513 is
    // refused.
    const std::vector<Row> rows{
        {"empty request id", [](auto& r) { r.requestID = ""; }, R"(invalidInput("request id"))"},
        {"request id with a space at its end", [](auto& r) { r.requestID = "id "; }, R"(invalidInput("request id"))"},
        {"request id with a control", [](auto& r) { r.requestID = "a\x01z"; }, R"(invalidInput("request id"))"},
        {"request id of 513", [](auto& r) { r.requestID = std::string(513, 'r'); }, R"(invalidInput("request id"))"},
        {"request id of 512", [](auto& r) { r.requestID = std::string(512, 'r'); }, "ok"},
        {"upper-case view hash", [&](auto& r) { r.expectedViewHash = upper; }, R"(invalidInput("expected view hash"))"},
        {"short route hash", [](auto& r) { r.expectedRouteHash = "abc"; }, R"(invalidInput("expected route hash"))"},
        {"upper-case logical id", [&](auto& r) { r.logicalID = upper; }, R"(invalidInput("logical id"))"},
        {"upper-case parent", [&](auto& r) { r.parentLogicalID = upper; }, R"(invalidInput("parent logical id"))"},
        {"name with a slash", [](auto& r) { r.name = "a/b"; }, R"(invalidInput("node name"))"},
        {"name ..", [](auto& r) { r.name = ".."; }, R"(invalidInput("node name"))"},
        {"empty name", [](auto& r) { r.name = ""; }, R"(invalidInput("node name"))"},
        {"upper-case replaced", [&](auto& r) { r.replacedLogicalID = upper; },
         R"(invalidInput("replaced logical id"))"},
        {"metadata inode 1", [](auto& r) { r.metadata = TrustedNodeMetadata{1, 0644, 1, 2}; },
         R"(invalidInput("node metadata"))"},
        {"metadata mode 01000", [](auto& r) { r.metadata = TrustedNodeMetadata{9, 01000, 1, 2}; },
         R"(invalidInput("node metadata"))"},
        {"metadata created after modified", [](auto& r) { r.metadata = TrustedNodeMetadata{9, 0644, 3, 2}; },
         R"(invalidInput("node metadata"))"},
        {"metadata before 1970", [](auto& r) { r.metadata = TrustedNodeMetadata{9, 0644, -1, 2}; },
         R"(invalidInput("node metadata"))"},
        {"too many preconditions",
         [&](auto& r) { r.preconditions.assign(1025, TrustedItemPrecondition{idOf("a"), std::nullopt}); },
         R"(limitExceeded("mutation preconditions"))"},
        {"upper-case precondition", [&](auto& r) { r.preconditions.push_back({upper, std::nullopt}); },
         R"(invalidInput("precondition logical id"))"},
        {"upper-case precondition version", [&](auto& r) { r.preconditions.push_back({idOf("z"), upper}); },
         R"(invalidInput("precondition version"))"},
        // The first fault in the table's order is the one reported.
        {"bad view hash and bad name", [](auto& r) {
             // The view hash is checked ahead of the name, so the fault in the name stays
             // unreported.
             r.expectedViewHash = "";
             r.name = "/";
         }, R"(invalidInput("expected view hash"))"},
        {"bad name and bad replaced id", [&](auto& r) {
             r.name = "..";
             r.replacedLogicalID = upper;
         }, R"(invalidInput("node name"))"},
        {"bad metadata and too many preconditions", [&](auto& r) {
             // The metadata is checked before the preconditions are counted, so the caller does
             // not see limitExceeded here.
             r.metadata = TrustedNodeMetadata{1, 0644, 1, 2};
             r.preconditions.assign(1025, TrustedItemPrecondition{idOf("a"), std::nullopt});
         }, R"(invalidInput("node metadata"))"},
        // Preconditions are checked in their sorted order: the malformed ID
        // sorts before the entry with the malformed version given first.
        {"bad version given before a bad id sorting first", [&](auto& r) {
             // The ID starting with "0" sorts before the one of all "f", so its upper-case letters
             // are met first although it was given second. In the order given, the malformed
             // version would have been reported instead.
             r.preconditions = {{std::string(64, 'f'), upper}, {"0" + std::string(63, 'A'), std::nullopt}};
         }, R"(invalidInput("precondition logical id"))"},
    };
    for (const auto& row : rows) {
        auto request = base;
        row.change(request);
        EXPECT_EQ(outcomeOf([&] { Internals::normalizeMutationRequest(*store, request); }), row.outcome) << row.what;
    }
}

TEST_F(ProtectedViewStoreAdmissionTest, NormalisationSortsPreconditionsAndHashesTheBytesNotCarriedInTheIdentity) {
    // Starts from requestOn instead of createRequest, so that the test sets the preconditions
    // itself.
    auto request = requestOn(state(), "request", Kind::createFile, idOf("new"));
    request.parentLogicalID = admissionRootID();
    request.name = "new";
    request.bytes = bytesOf("content");
    const std::string low = std::string(64, '0');
    const std::string high = std::string(64, 'f');
    // Unsorted, with one ID named twice. Sorting goes by logical ID and leaves entries of the same
    // ID in the order given, so the version hashed from "2" stays ahead of the one from "1", and
    // nothing is merged.
    request.preconditions = {{high, std::nullopt}, {low, hashOf("2")}, {low, hashOf("1")}};
    const auto normalized = Internals::normalizeMutationRequest(*store, request);
    const std::vector<TrustedItemPrecondition> sorted{{low, hashOf("2")}, {low, hashOf("1")}, {high, std::nullopt}};
    EXPECT_EQ(normalized.preconditions, sorted);
    // Since the identity holds the sorted list, a request that lists distinct IDs in another order
    // still counts as the same request.
    EXPECT_EQ(normalized.identity.preconditions, sorted);
    // The identity stands for the bytes by their digest and size, 7 for "content", while the bytes
    // themselves travel beside it.
    EXPECT_EQ(normalized.identity.contentDigest, std::optional(hashOf("content")));
    EXPECT_EQ(normalized.identity.size, std::optional<std::int64_t>(7));
    EXPECT_EQ(normalized.bytes, request.bytes);
    // Without bytes neither digest nor size is in the identity.
    request.bytes.reset();
    // A file without bytes passes here and is refused later by the conversion. Its digest must
    // differ all the same, so that a retry without the bytes is not taken for the first request.
    const auto bare = Internals::normalizeMutationRequest(*store, request).identity;
    EXPECT_FALSE(bare.contentDigest.has_value());
    EXPECT_FALSE(bare.size.has_value());
    EXPECT_NE(bare.digest(), normalized.identity.digest());
}

// --- Conversion per kind --------------------------------------------------------------------

TEST_F(ProtectedViewStoreAdmissionTest, PersistedMutationRefusesEachKindsFaults) {
    // A tree with a subdirectory and a file in it to test replacements and
    // recursive deletes against.
    *clock += 1;
    // The tree becomes a root with "docs" and "empty", "docs" with "a.txt" and "sub", and "sub"
    // with "leaf". Each request is made from a new state(), as the admission before it has moved
    // the view.
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "sub", idOf("sub"), idOf("docs"), "sub")), "ok");
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "leaf", idOf("leaf"), idOf("sub"), "leaf", std::string("l"))),
              "ok");
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "empty", idOf("empty"), admissionRootID(), "empty")), "ok");
    const auto s = state();
    // A precondition at the item's current version, which is what the rows call pinned.
    const auto pin = [&](const std::string& id) { return TrustedItemPrecondition{id, versionOf(s, id)}; };
    // Changes a copy, so one base request can serve several rows.
    const auto with = [](TrustedMutationRequest request, const std::function<void(TrustedMutationRequest&)>& change) {
        change(request);
        return request;
    };
    const auto createDir = createRequest(s, "x", idOf("new"), admissionRootID(), "new");
    const auto createFile = createRequest(s, "x", idOf("new"), admissionRootID(), "new", std::string("n"));
    const auto modify = modifyRequest(s, "x", idOf("a"), "m");
    const auto rename = renameRequest(s, "x", idOf("sub"), admissionRootID(), "moved");
    // Pins both "sub" and "leaf", so a row can take one entry away or add one too many.
    const auto remove = deleteRequest(s, "x", idOf("sub"));
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        // Selects the stricter rules of the rows called authority-bound: the parent must be pinned
        // as well, and metadata must be supplied.
        bool requireExplicit;
        std::string outcome;
    };
    // A refusal names the kind or the failed rule and not the field: five different faults of a
    // directory create all read "create directory mutation".
    const std::vector<Row> rows{
        {"create over an existing id", with(createDir, [](auto& r) { r.logicalID = idOf("a"); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"create below a file", with(createDir, [](auto& r) { r.parentLogicalID = idOf("a"); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"create without a name", with(createDir, [](auto& r) { r.name.reset(); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"directory with bytes", with(createDir, [](auto& r) { r.bytes = bytesOf("b"); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"create without its absence precondition", with(createDir, [](auto& r) { r.preconditions.clear(); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"file without bytes", with(createFile, [](auto& r) { r.bytes.reset(); }), false,
         R"(invalidInput("create file mutation"))"},
        {"authority-bound create without the parent pinned", createFile, true,
         R"(invalidInput("create file mutation"))"},
        {"authority-bound create without metadata",
         with(createFile, [&](auto& r) { r.preconditions.push_back(pin(admissionRootID())); }), true,
         R"(invalidInput("explicit node metadata"))"},
        {"authority-bound create", with(createFile, [&](auto& r) {
             // The pin and the metadata together satisfy the strict rules. The row before this one
             // has the pin alone and is refused for the metadata.
             r.preconditions.push_back(pin(admissionRootID()));
             r.metadata = TrustedNodeMetadata{99, 0644, 1, 2};
         }), true, "ok"},
        {"modify of a directory", with(modify, [&](auto& r) {
             // The pin moves with the target, so the kind of the node is the one thing wrong.
             r.logicalID = idOf("docs");
             r.preconditions = {pin(idOf("docs"))};
         }), false, R"(invalidInput("modify file mutation"))"},
        {"modify with a name", with(modify, [](auto& r) { r.name = "n"; }), false,
         R"(invalidInput("modify file mutation"))"},
        {"modify without the target pinned", with(modify, [](auto& r) { r.preconditions.clear(); }), false,
         R"(invalidInput("modify file mutation"))"},
        {"modify pinned at another version",
         with(modify, [](auto& r) { r.preconditions = {{idOf("a"), hashOf("old")}}; }), false,
         R"(invalidInput("modify file mutation"))"},
        {"rename of the root", with(rename, [&](auto& r) {
             // Correctly pinned, so the refusal is due to the root itself, which cannot be
             // renamed.
             r.logicalID = admissionRootID();
             r.preconditions = {pin(admissionRootID())};
         }), false, R"(invalidInput("rename mutation"))"},
        {"rename below a file", with(rename, [](auto& r) { r.parentLogicalID = idOf("a"); }), false,
         R"(invalidInput("rename mutation"))"},
        {"rename with bytes", with(rename, [](auto& r) { r.bytes = bytesOf("b"); }), false,
         R"(invalidInput("rename mutation"))"},
        {"authority-bound rename without the new parent pinned", rename, true, R"(invalidInput("rename mutation"))"},
        {"replacing a non-empty directory", with(rename, [&](auto& r) {
             // Both items are pinned and of the same kind; "sub" still holds "leaf", and that
             // alone rules it out as the item replaced.
             r.logicalID = idOf("empty");
             r.parentLogicalID = idOf("docs");
             r.name = "sub";
             r.replacedLogicalID = idOf("sub");
             r.preconditions = {pin(idOf("empty")), pin(idOf("sub"))};
         }), false, R"(invalidInput("rename replacement mutation"))"},
        {"replacing another kind", with(rename, [&](auto& r) {
             // "empty" is a directory and "a.txt" a file, so the replacement fails although both
             // are pinned.
             r.logicalID = idOf("empty");
             r.parentLogicalID = idOf("docs");
             r.name = "a.txt";
             r.replacedLogicalID = idOf("a");
             r.preconditions = {pin(idOf("empty")), pin(idOf("a"))};
         }), false, R"(invalidInput("rename replacement mutation"))"},
        {"replacement not pinned", with(rename, [&](auto& r) {
             // The preconditions are still those of the base request and pin just "sub". The
             // passing row below differs from this one by the pin on "empty".
             r.logicalID = idOf("sub");
             r.parentLogicalID = admissionRootID();
             r.name = "empty";
             r.replacedLogicalID = idOf("empty");
         }), false, R"(invalidInput("rename replacement mutation"))"},
        {"replacing an empty directory", with(rename, [&](auto& r) {
             r.logicalID = idOf("sub");
             r.parentLogicalID = admissionRootID();
             r.name = "empty";
             r.replacedLogicalID = idOf("empty");
             r.preconditions = {pin(idOf("sub")), pin(idOf("empty"))};
         }), false, "ok"},
        {"delete of the root", with(remove, [&](auto& r) {
             // The root's descendants are not pinned, yet the refusal is the general one and not
             // that of the recursive preconditions, so the root is ruled out before the subtree is
             // compared.
             r.logicalID = admissionRootID();
             r.preconditions = {pin(admissionRootID())};
         }), false, R"(invalidInput("delete mutation"))"},
        {"delete with a name", with(remove, [](auto& r) { r.name = "n"; }), false,
         R"(invalidInput("delete mutation"))"},
        {"delete with metadata", with(remove, [](auto& r) { r.metadata = TrustedNodeMetadata{9, 0755, 1, 2}; }),
         false, R"(invalidInput("delete metadata"))"},
        {"directory delete missing a descendant", with(remove, [&](auto& r) { r.preconditions = {pin(idOf("sub"))}; }),
         false, R"(invalidInput("recursive delete preconditions"))"},
        {"directory delete naming one more",
         with(remove, [&](auto& r) { r.preconditions.push_back(pin(idOf("a"))); }), false,
         R"(invalidInput("recursive delete preconditions"))"},
        {"directory delete naming its subtree", remove, false, "ok"},
    };
    for (const auto& row : rows) {
        // Runs outside outcomeOf, so a row that normalisation refuses would fail the test with an
        // exception instead of being credited to the conversion.
        const auto normalized = Internals::normalizeMutationRequest(*store, row.request);
        EXPECT_EQ(outcomeOf([&] {
                      Internals::persistedMutation(*store, normalized, s.nodes, normalized.identity.digest(),
                                                   row.requireExplicit);
                  }),
                  row.outcome)
            << row.what;
    }
}

// The item version a conversion records is the one application derives,
// with metadata derived (direct admission) or supplied (the explicit road).
TEST_F(ProtectedViewStoreAdmissionTest, TheRecordedItemVersionIsTheOneApplicationDerives) {
    const auto s = state();
    // The explicit road asks for the parent's pin and for supplied metadata, so both are added to
    // what otherwise equals the derived create.
    auto explicitCreate = createRequest(s, "x", idOf("new"), idOf("docs"), "new.txt", std::string("n"));
    explicitCreate.preconditions.push_back({idOf("docs"), versionOf(s, idOf("docs"))});
    explicitCreate.metadata = TrustedNodeMetadata{99, 0644, 1, 2};
    auto explicitModify = modifyRequest(s, "x", idOf("a"), "m");
    // Repeats inode 4, mode 0644 and creation time 1000 and moves the modification time from 2000
    // to 2500, as the update rule demands of supplied metadata.
    explicitModify.metadata = TrustedNodeMetadata{4, 0644, 1000, 2500};
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        bool requireExplicit;
    };
    // No delete is listed, since it leaves no node whose version could be compared.
    const std::vector<Row> rows{
        {"derived create directory", createRequest(s, "x", idOf("new"), idOf("docs"), "new"), false},
        {"derived create file", createRequest(s, "x", idOf("new"), idOf("docs"), "new.txt", std::string("n")), false},
        {"derived modify", modifyRequest(s, "x", idOf("a"), "m"), false},
        {"derived rename", renameRequest(s, "x", idOf("docs"), admissionRootID(), "papers"), false},
        {"explicit create", explicitCreate, true},
        {"explicit modify", explicitModify, true},
    };
    // Hands application the root ID and the store's own content authority, so that it works on the
    // same ground as the conversion.
    const auto context = TrustedNodeMapApplication::Context::over(admissionRootID(),
                                                                  *store->governedContentAuthorityHandle());
    for (const auto& row : rows) {
        const auto normalized = Internals::normalizeMutationRequest(*store, row.request);
        const auto record = Internals::persistedMutation(*store, normalized, s.nodes, normalized.identity.digest(),
                                                         row.requireExplicit);
        // A copy for each row, because apply changes the map in place and the next row must start
        // from the published tree again.
        auto nodes = s.nodes;
        ASSERT_EQ(outcomeOf([&] { TrustedNodeMapApplication::apply(record, nodes, true, true, context); }), "ok")
            << row.what;
        // The conversion fixes this version before the mutation is applied. If the two differed, a
        // published event would contradict the node it produces.
        ASSERT_TRUE(record.resultingItemVersion.has_value()) << row.what;
        EXPECT_EQ(nodes.at(row.request.logicalID).itemVersion, *record.resultingItemVersion) << row.what;
    }
}

// --- The published history, read afresh by every admission ------------------------------------

// An admission verifies the published view once and reuses what it verified
// for the rest of the call, never into the next: a record of the published
// history changed on disk after one admission is refused by the next, which
// then writes nothing.
TEST_F(ProtectedViewStoreAdmissionTest, EachAdmissionVerifiesThePublishedHistoryAfresh) {
    // Each case gives the record to change, where it lies for a given state, and the refusal
    // expected. The path functions read `root` and `store` when they are called, so they must run
    // after open has set up the case's own store.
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
        // Succeeds, so the store object has just verified its history. The same object takes the
        // second request, and a result carried over between the calls would let the change on disk
        // pass unnoticed.
        ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "first", idOf("n1"), admissionRootID(), "n1")), "ok");
        const auto published = state();
        const fs::path changed = row.path(published);
        // One added newline leaves the meaning of the JSON alone, so the refusal has to come from
        // a comparison of the exact bytes or their digest.
        test_support::writeFile(changed, test_support::readFile(changed) + "\n", 0400);
        // Taken after the change on disk, so the one thing it can reveal is a write by the refused
        // admission.
        const auto before = snapshot(root);
        *clock += 1;
        // Uses the state read before the change. Calling state() here would read the changed
        // record itself and could fail outside the admission.
        EXPECT_EQ(outcomeOfAdmitting(createRequest(published, "second", idOf("n2"), admissionRootID(), "n2")),
                  row.refusal);
        EXPECT_EQ(snapshot(root), before);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
