#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_genesis_import_tests {

using namespace protected_view_store_genesis_import_test_support;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;

const std::string kPending = R"(conflict("genesis import is pending"))";
const std::string kNotPending = R"(conflict("genesis import is not pending"))";
const std::string kNotPristine = R"(conflict("genesis target is not pristine"))";
const std::string kAckMismatch = R"(conflict("genesis acknowledgement mismatch"))";
const std::string kHeadMismatch = R"(conflict("genesis head or inventory mismatch"))";

// An ordinary generation: what a writer prepares once the import is over.
TrustedGenerationInput ordinaryInput() {
    const std::string rootID = TrustedAuthorityIdentity::rootLogicalID(kGenesisCheckout);
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 2;
    input.semanticCommitID = hashOf("later commit");
    input.entries = {TrustedGenerationEntryInput::directory(rootID, std::nullopt, "", meta(2)),
                     TrustedGenerationEntryInput::file(idOf("later"), rootID, "later.txt", bytesOf("later"),
                                                       meta(3, 0644))};
    return input;
}

// A canonical-vector store with its staging area beside it.
class ProtectedViewStoreGenesisImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(root());
        makeDirectory(tree / "staging");
        store.emplace(root(), kGenesisCheckout);
    }
    fs::path root() const { return tree / "store"; }
    std::string reopen() const {
        return outcomeOf([&] { const Store reopened(root(), kGenesisCheckout); });
    }

    TempTree tree;
    std::optional<Store> store;
};

// --- The whole import ------------------------------------------------------------------------

TEST_F(ProtectedViewStoreGenesisImportTest, AWholeImportFillsThePristineStoreOnceAndThenWritesWorkAgain) {
    EXPECT_FALSE(Internals::validatedGenesisImportIsPending(*store));
    EXPECT_EQ(store->genesisImportClaim(), std::nullopt);

    const auto claim = claimImport(*store);
    EXPECT_EQ(claim.checkoutID, kGenesisCheckout);
    EXPECT_EQ(claim.claimDigest, claim.computedClaimDigest());
    EXPECT_TRUE(Internals::validatedGenesisImportIsPending(*store));
    EXPECT_EQ(store->genesisImportClaim(), std::optional(claim));
    EXPECT_EQ(outcomeOf([&] { store->prepareGeneration(ordinaryInput()); }), kPending);

    importNotesObject(*store, claim.claimDigest);
    const auto generation = store->prepareImportedGeneration(importedInput(claim.claimDigest));
    EXPECT_EQ(generation.inventoryCount, 2);
    EXPECT_EQ(outcomeOf([&] { store->verifyGeneration(generation.generationID); }), "ok");
    // The same input seals the same generation again.
    EXPECT_EQ(store->prepareImportedGeneration(importedInput(claim.claimDigest)), generation);

    const auto view = publishFirstView(*store, generation.generationID);
    const auto arguments = bindArguments(*store, claim.claimDigest, view);
    EXPECT_EQ(arguments.targetInventoryCount, 1) << "the one file below the root";
    const auto binding = bind(*store, arguments);
    EXPECT_EQ(binding.targetView, view);
    EXPECT_EQ(binding.bindingDigest, binding.computedBindingDigest());
    EXPECT_EQ(store->genesisImportBinding(), std::optional(binding));
    EXPECT_TRUE(Internals::validatedGenesisImportIsPending(*store));
    EXPECT_EQ(outcomeOf([&] { store->prepareGeneration(ordinaryInput()); }), kPending);

    const auto authorization = store->genesisImportedAuthorization();
    EXPECT_EQ(authorization, TrustedGenesisImportedAuthorization::make(kGenesisCheckout, claim, binding));
    EXPECT_EQ(authorization.authorizationDigest, authorization.computedAuthorizationDigest());
    stageImported(*store, authorization);
    const auto acknowledgement = store->acknowledgeGenesisImport();
    EXPECT_EQ(acknowledgement, TrustedGenesisImportAcknowledgement::make(kGenesisCheckout, authorization));
    EXPECT_EQ(store->genesisImportAcknowledgement(), std::optional(acknowledgement));

    // Over: the records stay, nothing is pending, and writes work again.
    EXPECT_FALSE(Internals::validatedGenesisImportIsPending(*store));
    EXPECT_EQ(reopen(), "ok");
    EXPECT_EQ(store->currentView()->viewHash, view.viewHash);
    EXPECT_EQ(outcomeOf([&] { store->prepareGeneration(ordinaryInput()); }), "ok");
    EXPECT_EQ(outcomeOf([&] { store->genesisImportedAuthorization(); }), kNotPending);
    EXPECT_EQ(outcomeOf([&] { importNotesObject(*store, claim.claimDigest); }), kNotPending);
    EXPECT_EQ(outcomeOf([&] { store->prepareImportedGeneration(importedInput(claim.claimDigest)); }), kNotPending);

    // Identical repeats return the stored records and write nothing.
    const auto before = snapshot(root());
    EXPECT_EQ(claimImport(*store), claim);
    EXPECT_EQ(bind(*store, arguments), binding);
    EXPECT_EQ(store->acknowledgeGenesisImport(), acknowledgement);
    EXPECT_EQ(snapshot(root()), before);
}

