// Refusals of a request before anything is written: each malformed field,
// upper-case expected hashes, the store's limits, no room for a
// transaction, and a pending genesis import.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionMutation/ProtectedViewStoreProjectionMutationTesting.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

// Overwrites the first character whatever it was, so the result is malformed even when the hash
// starts with a digit: "3f..." becomes "Af...". The length is kept, which leaves the letter case
// as the one fault. The hash must not be empty, as substr(1) would throw.
std::string upperCased(const std::string& hash) { return "A" + hash.substr(1); }

TEST_F(ProtectedViewStoreProjectionMutationTest, EachMalformedFieldIsRefusedWithItsReasonBeforeAnyWrite) {
    const auto s = base();
    // A rename is the starting point because it fills the parent, the name, the metadata and at
    // least one precondition, all of which the rows below dereference or index.
    const auto valid = renameOn(s, "r-1", idOf("a"), admissionRootID(), "moved.txt");
    // Grapheme clusters, not code points, bound the request ID.
    const auto requestIDOf = [](int clusters) {
        // Each round adds "e" and a combining accent: three bytes and two code points, but one
        // cluster. An ID of 512 clusters thus has 1024 code points and 1536 bytes.
        std::string id;
        for (int i = 0; i < clusters; ++i) id += "e\xCC\x81";
        return id;
    };
    // A row edits a copy of the valid request and names the exact outcome, including the field
    // label, so a refusal for another reason fails the row.
    struct Row {
        const char* what;
        std::function<void(TrustedMutationRequest&)> change;
        std::string outcome;
    };
    // Several rows sit one step past a bound: 01000 is octal 512, just above 0777 which is 511,
    // and 2^53 is one more than 2^53 - 1. The first part holds one fault per row, the later part
    // combines faults to fix the order of the checks.
    const std::vector<Row> rows = {
        {"request id of 513 clusters", [&](TrustedMutationRequest& r) { r.requestID = requestIDOf(513); },
         R"(invalidInput("request id"))"},
        {"request id with trailing space", [](TrustedMutationRequest& r) { r.requestID = "r-1 "; },
         R"(invalidInput("request id"))"},
        {"upper-case logical id", [](TrustedMutationRequest& r) { r.logicalID = upperCased(r.logicalID); },
         R"(invalidInput("logical id"))"},
        {"upper-case parent", [](TrustedMutationRequest& r) { r.parentLogicalID = upperCased(*r.parentLogicalID); },
         R"(invalidInput("parent logical id"))"},
        {"name with a slash", [](TrustedMutationRequest& r) { r.name = "a/b"; }, R"(invalidInput("node name"))"},
        {"upper-case replaced id", [](TrustedMutationRequest& r) { r.replacedLogicalID = upperCased(idOf("z")); },
         R"(invalidInput("replaced logical id"))"},
        {"mode above 0777", [](TrustedMutationRequest& r) { r.metadata->mode = 01000; },
         R"(invalidInput("node metadata"))"},
        {"modified before created", [](TrustedMutationRequest& r) { r.metadata->modifiedMilliseconds = 999; },
         R"(invalidInput("node metadata"))"},
        {"upper-case precondition id",
         [](TrustedMutationRequest& r) { r.preconditions.push_back({upperCased(idOf("z")), std::nullopt}); },
         R"(invalidInput("precondition logical id"))"},
        {"upper-case precondition version",
         [](TrustedMutationRequest& r) { r.preconditions.push_back({idOf("z"), upperCased(hashOf("v"))}); },
         R"(invalidInput("precondition version"))"},
        {"duplicate precondition first",
         [](TrustedMutationRequest& r) { r.preconditions.insert(r.preconditions.begin(), r.preconditions[0]); },
         R"(invalidInput("duplicate precondition"))"},
        {"duplicate precondition last",
         [](TrustedMutationRequest& r) { r.preconditions.push_back(r.preconditions[0]); },
         R"(invalidInput("duplicate precondition"))"},
        {"no metadata", [](TrustedMutationRequest& r) { r.metadata.reset(); },
         R"(invalidInput("explicit node metadata"))"},
        {"name of 256 clusters", [&](TrustedMutationRequest& r) { r.name = requestIDOf(256); },
         R"(invalidInput("node name"))"},
        {"inode 1", [](TrustedMutationRequest& r) { r.metadata->inode = 1; }, R"(invalidInput("node metadata"))"},
        {"inode 2^53", [](TrustedMutationRequest& r) { r.metadata->inode = std::uint64_t{1} << 53; },
         R"(invalidInput("node metadata"))"},
        {"created before the epoch", [](TrustedMutationRequest& r) { r.metadata->createdMilliseconds = -1; },
         R"(invalidInput("node metadata"))"},
        {"modified after 2^53 - 1",
         [](TrustedMutationRequest& r) { r.metadata->modifiedMilliseconds = std::int64_t{1} << 53; },
         R"(invalidInput("node metadata"))"},
        // The first faulty field in request order wins.
        {"logical id before name",
         [](TrustedMutationRequest& r) {
             // Both fields are faulty on purpose; only the one checked first may be reported. The
             // next rows move this comparison on to the following pair of checks.
             r.logicalID = upperCased(r.logicalID);
             r.name = "a/b";
         },
         R"(invalidInput("logical id"))"},
        {"name before metadata",
         [](TrustedMutationRequest& r) {
             r.name = "a/b";
             r.metadata->mode = 01000;
         },
         R"(invalidInput("node name"))"},
        {"metadata before the precondition count",
         [](TrustedMutationRequest& r) {
             // Inode 1 is refused by a row above on its own. The 1025 preconditions are too many
             // and also repeat each other, yet the metadata must be the fault that is reported.
             r.metadata->inode = 1;
             r.preconditions.resize(1025, r.preconditions[0]);
         },
         R"(invalidInput("node metadata"))"},
        {"the precondition count before each precondition",
         [](TrustedMutationRequest& r) {
             // resize keeps the entries already there and fills up with malformed, repeated ones.
             // If entries were checked before the count, the outcome would name a logical ID or a
             // duplicate.
             r.preconditions.resize(1025, {upperCased(idOf("z")), std::nullopt});
         },
         R"(limitExceeded("mutation preconditions"))"},
        // Preconditions are checked in logical-ID order, not request order.
        {"preconditions checked after sorting",
         [](TrustedMutationRequest& r) {
             // In request order the ID starting with "A" comes first and would give "precondition
             // logical id". Sorted by bytes, "0" comes before "A", so the entry with the bad
             // version is reached first.
             r.preconditions.insert(r.preconditions.begin(), {{upperCased(idOf("z")), std::nullopt},
                                                              {std::string(64, '0'), upperCased(hashOf("v"))}});
         },
         R"(invalidInput("precondition version"))"},
    };
    // Compared once after all rows: a write by any of them fails the test, though the comparison
    // does not tell which.
    const auto before = snapshot(root);
    for (const auto& row : rows) {
        // A fresh copy for each row keeps the fault of one row out of the next.
        auto request = valid;
        row.change(request);
        EXPECT_EQ(outcomeOfPreparing(request), row.outcome) << row.what;
    }
    EXPECT_EQ(snapshot(root), before);

    // The longest request ID passes and names its transaction.
    auto longest = valid;
    // This call succeeds and writes a transaction, so it has to come after the snapshots are
    // compared. 512 clusters here and 513 in the first row mark both sides of the bound.
    longest.requestID = requestIDOf(512);
    EXPECT_EQ(prepare(longest, published).candidate.publication.transactionID, transactionIDOf(longest.requestID));
}

