/*
 * Builds a small view in a temporary store and checks the reads that `withVerifiedProjection`
 * hands to its body. The fixture opens the store on a fixed clock, and `view()` writes a
 * generation, a route and a view, returning the coordinate that the tests read by. The tests take
 * the store's own calls on the same coordinate as the expected answer where they can, so results,
 * refusals and receipts must agree between the two ways of reading. The last two tests break the
 * coordinate or the stored content and require that the body is not entered.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// Reads of one verified view: the view verified once, then attribute reads
// and listings answered from that one node map, exactly as the store's own
// reads of the view answer them.

namespace orvel::trusted_core::protected_view_store_verified_reads_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using trusted_core::testing::outcomeOf;
using Store = TrustedProtectedViewStore;
using Reads = TrustedProtectedViewStore::VerifiedProjectionReads;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Cursor = TrustedProjectionEnumerationCursor;

class ProtectedViewStoreVerifiedReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(tree / "store");
        Store::Configuration configuration;
        configuration.root = tree / "store";
        configuration.checkoutID = "checkout-1";
        configuration.limits = TrustedViewStoreLimits::canonicalVector();
        // Room for the nine entries `view()` writes, with plenty to spare.
        configuration.limits.maximumGenerationEntries = 2048;
        // A constant clock keeps the time the store sees the same from run to run.
        configuration.now = [] { return Store::canonicalVectorMilliseconds; };
        store.emplace(std::move(configuration));
    }

    const std::string& rootID() const { return store->authoritativeRootLogicalID(); }

    // The root with "docs/" (five files), "a.txt" and an empty "empty/".
    TrustedProjectionViewCoordinate view() const {
        // Although const, this writes to the store: a generation, then a route over it, then a
        // view binding the two. Each step needs the identifier the one before returned, so the
        // order is fixed.
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = hashOf("verified reads");
        input.entries.push_back(Entry::directory(rootID(), std::nullopt, "", meta(2)));
        input.entries.push_back(Entry::directory(idOf("docs"), rootID(), "docs", meta(3)));
        input.entries.push_back(Entry::file(idOf("a"), rootID(), "a.txt", bytesOf("hello"), meta(4, 0644)));
        input.entries.push_back(Entry::directory(idOf("empty"), rootID(), "empty", meta(5)));
        for (std::uint64_t index = 0; index < 5; ++index) {
            // The five files have different names and identities but the same bytes, so files and
            // distinct contents differ in number: six files with "a.txt", two contents.
            input.entries.push_back(Entry::file(idOf("f" + std::to_string(index)), idOf("docs"),
                                                "f" + std::to_string(index), bytesOf("same"), meta(6 + index, 0644)));
        }
        const auto generation = store->prepareGeneration(input).generationID;
        // No events are passed, so the view shows the generation's entries as they were written.
        const auto route = Internals::buildOverlayRoute(*store, generation, {});
        const auto receipt = Internals::persistView(*store, generation, route);
        return {receipt.viewHash, receipt.generationID, receipt.overlayRouteHash};
    }

    // Declared before the store so that it is destroyed after it: the directory outlives the store
    // object using it.
    test_support::TempTree tree;
    // Optional because the store can be built only in `SetUp`, once its root directory exists.
    std::optional<Store> store;
};

TEST_F(ProtectedViewStoreVerifiedReadsTest, ReadsAnswerAsTheStoresOwnReadsOfTheView) {
    const auto coordinate = view();
    const std::vector<std::string> directories{rootID(), idOf("docs"), idOf("empty")};
    // Without this flag the test would pass with its expectations unevaluated if the body were
    // never called.
    bool ran = false;
    const auto receipt = store->withVerifiedProjection(coordinate, [&](const Reads& reads) {
        ran = true;
        EXPECT_EQ(reads.authoritativeRootLogicalID(), rootID());
        EXPECT_EQ(reads.limits(), store->limits());
        for (const auto& directory : directories) {
            SCOPED_TRACE(directory);
            EXPECT_EQ(reads.projectionAttributes(coordinate, directory), store->projectionAttributes(coordinate, directory));
            // A limit of 2 forces paging: the five files of "docs" come as 2, 2 and 1. A limit of
            // 1024 is the largest accepted, as the next test shows by having 1025 refused.
            for (const std::int64_t limit : {std::int64_t{2}, std::int64_t{1024}}) {
                std::optional<Cursor> cursor;
                // Bounds the loop at eight pages, so a cursor that never ends fails the comparison
                // or stops instead of hanging the test.
                int pages = 0;
                do {
                    const auto page = reads.projectionEnumerate(coordinate, directory, cursor, limit);
                    EXPECT_EQ(page, store->projectionEnumerate(coordinate, directory, cursor, limit));
                    cursor = page.nextCursor;
                } while (cursor && ++pages < 8);
            }
        }
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(receipt, store->verifyProjection(coordinate));
    // Six is the number of file entries: "a.txt" and the five in "docs". Counting distinct
    // contents would give 2, and counting every entry 9.
    EXPECT_EQ(receipt.verifiedObjectCount, 6);
}

TEST_F(ProtectedViewStoreVerifiedReadsTest, ReadsRefuseWhatTheStoresReadsRefuseAndAnyOtherView) {
    const auto coordinate = view();
    // Only the view hash differs, so the refusals below come from the coordinate and not from the
    // root directory asked for, which exists.
    auto other = coordinate;
    other.viewHash = hashOf("other view");
    store->withVerifiedProjection(coordinate, [&](const Reads& reads) {
        EXPECT_EQ(outcomeOf([&] { reads.projectionAttributes(coordinate, idOf("missing")); }), "nodeNotFound");
        EXPECT_EQ(outcomeOf([&] { reads.projectionEnumerate(coordinate, idOf("a"), std::nullopt, 10); }),
                  "notDirectory");
        EXPECT_EQ(outcomeOf([&] { reads.projectionEnumerate(coordinate, idOf("missing"), std::nullopt, 10); }),
                  "nodeNotFound");
        for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1025}}) {
            EXPECT_EQ(outcomeOf([&] { reads.projectionEnumerate(coordinate, rootID(), std::nullopt, limit); }),
                      "limitExceeded(\"projection enumeration page\")");
        }
        const auto first = reads.projectionEnumerate(coordinate, idOf("docs"), std::nullopt, 2);
        // A failed assertion here returns from the lambda only; the test function itself goes on
        // after the call.
        ASSERT_TRUE(first.nextCursor);
        // The cursor was issued for "docs" and is presented for the root. The store's own outcome
        // is the expectation, so both must treat the foreign cursor alike.
        EXPECT_EQ(outcomeOf([&] { reads.projectionEnumerate(coordinate, rootID(), first.nextCursor, 10); }),
                  outcomeOf([&] { store->projectionEnumerate(coordinate, rootID(), first.nextCursor, 10); }));
        EXPECT_EQ(outcomeOf([&] { reads.projectionAttributes(other, rootID()); }),
                  "invalidInput(\"verified projection view\")");
        EXPECT_EQ(outcomeOf([&] { reads.projectionEnumerate(other, rootID(), std::nullopt, 10); }),
                  "invalidInput(\"verified projection view\")");
    });
}

TEST_F(ProtectedViewStoreVerifiedReadsTest, TheBodyRunsOnlyOnAViewThatVerifies) {
    const auto coordinate = view();
    auto unbound = coordinate;
    // The view hash stays that of a stored view while the route hash no longer matches it.
    unbound.routeHash = hashOf("other route");
    bool ran = false;
    EXPECT_EQ(outcomeOf([&] { store->withVerifiedProjection(unbound, [&](const Reads&) { ran = true; }); }),
              outcomeOf([&] { store->verifyProjection(unbound); }));
    EXPECT_FALSE(ran);
    // Errors of the body pass out unchanged.
    EXPECT_EQ(outcomeOf([&] {
                  store->withVerifiedProjection(coordinate, [](const Reads&) {
                      throw TrustedViewStoreError::conflict("from the body");
                  });
              }),
              "conflict(\"from the body\")");
}

// The verification before the body is the full one: a view whose structure
// holds but one of whose files lost its content runs no body and fails as
// `verifyProjection` fails.
TEST_F(ProtectedViewStoreVerifiedReadsTest, TheBodyRunsOnlyOnAViewWhoseContentIsComplete) {
    const auto coordinate = view();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree / "store" / "content-chunks-v2")) {
        // Removing a file needs write permission on its directory, so the mode of the parent is
        // opened up first.
        if (entry.is_regular_file()) {
            ::chmod(entry.path().parent_path().c_str(), 0700);
            std::filesystem::remove(entry.path());
        }
    }
    // Shows the records still hold together, so the refusal that follows is due to the missing
    // content alone.
    ASSERT_EQ(outcomeOf([&] { store->verifyProjectionStructure(coordinate); }), "ok");
    const std::string refused = outcomeOf([&] { store->verifyProjection(coordinate); });
    // If full verification passed, the comparison below would accept a body that ran.
    ASSERT_NE(refused, "ok");
    bool ran = false;
    EXPECT_EQ(outcomeOf([&] { store->withVerifiedProjection(coordinate, [&](const Reads&) { ran = true; }); }),
              refused);
    EXPECT_FALSE(ran);
}

}  // namespace orvel::trusted_core::protected_view_store_verified_reads_tests