TEST_F(ProtectedViewStoreGenesisImportTest, RepeatedClaimsReturnTheStoredClaimAtEveryLaterStateAndRefuseAnyChange) {
    for (int stage : {1, 5, 7}) {
        SCOPED_TRACE(stage);
        TempTree other;
        makeDirectory(other / "store");
        makeDirectory(other / "staging");
        const Store fresh(other / "store", kGenesisCheckout);
        const auto done = runImport(fresh, stage);
        EXPECT_EQ(claimImport(fresh), done.claim);
        const std::string changed = R"(conflict("genesis target already claimed"))";
        EXPECT_EQ(outcomeOf([&] {
                      fresh.claimGenesisImport(kGenesisTransaction, "genesis-request-2", hashOf("source authorization"),
                                               hashOf("source inventory"), 2, hashOf("source metadata"), 2);
                  }),
                  changed);
        EXPECT_EQ(outcomeOf([&] {
                      fresh.claimGenesisImport(kGenesisTransaction, kGenesisRequest, hashOf("source authorization"),
                                               hashOf("source inventory"), 3, hashOf("source metadata"), 3);
                  }),
                  changed);
    }
}

TEST_F(ProtectedViewStoreGenesisImportTest, WithoutAClaimTheGettersAnswerNothingAndTheLaterStepsAreRefused) {
    const std::string missingRecord = R"(corruptStore("invalid regular file"))";
    EXPECT_EQ(store->genesisImportClaim(), std::nullopt);
    EXPECT_EQ(store->genesisImportBinding(), std::nullopt);
    EXPECT_EQ(store->genesisImportAcknowledgement(), std::nullopt);
    const auto before = snapshot(root());
    struct Row {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    BindArguments arguments;
    arguments.claimDigest = hashOf("claim");
    arguments.targetView = {hashOf("view"), hashOf("generation"), hashOf("route")};
    arguments.targetInventoryDigest = hashOf("inventory");
    arguments.targetMetadataDigest = hashOf("metadata");
    const std::vector<Row> rows{
        {"bind", [&] { bind(*store, arguments); }, missingRecord},
        {"acknowledge", [&] { store->acknowledgeGenesisImport(); }, missingRecord},
        {"imported authorization", [&] { store->genesisImportedAuthorization(); }, kNotPending},
        {"object", [&] { importNotesObject(*store, hashOf("claim")); }, kNotPending},
        {"imported generation", [&] { store->prepareImportedGeneration(importedInput(hashOf("claim"))); },
         kNotPending},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf(row.call), row.expected);
    }
    EXPECT_EQ(snapshot(root()), before);
}