// The expected hashes are compared with the base before the request is
// normalised, so their own syntax is the normaliser's to refuse when it is
// called on its own.
TEST_F(ProtectedViewStoreProjectionMutationTest, UpperCaseExpectedHashesAreABaseThatMoved) {
    // Built against the published view, so changing the letter case of one hash is the only
    // difference from a request that fits its base.
    const auto valid = modifyOn(base(), "r-1", idOf("a"), "changed");
    auto view = valid;
    view.expectedViewHash = upperCased(view.expectedViewHash);
    auto route = valid;
    route.expectedRouteHash = upperCased(route.expectedRouteHash);
    EXPECT_EQ(outcomeOfPreparing(view), R"(conflict("projection base moved"))");
    EXPECT_EQ(outcomeOfPreparing(route), R"(conflict("projection base moved"))");
    // Calling the normaliser directly skips the comparison with the base, and the malformed hash
    // is then reported under its own name.
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(Internals::normalizeMutationRequest(*store, view)); }),
              R"(invalidInput("expected view hash"))");
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(Internals::normalizeMutationRequest(*store, route)); }),
              R"(invalidInput("expected route hash"))");
}

TEST_F(ProtectedViewStoreProjectionMutationTest, ContentAndPreconditionsAreBoundedByTheStoreLimits) {
    {
        // This block uses the store from SetUp and must end before open replaces it below.
        const auto before = snapshot(root);
        auto over = modifyOn(base(), "r-over", idOf("a"), "");
        // The count is the limit plus one and the fill is zero, so the content is a single byte
        // too long.
        over.bytes = Bytes(static_cast<std::size_t>(store->limits().maximumObjectBytes) + 1, 0);
        EXPECT_EQ(outcomeOfPreparing(over), R"(limitExceeded("object bytes"))");
        EXPECT_EQ(snapshot(root), before);
        // Content of exactly the limit passes the normaliser.
        over.bytes->pop_back();
        // Only the normaliser runs, so this shows the bound on content size and nothing about
        // preparing an object that large.
        EXPECT_EQ(outcomeOf([&] { static_cast<void>(Internals::normalizeMutationRequest(*store, over)); }), "ok");
    }

    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumGenerationEntries = 4;
    open(limits);
    // Taken after open, because the state has to belong to the store with the lowered limit.
    const auto s = base();
    // The file's own pin and absence pins of items that do not exist.
    const auto withPins = [&](const std::string& requestID, int absent) {
        auto request = modifyOn(s, requestID, idOf("a"), "changed");
        // The empty second member is an absent version: the pin demands that the item does not
        // exist. Each index gives a different ID, so no duplicate is reported instead of the
        // limit.
        for (int i = 0; i < absent; ++i) request.preconditions.push_back({idOf("absent-" + std::to_string(i)), {}});
        return request;
    };
    // The file's own pin counts too: 1 + 4 = 5 is over the limit of 4, while 1 + 3 = 4 just fits.
    EXPECT_EQ(outcomeOfPreparing(withPins("r-five", 4)), R"(limitExceeded("mutation preconditions"))");
    EXPECT_EQ(outcomeOfPreparing(withPins("r-four", 3)), "ok");
}

