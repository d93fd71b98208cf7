/*
 * Checks two results that a protected view store derives from a tree: the parity evidence, which
 * names nodes without checkout identities, and the combined inventory summaries, which cover the
 * records below the root. Most evidence tests publish a small tree with `publish`, ask the store
 * for evidence and compare it with values rebuilt here from names, content and canonical JSON.
 * Inventory tests either go through a published view's coordinate or pass a hand-built node map
 * straight to the internals, which lets them try malformed trees. Each test gets a new fixture
 * store, and the evidence follows whichever view was published last, so the order of publishing
 * and reading matters. A second publish into the same store passes the hash of the view before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProductionParity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_parity_tests {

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
using Entry = TrustedGenerationEntryInput;
using Node = TrustedStoredGenerationNode;
using NodeMap = Internals::NodeMap;
using NamespaceRecord = TrustedSupportedNamespaceRecord;
using MetadataRecord = TrustedSupportedNamespaceMetadataRecord;

// Part of the hashed preimage, so a change to this text changes each ID that `semanticID`
// computes.
constexpr const char* kSemanticPurpose = "quillbank-trusted-production-semantic-node-v1";

// The semantic node ID of a node below `parent`, computed from its preimage
// as an outside party would.
std::string semanticID(const std::string& parent, const std::string& name, const char* kind) {
    // The parent's ID is itself such a hash, so an ID covers the names and kinds of the whole
    // chain above it. Nodes directly below the root pass the literal "root" as parent, not the
    // root's logical ID.
    return hashOf(TrustedCanonical::encodeJson(
        Json{{"version", 1}, {"purpose", kSemanticPurpose}, {"parentSemanticNodeId", parent}, {"name", name},
             {"kind", kind}}));
}

Json parsed(const std::string& bytes) { return platform::json::parseStrict(bytes); }

// A store of its own checkout below `directory`, with the canonical-vector
// limits and clock.
Store openStore(const fs::path& directory, const std::string& checkoutID, std::int64_t maximumEntries = 0) {
    makeDirectory(directory);
    Store::Configuration configuration;
    configuration.root = directory;
    configuration.checkoutID = checkoutID;
    configuration.limits = TrustedViewStoreLimits::canonicalVector();
    // Zero, the default, keeps the canonical-vector limit; only a positive value replaces it.
    if (maximumEntries > 0) configuration.limits.maximumGenerationEntries = maximumEntries;
    // A constant clock keeps the time of the run out of everything the store writes.
    configuration.now = [] { return Store::canonicalVectorMilliseconds; };
    return Store(std::move(configuration));
}

// The generation of `entries` published through an empty overlay as the
// store's view, after `parentView` when given.
struct Published {
    TrustedGenerationReceipt generation;
    TrustedOverlayRouteReceipt route;
    TrustedViewReceipt view;
    // All three parts come from the view receipt, so the coordinate always agrees with the view it
    // was taken from. A test that wants a mismatch alters a copy.
    TrustedProjectionViewCoordinate coordinate() const {
        return {view.viewHash, view.generationID, view.overlayRouteHash};
    }
};
Published publish(const Store& store, std::vector<Entry> entries,
                  const std::optional<std::string>& parentView = std::nullopt) {
    TrustedGenerationInput input;
    // The source values are the same for each published tree. The binding test expects epoch 7 and
    // `hashOf("commit")` literally, so a change here must be made there too.
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 7;
    input.semanticCommitID = hashOf("commit");
    input.entries = std::move(entries);
    Published published;
    // The steps build on each other: the route needs the generation ID, the view needs the
    // generation and its route, and the pointer needs the finished view's hash.
    published.generation = store.prepareGeneration(input);
    published.route = Internals::buildOverlayRoute(store, published.generation.generationID, {});
    published.view = Internals::persistView(store, published.generation.generationID, published.route, parentView);
    // `parentView` is used twice, as the parent recorded in the view and as the first argument
    // here. It is empty for a store's first view and the earlier view's hash for the next one.
    Internals::replacePublishedPointer(store, parentView, published.view.viewHash);
    return published;
}

// A node of a map built by hand; item versions and content are not read by
// the inventory walk.
Node node(const std::string& logicalID, const std::optional<std::string>& parent, const std::string& name,
          TrustedNodeKind kind = TrustedNodeKind::directory, std::uint32_t mode = 0755) {
    Node result;
    result.logicalID = logicalID;
    result.parentLogicalID = parent;
    result.name = name;
    result.kind = kind;
    // Only files get a size and a digest; directories keep the defaults of the node type. The
    // digest follows the name, so files with different names differ in content too.
    if (kind == TrustedNodeKind::file) {
        result.size = 5;
        result.contentDigest = hashOf("content of " + name);
    }
    result.itemVersion = hashOf("version of " + logicalID);
    // Setting a bit with `| 16` keeps this value at 16 or more, so it is never zero whatever the
    // hash returns. `std::hash` may give other numbers under another standard library, so no
    // expected value should be written from it.
    result.metadata = {static_cast<std::uint64_t>(std::hash<std::string>{}(logicalID) | 16), mode, 1000, 2000};
    return result;
}
void add(NodeMap& nodes, Node value) {
    // The key is copied out before the node is moved into the map. A node with an ID already
    // present replaces the old one, so adding twice does not make a duplicate.
    std::string key = value.logicalID;
    nodes.insert_or_assign(std::move(key), std::move(value));
}

class ProtectedViewStoreParityTest : public ::testing::Test {
protected:
    void SetUp() override { store.emplace(openStore(tree / "store", "checkout-1")); }

    // The root ID follows the checkout and not the directory: tests that open more stores as
    // "checkout-1" use this ID for them, while a store for "checkout-2" has another root.
    const std::string& rootID() const { return store->authoritativeRootLogicalID(); }
    // A root entry has no parent and an empty name. Each tree handed to `publish` starts with one.
    Entry rootEntry() const { return Entry::directory(rootID(), std::nullopt, "", meta(2)); }
    // A map holding only the store's root.
    NodeMap rootOnlyMap() const {
        NodeMap nodes;
        add(nodes, node(rootID(), std::nullopt, ""));
        return nodes;
    }

    // Declared before the store, so the store is destroyed first and does not outlive the tree
    // that holds its directory.
    TempTree tree;
    // Optional because the store can only be opened in `SetUp`, once `tree` exists to give it a
    // path.
    std::optional<Store> store;
};

// --- Parity evidence ---------------------------------------------------------------------------

TEST_F(ProtectedViewStoreParityTest, WithoutAPublishedViewThereIsNoEvidence) {
    // The snapshots on both sides of the call show that a refused request leaves the store's
    // directory as it was.
    const auto before = snapshot(store->root());
    EXPECT_EQ(outcomeOf([&] { (void)store->canonicalParityEvidence(); }), "generationNotFound");
    EXPECT_EQ(snapshot(store->root()), before);
}

TEST_F(ProtectedViewStoreParityTest, ARootOnlyViewGivesTheRootEntryAndABindingOfItsReceipts) {
    const Published published = publish(*store, {rootEntry()});
    const auto before = snapshot(store->root());
    const TrustedProductionParityEvidence evidence = store->canonicalParityEvidence();
    // Producing evidence is a read: nothing below the store's root may change, even when the call
    // succeeds.
    EXPECT_EQ(snapshot(store->root()), before);

    // Compared as raw text, so key order and the lack of white space are checked as well. The root
    // appears as "root" with null metadata, although it was published with `meta(2)`; nothing in
    // the artifact tells one checkout's root from another's.
    EXPECT_EQ(evidence.artifact,
              "{\"nodes\":[{\"contentDigest\":null,\"kind\":\"directory\",\"metadata\":null,\"name\":\"\","
              "\"parentSemanticNodeId\":null,\"semanticNodeId\":\"root\",\"size\":0}],"
              "\"schema\":\"quillbank-trusted-production-materialized-state-v1\","
              "\"semanticHistory\":{\"kind\":\"current-materialized-combined-state\",\"predecessorIncluded\":false},"
              "\"version\":1}");

    const NodeMap nodes = Internals::materialize(*store, published.generation.generationID, {}, false);
    // The published entry carries no item version, so the one the store gave the root is read back
    // from the generation. The binding must repeat it.
    const std::string rootVersion = nodes.at(rootID()).itemVersion;
    const Json binding = parsed(evidence.binding);
    // Encoding the parsed binding again must give the same bytes, which proves the text is
    // canonical. After that, comparing parsed values below loses nothing.
    EXPECT_EQ(TrustedCanonical::encodeJson(binding), evidence.binding);
    // `artifactSha256` ties the binding to the exact artifact bytes, and the root commitment is a
    // hash over the root's ID and item version, recomputed here. The parent view is an explicit
    // null for a first view, not a missing key.
    const Json expected{
        {"version", 1},
        {"schema", "quillbank-trusted-production-parity-binding-v1"},
        {"implementation", "native-trusted-protected-view-store"},
        {"artifactSha256", hashOf(evidence.artifact)},
        {"checkoutId", "checkout-1"},
        {"generationId", published.generation.generationID},
        {"generationInventoryDigest", published.generation.inventoryDigest},
        {"generationManifestDigest", published.generation.manifestDigest},
        {"viewHash", published.view.viewHash},
        {"parentViewHash", nullptr},
        {"routeHash", published.route.routeHash},
        {"overlayCheckpointHash", published.view.overlayCheckpointHash},
        {"overlay", published.route.overlay.toJson()},
        {"sourceEpoch", 7},
        {"sourceSemanticCommitId", hashOf("commit")},
        {"actualRootLogicalId", rootID()},
        {"actualRootItemVersion", rootVersion},
        {"actualRootIdentityCommitment",
         hashOf(TrustedCanonical::encodeJson(
             Json{{"version", 1}, {"actualRootLogicalId", rootID()}, {"actualRootItemVersion", rootVersion}}))},
        {"rootIdentityKind", "canonical-authority-root"}};
    // A new binding field has to be added both to this count and to the expected object.
    EXPECT_EQ(binding.size(), 19u);
    EXPECT_EQ(binding, expected);
}

TEST_F(ProtectedViewStoreParityTest, TheBindingNamesTheParentOfADerivedView) {
    const Published first = publish(*store, {rootEntry()});
    // Passing the first view's hash makes this a derived view, so `parentViewHash` is now a hash
    // where a first view has null.
    const Published second =
        publish(*store, {rootEntry(), Entry::directory(idOf("docs"), rootID(), "docs", meta(3))}, first.view.viewHash);
    const Json binding = parsed(store->canonicalParityEvidence().binding);
    EXPECT_EQ(binding.at("parentViewHash"), first.view.viewHash);
    EXPECT_EQ(binding.at("viewHash"), second.view.viewHash);
}

TEST_F(ProtectedViewStoreParityTest, NodesAreNamedByTheirChainOfNamesAndKindsAndSortedWithTheRootLast) {
    publish(*store, {rootEntry(), Entry::directory(idOf("docs"), rootID(), "docs", meta(3)),
                     Entry::file(idOf("readme"), idOf("docs"), "readme.txt", bytesOf("hello"), meta(4, 0644)),
                     Entry::file(idOf("top"), rootID(), "top.txt", bytesOf("top"), meta(5, 0644))});
    const auto receipt =
        TrustedCanonical::decode<TrustedProductionParityReceipt>(store->canonicalParityEvidence().artifact);

    // `docs` must be computed first because its ID is the parent in the preimage of `readme`.
    // `top` hangs from the root and does not depend on it.
    const std::string docs = semanticID("root", "docs", "directory");
    const std::string readme = semanticID(docs, "readme.txt", "file");
    const std::string top = semanticID("root", "top.txt", "file");
    // Sizes are content lengths in bytes: "hello" gives 5 and "top" gives 3. Directories have size
    // 0 and no digest.
    std::vector<TrustedProductionParityNode> expected{
        {docs, "root", "docs", TrustedNodeKind::directory, 0, std::nullopt, meta(3)},
        {readme, docs, "readme.txt", TrustedNodeKind::file, 5, hashOf("hello"), meta(4, 0644)},
        {top, "root", "top.txt", TrustedNodeKind::file, 3, hashOf("top"), meta(5, 0644)}};
    // Nodes are ordered by their semantic IDs, which are hashes, so the order cannot be read off
    // the names and has to be computed. The root is appended after the sort because it comes last
    // by rule.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.semanticNodeID < b.semanticNodeID; });
    expected.push_back(TrustedProductionParityNode::rootEntry());
    EXPECT_EQ(receipt.nodes, expected);
}

TEST_F(ProtectedViewStoreParityTest, OneTreeUnderOtherIdentitiesGivesTheSameArtifactAndAnotherRootBinding) {
    Store other = openStore(tree / "other", "checkout-2");
    // The prefix goes into each logical ID below the root but not into names, content or metadata.
    // The two trees therefore differ only in identities, which is what the artifact must ignore.
    const auto treeOf = [](const Store& target, const std::string& prefix) {
        const std::string root = target.authoritativeRootLogicalID();
        return std::vector<Entry>{
            Entry::directory(root, std::nullopt, "", meta(2)),
            Entry::directory(idOf(prefix + "src"), root, "src", meta(3)),
            Entry::file(idOf(prefix + "main"), idOf(prefix + "src"), "main.cpp", bytesOf("int main() {}"),
                        meta(4, 0644)),
            Entry::file(idOf(prefix + "notes"), root, "notes.md", bytesOf("# notes"), meta(5, 0600))};
    };
    publish(*store, treeOf(*store, "one:"));
    publish(other, treeOf(other, "two:"));

    const auto first = store->canonicalParityEvidence();
    const auto second = other.canonicalParityEvidence();
    EXPECT_EQ(first.artifact, second.artifact);
    const Json a = parsed(first.binding);
    const Json b = parsed(second.binding);
    EXPECT_EQ(a.at("artifactSha256"), b.at("artifactSha256"));
    // The binding, unlike the artifact, does keep the real root. The commitment is a hash of the
    // other two values, so it differs whenever they do.
    for (const char* key : {"actualRootLogicalId", "actualRootItemVersion", "actualRootIdentityCommitment"}) {
        EXPECT_NE(a.at(key), b.at(key)) << key;
    }
}

TEST_F(ProtectedViewStoreParityTest, RenamingADirectoryRenamesEverythingBelowItAndNothingElse) {
    // The logical IDs are the same on both calls and only the name of "dir" changes, so any change
    // in the semantic IDs comes from that name.
    const auto entries = [&](const std::string& directoryName) {
        return std::vector<Entry>{rootEntry(), Entry::directory(idOf("dir"), rootID(), directoryName, meta(3)),
                                  Entry::directory(idOf("sub"), idOf("dir"), "sub", meta(4)),
                                  Entry::file(idOf("leaf"), idOf("sub"), "leaf", bytesOf("leaf"), meta(5, 0644)),
                                  Entry::file(idOf("aside"), rootID(), "aside", bytesOf("aside"), meta(6, 0644))};
    };
    const auto idsByName = [&] {
        const auto receipt =
            TrustedCanonical::decode<TrustedProductionParityReceipt>(store->canonicalParityEvidence().artifact);
        std::map<std::string, std::string> ids;
        // Keyed by name, which works only while each name in the tree is unique. The root is found
        // under the empty name.
        for (const auto& entry : receipt.nodes) ids[entry.name] = entry.semanticNodeID;
        return ids;
    };
    const Published before = publish(*store, entries("old"));
    // Must run before the second publish, since the evidence describes the view that is current at
    // the time of the call.
    auto original = idsByName();
    publish(*store, entries("new"), before.view.viewHash);
    auto renamed = idsByName();

    EXPECT_NE(original.at("old"), renamed.at("new"));
    // "sub" and "leaf" keep their own names, yet their IDs change: "old" to "new" changes the
    // directory's ID, which feeds the ID of "sub", which feeds that of "leaf". "aside" has the
    // root as parent, so no part of its preimage changes.
    EXPECT_NE(original.at("sub"), renamed.at("sub"));
    EXPECT_NE(original.at("leaf"), renamed.at("leaf"));
    EXPECT_EQ(original.at("aside"), renamed.at("aside"));
    EXPECT_EQ(original.at(""), "root");
}

TEST_F(ProtectedViewStoreParityTest, AFileWhoseContentIsGoneGivesNoEvidence) {
    publish(*store, {rootEntry(), Entry::file(idOf("file"), rootID(), "file", bytesOf("payload"), meta(3, 0644))});
    // Evidence is available while the content is whole, so the later refusal can only come from
    // the removed chunks.
    ASSERT_EQ(outcomeOf([&] { (void)store->canonicalParityEvidence(); }), "ok");
    // The one file's chunks are every chunk of the store.
    std::vector<fs::path> chunks;
    // Paths are collected first and removed in a second loop, so the directory is not changed
    // while it is being walked.
    for (const auto& entry : fs::recursive_directory_iterator(store->root() / "content-chunks-v2")) {
        if (entry.is_regular_file()) chunks.push_back(entry.path());
    }
    // Without this check an empty directory would make the removal loop do nothing, and the last
    // expectation would fail for a misleading reason.
    ASSERT_FALSE(chunks.empty());
    for (const auto& chunk : chunks) fs::remove(chunk);
    // `rfind(prefix, 0) == 0` means "starts with". Only the kind of error is fixed here, not the
    // detail inside the brackets.
    EXPECT_EQ(outcomeOf([&] { (void)store->canonicalParityEvidence(); }).rfind("corruptObject(", 0), 0u);
}

TEST_F(ProtectedViewStoreParityTest, AFileTheOverlayAddedIsProvedCompleteToo) {
    const Published base = publish(*store, {rootEntry()});
    const std::string generationID = base.generation.generationID;
    // The version of the new file's parent is an input to the file's own item version below, so it
    // is read before the event is built.
    const std::string rootVersion = Internals::materialize(*store, generationID, {}, false).at(rootID()).itemVersion;
    const auto chunkFiles = [&] {
        std::set<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(store->root() / "content-chunks-v2")) {
            if (entry.is_regular_file()) files.insert(entry.path());
        }
        return files;
    };
    // Taken before the new content is stored, so that the difference between the two sets is just
    // the overlay file's chunks. The base view holds only the root.
    const auto before = chunkFiles();
    const Bytes bytes = bytesOf("added by the overlay");
    // The content goes in first because the operation below carries the reference that this call
    // returns.
    const TrustedContentReference reference = store->governedContentAuthorityHandle()->storeBytes(bytes);
    // The overlay event is built by hand, so its parts must agree with each other: digest,
    // reference and size all describe the same `bytes`.
    internal::OverlayEventIdentity identity;
    identity.sequence = 1;
    identity.requestID = "request-1";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::createFile;
    identity.operation.logicalID = idOf("added");
    identity.operation.parentLogicalID = rootID();
    identity.operation.name = "added";
    identity.operation.contentDigest = reference.contentDigest;
    identity.operation.contentReference = reference;
    identity.operation.size = static_cast<std::int64_t>(bytes.size());
    identity.operation.metadata = meta(3, 0644);
    // Recomputed from the same ID, parent, name, digest and metadata as the operation above. A
    // change to one of those values has to be repeated here.
    identity.operation.resultingItemVersion =
        TrustedAuthorityIdentity::itemVersion(idOf("added"), rootID(), rootVersion, "added", "added",
                                              TrustedNodeKind::file, reference.contentDigest, meta(3, 0644));
    // The route uses the same generation as the base view but adds one sealed event, so the file
    // exists only through the overlay and not in the generation.
    const auto route = Internals::buildOverlayRoute(*store, generationID, {identity.sealed()});
    const auto view = Internals::persistView(*store, generationID, route, base.view.viewHash);
    Internals::replacePublishedPointer(*store, base.view.viewHash, view.viewHash);
    ASSERT_EQ(outcomeOf([&] { (void)store->canonicalParityEvidence(); }), "ok");

    // Only the overlay's file loses its chunks; the generation stays whole.
    const auto after = chunkFiles();
    std::vector<fs::path> added;
    // `set_difference` needs both ranges sorted, which `std::set` guarantees.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_FALSE(added.empty());
    for (const auto& chunk : added) fs::remove(chunk);
    // The generation and the base view still verify after the removal. The refusal on the last
    // line must therefore come from the overlay's file, which shows that the evidence checks
    // content beyond the generation.
    EXPECT_EQ(outcomeOf([&] { store->verifyGeneration(generationID); }), "ok");
    EXPECT_EQ(outcomeOf([&] { (void)store->verifyProjectionStructure(base.coordinate()); }), "ok");
    EXPECT_EQ(outcomeOf([&] { (void)store->canonicalParityEvidence(); }).rfind("corruptObject(", 0), 0u);
}

// --- Combined inventory summaries ----------------------------------------------------------

TEST_F(ProtectedViewStoreParityTest, RecordsAreSummarisedInByteOrderOfTheirFullPaths) {
    const Published published =
        publish(*store, {rootEntry(), Entry::directory(idOf("a"), rootID(), "a", meta(3)),
                         Entry::file(idOf("a/c"), idOf("a"), "c", bytesOf("deep"), meta(4, 0644)),
                         Entry::file(idOf("a-b"), rootID(), "a-b", bytesOf("flat"), meta(5, 0600))});
    // This variant finds the tree from a coordinate in the store, while
    // `combinedInventorySummaries` takes a node map directly.
    const auto [summary, metadataSummary] = Internals::combinedInventorySummariesLocked(*store, published.coordinate());

    // The walk meets "a", "a/c", then "a-b"; the hyphen sorts before "/".
    const auto item = [](const std::string& label) { return "item:" + idOf(label); };
    const std::vector<NamespaceRecord> records{
        {1, "a", item("a"), "root", TrustedNodeKind::directory, 0, std::nullopt},
        {1, "a-b", item("a-b"), "root", TrustedNodeKind::file, 4, hashOf("flat")},
        {1, "a/c", item("a/c"), item("a"), TrustedNodeKind::file, 4, hashOf("deep")}};
    // The metadata records follow the same path order as the namespace records. The first number
    // given to `meta` (3, 4 and 5 here) has no place in them.
    const std::vector<MetadataRecord> metadata{{1, "a", item("a"), TrustedNodeKind::directory, 0755, 1000, 2000},
                                               {1, "a-b", item("a-b"), TrustedNodeKind::file, 0600, 1000, 2000},
                                               {1, "a/c", item("a/c"), TrustedNodeKind::file, 0644, 1000, 2000}};
    EXPECT_EQ(summary, TrustedSupportedNamespaceInventoryHasher::summarize(records));
    EXPECT_EQ(metadataSummary, TrustedSupportedNamespaceMetadataInventoryHasher::summarize(metadata, records));
    // Four entries were published but three are counted, because the root gets no record.
    EXPECT_EQ(summary.count, 3);
}

TEST_F(ProtectedViewStoreParityTest, ARootOnlyViewHasEmptyInventories) {
    const Published published = publish(*store, {rootEntry()});
    const auto [summary, metadataSummary] = Internals::combinedInventorySummariesLocked(*store, published.coordinate());
    // With only the root there are no records, so both summaries must equal those of empty lists,
    // not an error or a special value.
    EXPECT_EQ(summary, TrustedSupportedNamespaceInventoryHasher::summarize({}));
    EXPECT_EQ(metadataSummary, TrustedSupportedNamespaceMetadataInventoryHasher::summarize({}, {}));
    EXPECT_EQ(summary.count, 0);
}

TEST_F(ProtectedViewStoreParityTest, SiblingsThatFoldToOneNameCollide) {
    struct Case {
        const char* label;
        std::string first;
        std::string second;
        std::string outcome;
    };
    // The byte escapes are UTF-8: C3 A9 is "e" with an acute accent and EF BC A1 is the full-width
    // "A". Names are compared after letter case, accents and width are folded away. The last case
    // shows that unrelated siblings pass.
    const std::vector<Case> cases{
        {"letter case", "Readme", "README", "corruptStore(\"projection inventory collision\")"},
        {"an accent", "cafe", "caf\xC3\xA9", "corruptStore(\"projection inventory collision\")"},
        {"full width", "A", "\xEF\xBC\xA1", "corruptStore(\"projection inventory collision\")"},
        {"other names", "alpha", "beta", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs its own directory, since a store can take only one first view. Using
        // "checkout-1" again lets the entries below use the fixture's `rootID()`.
        Store target = openStore(tree / c.label, "checkout-1");
        const Published published =
            publish(target, {Entry::directory(rootID(), std::nullopt, "", meta(2)),
                             Entry::directory(idOf("first"), rootID(), c.first, meta(3)),
                             Entry::file(idOf("second"), rootID(), c.second, bytesOf("x"), meta(4, 0644))});
        EXPECT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummariesLocked(target, published.coordinate()); }),
                  c.outcome);
        // Names in other directories never collide.
        NodeMap nodes = rootOnlyMap();
        add(nodes, node(idOf("left"), rootID(), "left"));
        add(nodes, node(idOf("right"), rootID(), "right"));
        // The same two names as above, now one under "left" and one under "right". Uniqueness is
        // per parent.
        add(nodes, node(idOf("one"), idOf("left"), c.first));
        add(nodes, node(idOf("two"), idOf("right"), c.second));
        EXPECT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummaries(*store, nodes); }), "ok");
    }
}

TEST_F(ProtectedViewStoreParityTest, DirectoriesNestUpTo128Levels) {
    // Builds one line of directories, each the parent of the next. All may be called "d" because
    // no two share a parent.
    const auto chain = [&](int levels) {
        NodeMap nodes = rootOnlyMap();
        std::string parent = rootID();
        for (int level = 1; level <= levels; ++level) {
            const std::string id = idOf("level " + std::to_string(level));
            add(nodes, node(id, parent, "d"));
            parent = id;
        }
        return nodes;
    };
    // The root is not a level: 128 directories below it give 128 records and pass, and one more is
    // refused.
    EXPECT_EQ(Internals::combinedInventorySummaries(*store, chain(128)).first.count, 128);
    EXPECT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummaries(*store, chain(129)); }),
              "limitExceeded(\"supported namespace depth\")");

    // The same 128 levels as a stored, published view.
    std::vector<Entry> entries{rootEntry()};
    std::string parent = rootID();
    for (int level = 1; level <= 128; ++level) {
        const std::string id = idOf("level " + std::to_string(level));
        // Levels 1 to 128 give `meta` the values 3 to 130, so none repeats the 2 used for the
        // root.
        entries.push_back(Entry::directory(id, parent, "d", meta(2 + static_cast<std::uint64_t>(level))));
        parent = id;
    }
    const Published published = publish(*store, entries);
    EXPECT_EQ(Internals::combinedInventorySummariesLocked(*store, published.coordinate()).first.count, 128);
}

TEST_F(ProtectedViewStoreParityTest, LogicalIdentitiesBecomeNamespaceIdentities) {
    struct Case {
        const char* label;
        std::string logicalID;
        std::string outcome;
    };
    const std::string digits = idOf("child");
    std::string upper = digits;
    // Upper-casing changes only the letters in the ID, so this case needs an ID that contains at
    // least one.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    const std::vector<Case> cases{
        {"64 digits", digits, "ok"},
        {"already a namespace identity", "item:" + digits, "ok"},
        {"upper case digits", upper, "invalidInput(\"authority logical id\")"},
        {"63 digits", digits.substr(1), "invalidInput(\"authority logical id\")"},
        {"upper case prefix", "ITEM:" + digits, "invalidInput(\"authority logical id\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NodeMap nodes = rootOnlyMap();
        add(nodes, node(c.logicalID, rootID(), "child", TrustedNodeKind::file, 0644));
        EXPECT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummaries(*store, nodes); }), c.outcome);
    }
    // Both accepted forms give one record.
    NodeMap plain = rootOnlyMap();
    add(plain, node(digits, rootID(), "child", TrustedNodeKind::file, 0644));
    NodeMap prefixed = rootOnlyMap();
    Node child = node(digits, rootID(), "child", TrustedNodeKind::file, 0644);
    // Only the ID is replaced, after the node was built from the plain digits, so the item version
    // and metadata stay equal to those of the plain node. `add` then uses the prefixed form as the
    // map key.
    child.logicalID = "item:" + digits;
    add(prefixed, child);
    // Equal summaries mean that the prefix is not added a second time to an ID that already has
    // it.
    EXPECT_EQ(Internals::combinedInventorySummaries(*store, plain),
              Internals::combinedInventorySummaries(*store, prefixed));
}

TEST_F(ProtectedViewStoreParityTest, MalformedTreesAreRefused) {
    struct Case {
        const char* label;
        // Each change damages one thing in a tree that was valid before, so the outcome can be
        // traced to that change.
        std::function<void(NodeMap&)> change;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"no root", [&](NodeMap& nodes) { nodes.erase(rootID()); }, "corruptStore(\"projection root\")"},
        {"root with a parent", [&](NodeMap& nodes) { nodes.at(rootID()).parentLogicalID = idOf("dir"); },
         "corruptStore(\"projection root\")"},
        {"named root", [&](NodeMap& nodes) { nodes.at(rootID()).name = "root"; }, "corruptStore(\"projection root\")"},
        {"file root", [&](NodeMap& nodes) { nodes.at(rootID()).kind = TrustedNodeKind::file; },
         "corruptStore(\"projection root\")"},
        {"missing parent", [&](NodeMap& nodes) { add(nodes, node(idOf("orphan"), idOf("absent"), "orphan")); },
         "corruptStore(\"disconnected projection inventory\")"},
        {"second parentless node", [&](NodeMap& nodes) { add(nodes, node(idOf("other"), std::nullopt, "")); },
         "corruptStore(\"disconnected projection inventory\")"},
        {"cycle beside the tree",
         [&](NodeMap& nodes) {
             // Both parents exist in the map, so looking only for missing parents would let this
             // pair through. It is refused because neither node can be reached from the root.
             add(nodes, node(idOf("x"), idOf("y"), "x"));
             add(nodes, node(idOf("y"), idOf("x"), "y"));
         },
         "corruptStore(\"disconnected projection inventory\")"},
        {"negative size", [&](NodeMap& nodes) { nodes.at(idOf("file")).size = -1; }, "invalidInput(\"node size\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NodeMap nodes = rootOnlyMap();
        add(nodes, node(idOf("dir"), rootID(), "dir"));
        add(nodes, node(idOf("file"), idOf("dir"), "file", TrustedNodeKind::file, 0644));
        // Confirms that the tree is accepted before the change. Otherwise a fault in the setup
        // could pass for the expected refusal.
        ASSERT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummaries(*store, nodes); }), "ok");
        c.change(nodes);
        EXPECT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummaries(*store, nodes); }), c.outcome);
    }
}

TEST_F(ProtectedViewStoreParityTest, TheHashersRefusalsPassThroughUnchanged) {
    NodeMap dotted = rootOnlyMap();
    add(dotted, node(idOf("dot"), rootID(), ".."));
    // Caught by type rather than through `outcomeOf`, because the point is that the hasher's own
    // error reaches the caller and is not turned into a store error.
    try {
        (void)Internals::combinedInventorySummaries(*store, dotted);
        // Reached only when nothing is thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "a component \"..\" was accepted";
    } catch (const TrustedSupportedNamespaceInventoryError& error) {
        EXPECT_EQ(error, TrustedSupportedNamespaceInventoryError::invalidRecord("path components"));
    }

    NodeMap badMode = rootOnlyMap();
    // `node` does not check the mode, so the value gets as far as the metadata hasher. The name is
    // valid, so the namespace inventory has no reason to refuse first.
    add(badMode, node(idOf("exec"), rootID(), "exec", TrustedNodeKind::file, 0777));
    try {
        (void)Internals::combinedInventorySummaries(*store, badMode);
        ADD_FAILURE() << "mode 0777 was accepted";
    } catch (const TrustedSupportedNamespaceMetadataInventoryError& error) {
        EXPECT_EQ(error, TrustedSupportedNamespaceMetadataInventoryError::invalidRecord("file mode"));
    }
}

TEST_F(ProtectedViewStoreParityTest, TheInventoryIsBoundedByTheGenerationEntryLimit) {
    // Opened for "checkout-1" so that the fixture's root ID is also this store's root.
    Store bounded = openStore(tree / "bounded", "checkout-1", 4);
    NodeMap nodes = rootOnlyMap();
    for (int child = 0; child < 4; ++child) {
        add(nodes, node(idOf("child " + std::to_string(child)), rootID(), "child " + std::to_string(child)));
    }
    // The map holds five nodes, the root and four children, and passes a limit of 4, so the root
    // does not use up the limit. The fifth child goes over it.
    EXPECT_EQ(Internals::combinedInventorySummaries(bounded, nodes).first.count, 4);
    add(nodes, node(idOf("child 4"), rootID(), "child 4"));
    EXPECT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummaries(bounded, nodes); }),
              "limitExceeded(\"supported namespace inventory\")");
}

TEST_F(ProtectedViewStoreParityTest, ACoordinateThatDoesNotBindIsRefusedByTheStructureCheck) {
    const Published published = publish(*store, {rootEntry()});
    TrustedProjectionViewCoordinate coordinate = published.coordinate();
    // The view hash is still that of a real published view; only the generation differs from the
    // one the view was built on. The coordinate must be refused as a whole and not resolved from
    // the parts that do match.
    coordinate.generationID = hashOf("another generation");
    EXPECT_EQ(outcomeOf([&] { (void)Internals::combinedInventorySummariesLocked(*store, coordinate); }),
              "corruptStore(\"projection generation binding\")");
}

}  // namespace orvel::trusted_core::protected_view_store_parity_tests