// --- Claim -----------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreGenesisImportTest, AClaimRefusesMalformedArgumentsInOrderAndWritesNothing) {
    const std::string good = hashOf("good");
    struct Row {
        const char* name;
        std::string transactionID;
        std::string requestID;
        std::string authorization;
        std::string inventory;
        std::int64_t inventoryCount;
        std::string metadata;
        std::int64_t metadataCount;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"empty counts", "t-0", "r-0", good, good, 0, good, 0, "ok"},
        {"transaction id with trailing space", "t ", "", "x", good, 2, good, 2, R"(invalidInput("genesis transaction id"))"},
        {"long transaction id", std::string(129, 't'), "r", good, good, 2, good, 2,
         R"(invalidInput("genesis transaction id"))"},
        {"request id with a control character", "t", "r\n", good, good, 2, good, 2, R"(invalidInput("genesis request id"))"},
        {"transaction id not UTF-8", "t\xff", "r", good, good, 2, good, 2, R"(invalidInput("genesis transaction id"))"},
        {"request id not UTF-8", "t", "\xc3", good, good, 2, good, 2, R"(invalidInput("genesis request id"))"},
        {"authorization digest not UTF-8", "t", "r", std::string(63, 'a') + "\xff", good, 2, good, 2,
         R"(invalidInput("source authorization digest"))"},
        {"authorization digest", "t", "r", "x", "y", 2, good, 2, R"(invalidInput("source authorization digest"))"},
        {"uppercase inventory digest", "t", "r", good, std::string(64, 'A'), 2, good, 2,
         R"(invalidInput("source inventory digest"))"},
        {"metadata digest", "t", "r", good, good, -1, good + "0", 2, R"(invalidInput("source metadata digest"))"},
        {"unequal counts", "t", "r", good, good, 5, good, 4, R"(limitExceeded("source inventory"))"},
        {"negative counts", "t", "r", good, good, -1, good, -1, R"(limitExceeded("source inventory"))"},
        {"counts above the entry limit", "t", "r", good, good,
         TrustedViewStoreLimits::canonicalVector().maximumGenerationEntries + 1, good,
         TrustedViewStoreLimits::canonicalVector().maximumGenerationEntries + 1,
         R"(limitExceeded("source inventory"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree other;
        makeDirectory(other / "store");
        const Store fresh(other / "store", kGenesisCheckout);
        const auto before = snapshot(other / "store");
        EXPECT_EQ(outcomeOf([&] {
                      fresh.claimGenesisImport(row.transactionID, row.requestID, row.authorization, row.inventory,
                                               row.inventoryCount, row.metadata, row.metadataCount);
                  }),
                  row.expected);
        if (row.expected != "ok") {
            EXPECT_EQ(snapshot(other / "store"), before);
        }
    }
}