TEST_F(ProtectedViewStoreProjectionMutationTest, AStoreWithoutRoomForATransactionRefusesBeforeWriting) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumRecoveryTransactions = 1;
    open(limits);
    const auto s = base();
    // The prepared transaction is neither committed nor aborted, so it stays pending and takes the
    // only place.
    static_cast<void>(prepare(createOn(s, "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee"), published));
    const auto before = snapshot(root);
    // Another request ID and another item, so the call can be neither a replay of the first
    // request nor a conflict with it.
    EXPECT_EQ(outcomeOfPreparing(createOn(s, "r-2", idOf("c"), idOf("docs"), "c.txt", 10, "sea")),
              R"(limitExceeded("pending transactions"))");
    EXPECT_EQ(snapshot(root), before);
}

// An open genesis import refuses every preparation before its base or its
// request is looked at.
TEST_F(ProtectedViewStoreProjectionMutationTest, APendingGenesisImportRefusesEveryPreparation) {
    namespace genesis = protected_view_store_genesis_import_test_support;
    makeDirectory(tree / "staging");
    const fs::path genesisRoot = tree / "genesis";
    makeDirectory(genesisRoot);
    const Store genesisStore(genesis::genesisConfiguration(genesisRoot));
    static_cast<void>(genesis::claimImport(genesisStore));
    // Without an open import the refusal below would have to come from some other check, so the
    // test stops here if the claim did not leave one.
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(genesisStore));
    const auto before = snapshot(genesisRoot);
    // Request and coordinate come from the fixture's store, not from the genesis store. That the
    // answer still names the import shows that this check runs before the base is compared.
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(genesisStore.prepareProjectionMutation(request, coordinateOf(published)));
              }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(snapshot(genesisRoot), before);
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