TEST_F(ProtectedViewStoreGenesisImportTest, AClaimNeedsAPristineStore) {
    const std::string collision = R"(conflict("genesis target is not pristine"))";
    struct Row {
        const char* name;
        std::function<void(const fs::path&, const Store&)> plant;
        std::string expected;
    };
    const auto entryIn = [](const char* directory) {
        return [directory](const fs::path& at, const Store&) { makeDirectory(at / directory / "entry"); };
    };
    const std::vector<Row> rows{
        {"nothing", [](const fs::path&, const Store&) {}, "ok"},
        {"an object shard", [](const fs::path& at, const Store&) { makeDirectory(at / "objects" / "ab"); },
         collision},
        {"content chunks", entryIn("content-chunks-v2"), collision},
        {"content manifests", entryIn("content-manifests-v2"), collision},
        {"a generation",
         [](const fs::path&, const Store& s) { static_cast<void>(s.prepareGeneration(ordinaryInput())); },
         collision},
        {"overlays", entryIn("overlays"), collision},
        {"routes", entryIn("routes"), collision},
        {"views", entryIn("views"), collision},
        {"write assemblies", entryIn("write-assemblies"), collision},
        {"a pending transaction", entryIn("transactions/pending"), collision},
        {"an active lease", entryIn("leases/active"), collision},
        {"a released lease", entryIn("leases/released"), collision},
        {"a published view",
         [](const fs::path& at, const Store&) { test_support::writeFile(at / "published-view.json", "{}", 0600); },
         collision},
        {"a transaction directory", entryIn("transactions"), R"(corruptStore("unexpected directory inventory"))"},
        {"a transaction directory with a long name",
         [](const fs::path& at, const Store&) { makeDirectory(at / "transactions" / std::string(250, 't')); },
         R"(corruptStore("unexpected directory inventory"))"},
        {"lease history",
         [](const fs::path&, const Store& s) { Internals::writeGenesisTargetLeaseLedger(s, 0, 1); },
         R"(conflict("genesis target has lease history"))"},
        {"a lease floor",
         [](const fs::path&, const Store& s) { Internals::writeGenesisTargetLeaseLedger(s, 3, 3); },
         R"(conflict("genesis target has lease history"))"},
        {"two shards, more than one listing allows",
         [](const fs::path& at, const Store&) {
             makeDirectory(at / "objects" / "ab");
             makeDirectory(at / "objects" / "cd");
         },
         R"(limitExceeded("directory entries"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree other;
        makeDirectory(other / "store");
        const Store fresh(other / "store", kGenesisCheckout);
        row.plant(other / "store", fresh);
        EXPECT_EQ(outcomeOf([&] { claimImport(fresh); }), row.expected);
        EXPECT_EQ(fs::exists(other / "store" / "genesis-import-claim.json"), row.expected == "ok");
    }
}

// --- Imported objects and generation ------------------------------------------------------------

TEST_F(ProtectedViewStoreGenesisImportTest, ObjectsAndTheImportedGenerationNeedThePendingImportsClaim) {
    const std::string object = hashOf(kNotesText);
    const auto size = static_cast<std::int64_t>(kNotesText.size());
    EXPECT_EQ(outcomeOf([&] { importNotesObject(*store, hashOf("claim")); }), kNotPending);
    EXPECT_EQ(outcomeOf([&] { store->prepareImportedGeneration(importedInput(hashOf("claim"))); }), kNotPending);

    const auto claim = claimImport(*store);
    struct Row {
        const char* name;
        std::string claimDigest;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"malformed claim digest", "claim", R"(invalidInput("genesis claim digest"))"},
        {"another claim", hashOf("another claim"), R"(conflict("genesis claim mismatch"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool read = false;
        EXPECT_EQ(outcomeOf([&] {
                      store->importGenerationObject(row.claimDigest, object, size, [&](std::int64_t, std::int64_t) {
                          read = true;
                          return Bytes{};
                      });
                  }),
                  row.expected);
        EXPECT_FALSE(read);
        EXPECT_EQ(outcomeOf([&] { store->prepareImportedGeneration(importedInput(row.claimDigest)); }), row.expected);
    }
    EXPECT_EQ(test_support::namesIn(root() / "objects"), std::vector<std::string>{});
    // Before its object is imported, a file entry names nothing stored.
    EXPECT_EQ(outcomeOf([&] { store->prepareImportedGeneration(importedInput(claim.claimDigest)); }),
              TrustedViewStoreError::corruptObject(object).rendered());
    importNotesObject(*store, claim.claimDigest);
    importNotesObject(*store, claim.claimDigest);  // an object already there is verified
    EXPECT_EQ(outcomeOf([&] { store->prepareImportedGeneration(importedInput(claim.claimDigest)); }), "ok");
}

TEST_F(ProtectedViewStoreGenesisImportTest, TheImportedGenerationRefusesEntriesOutOfRange) {
    const auto claim = claimImport(*store);
    importNotesObject(*store, claim.claimDigest);
    using Edit = std::function<void(TrustedImportedGenerationInput&)>;
    struct Row {
        const char* name;
        Edit edit;
        std::string expected;
    };
    const auto limits = TrustedViewStoreLimits::canonicalVector();
    const std::vector<Row> rows{
        {"inode 1", [](auto& in) { in.entries[1].metadata.inode = 1; }, R"(invalidInput("node metadata"))"},
        {"modified before created", [](auto& in) { in.entries[1].metadata.modifiedMilliseconds = 999; },
         R"(invalidInput("node metadata"))"},
        {"mode above 0777", [](auto& in) { in.entries[0].metadata.mode = 01000; }, R"(invalidInput("node metadata"))"},
        {"inode above 2^53 - 1", [](auto& in) { in.entries[1].metadata.inode = std::uint64_t{1} << 53; },
         R"(invalidInput("node metadata"))"},
        {"file without digest", [](auto& in) { in.entries[1].contentDigest.reset(); },
         R"(limitExceeded("object bytes"))"},
        {"negative file size", [](auto& in) { in.entries[1].byteCount = -1; }, R"(limitExceeded("object bytes"))"},
        {"file above the object limit",
         [&limits](auto& in) { in.entries[1].byteCount = limits.maximumObjectBytes + 1; },
         R"(limitExceeded("object bytes"))"},
        {"wrong file size", [](auto& in) { in.entries[1].byteCount = 4; },
         TrustedViewStoreError::corruptObject(hashOf(kNotesText)).rendered()},
        {"directory with digest", [](auto& in) { in.entries[0].contentDigest = hashOf(kNotesText); },
         R"(invalidInput("directory object"))"},
        {"directory with size", [](auto& in) { in.entries[0].byteCount = 1; }, R"(invalidInput("directory object"))"},
        {"malformed claim digest before the tree", [](auto& in) { in.genesisClaimDigest = "x"; },
         R"(invalidInput("genesis claim digest"))"},
        {"source epoch", [](auto& in) { in.sourceEpoch = -1; }, R"(invalidInput("source epoch"))"},
        {"semantic commit id", [](auto& in) { in.semanticCommitID = "commit"; },
         R"(invalidInput("semantic commit id"))"},
        {"no entries", [](auto& in) { in.entries.clear(); }, R"(limitExceeded("generation entries"))"},
        {"duplicate logical id", [](auto& in) { in.entries[1].logicalID = in.entries[0].logicalID; },
         R"(invalidInput("duplicate logical id"))"},
        {"no root", [](auto& in) { in.entries.erase(in.entries.begin()); }, R"(invalidInput("root node"))"},
        {"missing parent", [](auto& in) { in.entries[1].parentLogicalID.reset(); },
         R"(invalidInput("missing parent"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = importedInput(claim.claimDigest);
        row.edit(input);
        const auto before = test_support::namesIn(root() / "generations");
        EXPECT_EQ(outcomeOf([&] { store->prepareImportedGeneration(input); }), row.expected);
        EXPECT_EQ(test_support::namesIn(root() / "generations"), before);
    }
}

// --- Bind ----------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreGenesisImportTest, ABindRefusesMalformedArgumentsAndAnyTargetButThePublishedView) {
    const auto done = runImport(*store, 3);
    // A view that verifies, published by no pointer yet.
    const auto route = Internals::buildOverlayRoute(*store, done.generation.generationID, {});
    const auto unpublished = Internals::persistView(*store, done.generation.generationID, route);
    const TrustedProjectionViewCoordinate unpublishedView{unpublished.viewHash, unpublished.generationID,
                                                          unpublished.overlayRouteHash};
    auto early = bindArguments(*store, done.claim.claimDigest, unpublishedView);
    EXPECT_EQ(outcomeOf([&] { bind(*store, early); }), kHeadMismatch);

    const auto view = publishFirstView(*store, done.generation.generationID);
    const auto good = bindArguments(*store, done.claim.claimDigest, view);
    using Edit = std::function<void(BindArguments&)>;
    struct Row {
        const char* name;
        Edit edit;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"claim digest", [](auto& a) { a.claimDigest = "x"; a.relationshipEnvelopeDigest = "y"; },
         R"(invalidInput("genesis claim digest"))"},
        {"relationship digest", [](auto& a) { a.relationshipEnvelopeDigest = "y"; a.targetEnrollmentDigest = ""; },
         R"(invalidInput("migration relationship digest"))"},
        {"enrollment digest", [](auto& a) { a.targetEnrollmentDigest = ""; },
         R"(invalidInput("target enrollment digest"))"},
        {"inventory digest", [](auto& a) { a.targetInventoryDigest = "z"; },
         R"(invalidInput("target inventory digest"))"},
        {"metadata digest", [](auto& a) { a.targetMetadataDigest = "z"; },
         R"(invalidInput("target metadata digest"))"},
        {"unequal counts", [](auto& a) { a.targetMetadataCount = a.targetInventoryCount + 1; }, R"(limitExceeded("target inventory"))"},
        {"negative counts", [](auto& a) { a.targetInventoryCount = a.targetMetadataCount = -1; },
         R"(limitExceeded("target inventory"))"},
        {"another claim", [](auto& a) { a.claimDigest = hashOf("another"); },
         R"(conflict("genesis claim mismatch"))"},
        {"an unpublished view", [&](auto& a) { a.targetView = unpublishedView; }, kHeadMismatch},
        {"another inventory digest", [](auto& a) { a.targetInventoryDigest = hashOf("inventory"); }, kHeadMismatch},
        {"another count", [](auto& a) { a.targetInventoryCount = a.targetMetadataCount = 2; }, kHeadMismatch},
        {"another metadata digest", [](auto& a) { a.targetMetadataDigest = hashOf("metadata"); }, kHeadMismatch},
        {"a view that does not exist", [](auto& a) { a.targetView.viewHash = hashOf("no view"); },
         R"(corruptStore("invalid regular file"))"},
        {"claim digest not UTF-8", [](auto& a) { a.claimDigest = std::string(63, 'a') + "\xff"; },
         R"(invalidInput("genesis claim digest"))"},
        {"target view hash not UTF-8", [](auto& a) { a.targetView.viewHash = std::string(63, 'a') + "\xff"; },
         R"(invalidInput("projection view hash"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto arguments = good;
        row.edit(arguments);
        EXPECT_EQ(outcomeOf([&] { bind(*store, arguments); }), row.expected);
        EXPECT_FALSE(fs::exists(root() / "genesis-import-binding.json"));
    }
    const auto binding = bind(*store, good);
    auto other = good;
    other.relationshipEnvelopeDigest = hashOf("another relationship");
    EXPECT_EQ(outcomeOf([&] { bind(*store, other); }), R"(conflict("genesis binding mismatch"))");
    EXPECT_EQ(store->genesisImportBinding(), std::optional(binding));
}

// --- Imported authorization and acknowledgement -----------------------------------------------------

TEST_F(ProtectedViewStoreGenesisImportTest, TheImportedAuthorizationNeedsABindingWhilePending) {
    EXPECT_EQ(outcomeOf([&] { store->genesisImportedAuthorization(); }), kNotPending);
    runImport(*store, 4);
    // While only claimed the binding's read fails as a missing record does.
    EXPECT_EQ(outcomeOf([&] { store->genesisImportedAuthorization(); }), R"(corruptStore("invalid regular file"))");
}

TEST_F(ProtectedViewStoreGenesisImportTest, AnAcknowledgementNeedsTheMatchingAuthorizationStagedAsImported) {
    const auto done = runImport(*store, 5);
    struct Row {
        const char* name;
        std::function<void()> stage;
        std::string expected;
    };
    const auto changed = [&](const std::function<void(TrustedGenesisImportedAuthorization&)>& edit) {
        return [&, edit] {
            auto staged = done.authorization;
            edit(staged);
            stageImported(*store, staged);
        };
    };
    const std::vector<Row> rows{
        {"no staging transaction", [] {}, R"(corruptStore("missing genesis staging transaction"))"},
        {"no marker yet", [&] { stageImported(*store, done.authorization, false); },
         R"(conflict("genesis import is not staged as imported"))"},
        {"another inventory count",
         changed([](auto& a) {
             a.targetInventoryCount = 3;
             a.authorizationDigest = a.computedAuthorizationDigest();
         }),
         kAckMismatch},
        {"a digest that does not recompute", changed([](auto& a) { a.authorizationDigest = hashOf("digest"); }),
         kAckMismatch},
        {"another request", changed([](auto& a) {
             a.requestID = "genesis-request-2";
             a.authorizationDigest = a.computedAuthorizationDigest();
         }),
         kAckMismatch},
        {"another target view", changed([](auto& a) {
             a.targetView.routeHash = hashOf("route");
             a.authorizationDigest = a.computedAuthorizationDigest();
         }),
         kAckMismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        fs::remove_all(stagingTransaction(*store), ignored);
        row.stage();
        EXPECT_EQ(outcomeOf([&] { store->acknowledgeGenesisImport(); }), row.expected);
        EXPECT_FALSE(fs::exists(root() / "genesis-import-acknowledgement.json"));
        EXPECT_TRUE(Internals::validatedGenesisImportIsPending(*store));
    }
    std::error_code ignored;
    fs::remove_all(stagingTransaction(*store), ignored);
    stageImported(*store, done.authorization);
    const auto acknowledgement = store->acknowledgeGenesisImport();
    EXPECT_EQ(store->acknowledgeGenesisImport(), acknowledgement) << "the staging transaction is unchanged";
    fs::remove_all(stagingTransaction(*store));
    EXPECT_EQ(outcomeOf([&] { store->acknowledgeGenesisImport(); }),
              R"(corruptStore("missing genesis staging transaction"))");
    EXPECT_EQ(store->genesisImportAcknowledgement(), std::optional(acknowledgement));
}

// --- The import state ---------------------------------------------------------------------------

TEST_F(ProtectedViewStoreGenesisImportTest, RecordsThatContradictEachOtherAreRefusedAtOpeningAndByEveryGenesisRead) {
    runImport(*store, 7);
    const std::string claimName = "genesis-import-claim.json";
    const std::string bindingName = "genesis-import-binding.json";
    const std::string acknowledgementName = "genesis-import-acknowledgement.json";
    const std::string terminal = R"(corruptStore("stray genesis import terminal state"))";
    const std::string stray = R"(corruptStore("stray genesis acknowledgement"))";
    struct Row {
        const char* name;
        std::vector<std::string> removed;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"binding and acknowledgement without claim", {claimName}, terminal},
        {"binding without claim", {claimName, acknowledgementName}, terminal},
        {"acknowledgement alone", {claimName, bindingName}, terminal},
        {"acknowledgement without binding", {bindingName}, stray},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree other;
        fs::copy(tree.root(), other.root(), fs::copy_options::recursive);
        const fs::path copied = other / "store";
        for (const auto& name : row.removed) fs::remove(copied / name);
        EXPECT_EQ(outcomeOf([&] { const Store reopened(copied, kGenesisCheckout); }), row.expected);
    }
    // On the open store object, every genesis read and every writer sees it.
    fs::remove(root() / bindingName);
    EXPECT_EQ(outcomeOf([&] { store->genesisImportClaim(); }), stray);
    EXPECT_EQ(outcomeOf([&] { store->genesisImportBinding(); }), stray);
    EXPECT_EQ(outcomeOf([&] { store->genesisImportAcknowledgement(); }), stray);
    EXPECT_EQ(outcomeOf([&] { store->prepareGeneration(ordinaryInput()); }), stray);
    EXPECT_EQ(outcomeOf([&] { claimImport(*store); }), stray);
    EXPECT_EQ(reopen(), stray);
}

TEST_F(ProtectedViewStoreGenesisImportTest, AStoredRecordThatDoesNotFitTheStoreIsDamage) {
    struct Row {
        const char* name;
        std::string file;
        std::function<std::string(const CompletedImport&)> bytes;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"claim of another checkout", "genesis-import-claim.json",
         [](const CompletedImport& d) {
             auto c = d.claim;
             c.checkoutID = "checkout-2";
             c.claimDigest = c.computedClaimDigest();
             return TrustedCanonical::encode(c);
         },
         R"(corruptStore("genesis claim"))"},
        {"claim whose digest does not recompute", "genesis-import-claim.json",
         [](const CompletedImport& d) {
             auto c = d.claim;
             c.requestID = "genesis-request-2";
             return TrustedCanonical::encode(c);
         },
         R"(corruptStore("genesis claim"))"},
        {"binding with unequal counts", "genesis-import-binding.json",
         [](const CompletedImport& d) {
             auto b = d.binding;
             b.targetMetadataCount = b.targetInventoryCount + 1;
             b.bindingDigest = b.computedBindingDigest();
             return TrustedCanonical::encode(b);
         },
         R"(corruptStore("genesis binding"))"},
        {"binding of another claim", "genesis-import-binding.json",
         [](const CompletedImport& d) {
             auto b = d.binding;
             b.claimDigest = hashOf("claim");
             b.bindingDigest = b.computedBindingDigest();
             return TrustedCanonical::encode(b);
         },
         R"(conflict("genesis claim mismatch"))"},
        {"acknowledgement of another transaction", "genesis-import-acknowledgement.json",
         [](const CompletedImport& d) {
             auto a = d.acknowledgement;
             a.transactionID = "genesis-transaction-2";
             a.acknowledgementDigest = a.computedAcknowledgementDigest();
             return TrustedCanonical::encode(a);
         },
         R"(corruptStore("genesis acknowledgement"))"},
        {"noncanonical claim", "genesis-import-claim.json",
         [](const CompletedImport& d) { return TrustedCanonical::encode(d.claim) + " "; },
         R"(corruptStore("noncanonical record"))"},
    };
    const auto done = runImport(*store, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree other;
        fs::copy(tree.root(), other.root(), fs::copy_options::recursive);
        const fs::path copied = other / "store";
        fs::remove(copied / row.file);
        test_support::writeFile(copied / row.file, row.bytes(done), 0400);
        EXPECT_EQ(outcomeOf([&] { const Store reopened(copied, kGenesisCheckout); }), row.expected);
    }
}

// The pending check every writer runs proves the three records only; the
// binding's target view and its content are proved by bind, opening and the
// genesis reads, so that a write never costs the imported data.
TEST_F(ProtectedViewStoreGenesisImportTest, TheWritersPendingCheckDoesNotReadTheTargetViewsContent) {
    std::int64_t observed = 0;
    auto configuration = genesisConfiguration(root());
    configuration.contentBufferObserver = [&observed](auto&&...) { ++observed; };
    const Store observedStore(configuration);
    runImport(observedStore, 6);

    observed = 0;
    EXPECT_EQ(outcomeOf([&] { observedStore.prepareGeneration(ordinaryInput()); }), kPending);
    EXPECT_EQ(observed, 0) << "a refused write reads no content";
    EXPECT_EQ(outcomeOf([&] { observedStore.genesisImportBinding(); }), "ok");
    EXPECT_GT(observed, 0) << "a genesis read proves the target view's content";

    // Damage the one content chunk of the target view.
    std::vector<fs::path> chunks;
    for (const auto& entry : fs::recursive_directory_iterator(root() / "content-chunks-v2")) {
        if (entry.is_regular_file()) chunks.push_back(entry.path());
    }
    ASSERT_EQ(chunks.size(), 1u);
    ::chmod(chunks[0].c_str(), 0600);
    std::string bytes = test_support::readFile(chunks[0]);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    fs::remove(chunks[0]);
    test_support::writeFile(chunks[0], bytes, 0400);

    EXPECT_EQ(outcomeOf([&] { observedStore.prepareGeneration(ordinaryInput()); }), kPending);
    EXPECT_TRUE(Internals::validatedGenesisImportIsPending(observedStore));
    const std::string damaged = outcomeOf([&] { observedStore.genesisImportBinding(); });
    EXPECT_NE(damaged, "ok");
    EXPECT_EQ(outcomeOf([&] { observedStore.genesisImportClaim(); }), damaged);
    EXPECT_EQ(outcomeOf([&] { observedStore.genesisImportedAuthorization(); }), damaged);
    EXPECT_EQ(outcomeOf([&] { observedStore.acknowledgeGenesisImport(); }), damaged);
    EXPECT_EQ(reopen(), damaged);
}

}  // namespace orvel::trusted_core::protected_view_store_genesis_import_tests
