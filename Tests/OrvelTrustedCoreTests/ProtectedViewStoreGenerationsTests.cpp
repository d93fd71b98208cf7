/*
 * Exercises how generations are prepared, sealed, verified and refused, using real directories
 * under a temporary tree. Most tests start from one small input, change a single thing, and
 * compare the outcome, rendered as text, with an exact expected error or "ok". Others edit files
 * on disk after sealing, crash a child process at successive failpoints, or throw from the fault
 * injector, and then check what a reader sees. Refusal tests also look at the disk, because a
 * refused input must leave no generation behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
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

namespace orvel::trusted_core::protected_view_store_generations_tests {

using protected_view_store_test_support::idOf;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;

const std::string kCheckout = "checkout-1";
// Derived from kCheckout, so it has to stay below it: constants in one source file are initialised
// in the order they are written.
const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// Inode 2 is required for the root; the refusal table shows that 9 is rejected.
Entry rootEntry() { return Entry::directory(kRoot, std::nullopt, "", meta(2)); }

// The root, "docs", "docs/a.txt" with five bytes and the empty file "empty".
TrustedGenerationInput basicInput() {
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 7;
    input.semanticCommitID = TrustedCanonical::hash(std::string_view("commit"));
    // The order is relied on: tests edit entries by index, with 0 the root, 1 "docs", 2 "a.txt"
    // and 3 "empty", and the crash test drops the last one. Inodes run from 2 to 5 in the same
    // order, so giving entry 3 inode 4 collides with "a.txt".
    input.entries = {
        rootEntry(),
        Entry::directory(idOf("docs"), kRoot, "docs", meta(3)),
        Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf("hello"), meta(4, 0644)),
        Entry::file(idOf("empty"), kRoot, "empty", {}, meta(5, 0600)),
    };
    return input;
}

// The root and a chain of `levels` directories, each inside the one before.
TrustedGenerationInput chainInput(int levels) {
    TrustedGenerationInput input = basicInput();
    input.entries = {rootEntry()};
    std::string parent = kRoot;
    // Each pass hangs the new directory below the previous one. Level 1 gets inode 3 and level 128
    // gets 130, so inodes never repeat and depth is the only thing being tested.
    for (int level = 1; level <= levels; ++level) {
        const std::string id = idOf("level" + std::to_string(level));
        input.entries.push_back(Entry::directory(id, parent, "d" + std::to_string(level), meta(2 + level)));
        parent = id;
    }
    return input;
}

class ProtectedViewStoreGenerationsTest : public ::testing::Test {
protected:
    void SetUp() override { makeRoot(root()); }
    static void makeRoot(const fs::path& path) {
        fs::create_directory(path);
        ::chmod(path.c_str(), 0700);
    }
    fs::path root() const { return tree / "store"; }
    fs::path generations() const { return root() / "generations"; }
    fs::path generationDirectory(const std::string& id) const { return generations() / id; }
    std::vector<std::string> generationNames() const { return test_support::namesIn(generations()); }
    // Fixes the limits and the clock. Tests then add a barrier, an observer or a fault injector to
    // the returned value before building the store.
    Store::Configuration configuration(const fs::path& storeRoot) const {
        Store::Configuration value;
        value.root = storeRoot;
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        return value;
    }
    // Decodes straight from disk without the store's checks, so it also works as the starting
    // point for crafted manifests.
    TrustedGenerationManifest manifestOf(const std::string& id) const {
        return TrustedCanonical::decode<TrustedGenerationManifest>(
            test_support::readFile(generationDirectory(id) / "manifest.json"));
    }
    // Seals a generation of `manifest` by hand, as the store would write
    // it; returns its ID.
    std::string sealByHand(const TrustedGenerationManifest& manifest) const {
        return protected_view_store_test_support::sealGenerationByHand(root(), kCheckout, manifest);
    }

    TempTree tree;
};

TEST_F(ProtectedViewStoreGenerationsTest, PreparingSealsAVerifiableGenerationOnceWithChainedItemVersions) {
    const Store store(root(), kCheckout);
    const auto input = basicInput();
    const auto receipt = store.prepareGeneration(input);

    EXPECT_EQ(receipt.version, 2);
    EXPECT_EQ(receipt.checkoutID, kCheckout);
    EXPECT_EQ(receipt.sourceRef, input.sourceRef);
    EXPECT_EQ(receipt.sourceEpoch, 7);
    EXPECT_EQ(receipt.semanticCommitID, input.semanticCommitID);
    // The root counts as an entry: root, "docs", "a.txt" and "empty" make four.
    EXPECT_EQ(receipt.inventoryCount, 4);
    const fs::path directory = generationDirectory(receipt.generationID);
    EXPECT_EQ(test_support::namesIn(directory), (std::vector<std::string>{"SEALED", "manifest.json", "receipt.json"}));
    EXPECT_EQ(test_support::permissionsOf(directory), 0700u);
    EXPECT_EQ(test_support::permissionsOf(directory / "manifest.json"), 0400u);
    EXPECT_EQ(test_support::permissionsOf(directory / "receipt.json"), 0400u);
    const std::string manifestText = test_support::readFile(directory / "manifest.json");
    // The receipt is bound to the exact bytes of the manifest file, so even a change in whitespace
    // would break this link.
    EXPECT_EQ(receipt.manifestDigest, TrustedCanonical::hash(std::string_view(manifestText)));

    // Nodes in logical-ID order; every item version chains to its parent's
    // over the node's path below the root.
    const auto manifest = manifestOf(receipt.generationID);
    ASSERT_EQ(manifest.nodes.size(), 4u);
    EXPECT_TRUE(std::is_sorted(manifest.nodes.begin(), manifest.nodes.end(),
                               [](const auto& a, const auto& b) { return a.logicalID < b.logicalID; }));
    EXPECT_EQ(manifest.inventoryDigest, TrustedGenerationManifest::inventoryDigestOf(manifest.nodes));
    // Nodes are stored in logical-ID order, which says nothing about their place in the tree, so
    // they are looked up by ID instead of by position.
    std::map<std::string, TrustedStoredGenerationNode> byID;
    for (const auto& node : manifest.nodes) byID.emplace(node.logicalID, node);
    const auto& rootNode = byID.at(kRoot);
    const auto& docs = byID.at(idOf("docs"));
    const auto& file = byID.at(idOf("a"));
    const auto& empty = byID.at(idOf("empty"));
    // The chain starts here: the root has no parent ID and no parent version, and its path and
    // name are empty. This value feeds the version of "docs", which in turn feeds that of "a.txt",
    // so a change to a directory alters the version of everything below it.
    const std::string rootVersion =
        TrustedAuthorityIdentity::itemVersion(kRoot, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory,
                                              std::nullopt, meta(2));
    const std::string docsVersion = TrustedAuthorityIdentity::itemVersion(
        idOf("docs"), kRoot, rootVersion, "docs", "docs", TrustedNodeKind::directory, std::nullopt, meta(3));
    EXPECT_EQ(rootNode.itemVersion, rootVersion);
    EXPECT_EQ(docs.itemVersion, docsVersion);
    EXPECT_EQ(file.itemVersion,
              TrustedAuthorityIdentity::itemVersion(idOf("a"), idOf("docs"), docsVersion, "docs/a.txt", "a.txt",
                                                    TrustedNodeKind::file, file.contentDigest, meta(4, 0644)));
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.contentDigest, TrustedCanonical::hash(std::string_view("hello")));
    ASSERT_TRUE(file.contentReference.has_value());
    EXPECT_EQ(file.contentReference->logicalLength, 5);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.contentDigest, TrustedCanonical::hash(std::string_view("")));
    // Directories carry neither a digest nor a reference; both belong to files only.
    EXPECT_FALSE(docs.contentReference.has_value());
    EXPECT_FALSE(docs.contentDigest.has_value());

    EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(receipt.generationID); }), "ok");
    // The same input again: the same generation, nothing new on disk.
    const auto before = snapshot(generations());
    // The whole receipt is compared, not just the ID, so preparing twice must be idempotent in
    // every field of it.
    EXPECT_EQ(store.prepareGeneration(input), receipt);
    EXPECT_EQ(generationNames(), std::vector<std::string>{receipt.generationID});
    EXPECT_EQ(test_support::namesIn(directory), (std::vector<std::string>{"SEALED", "manifest.json", "receipt.json"}));
    // A second store over the same tree reads it too.
    EXPECT_EQ(outcomeOf([&] { Store(root(), kCheckout).verifyGeneration(receipt.generationID); }), "ok");
    // Compares the number of entries only; the names inside the generation were compared above.
    EXPECT_EQ(before.size(), snapshot(generations()).size());
}

// Every file and directory of a generation is made durable through the
// barrier the store was built with, the marker that seals it included.
TEST_F(ProtectedViewStoreGenerationsTest, EveryStepOfSealingSyncsThroughTheStoresBarrier) {
    const testing::SyncRecordingBarrier recorder;
    auto recording = configuration(root());
    recording.durabilityBarrier = recorder.barrier();
    const Store store(recording);
    // Forgets the syncs made while the store was being constructed, so every path found below was
    // synced by preparing.
    recorder.clear();
    const auto receipt = store.prepareGeneration(basicInput());
    const fs::path directory = generationDirectory(receipt.generationID);
    // The parent "generations" is in the list as well, because on POSIX systems a new directory
    // entry is only sure to survive a crash once the directory holding it has been synced.
    for (const fs::path& path : {directory, directory / "manifest.json", directory / "receipt.json",
                                 directory / "SEALED", generations()}) {
        EXPECT_TRUE(recorder.synced(path)) << path.filename();
    }
    // The file content too: each chunk, manifest and shard directory.
    std::size_t contentEntries = 0;
    for (const char* store : {"content-chunks-v2", "content-manifests-v2"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root() / store)) {
            ++contentEntries;
            EXPECT_TRUE(recorder.synced(entry.path())) << entry.path();
        }
    }
    EXPECT_GE(contentEntries, 4u) << "a chunk and a manifest, each in its shard";
}

// Each file's bytes are reported to the content store's buffer observer as
// "source-bytes" with their count, in entry order, once they passed the
// object limit.
TEST_F(ProtectedViewStoreGenerationsTest, EachFilesBytesAreObservedAsSourceBytesBeforeTheyAreStored) {
    std::vector<std::int64_t> observed;
    auto observing = configuration(root());
    // Other labels may be reported through the same observer, so everything except the source
    // bytes is ignored.
    observing.contentBufferObserver = [&observed](const std::string& label, std::int64_t count) {
        if (label == "source-bytes") observed.push_back(count);
    };
    const Store store(observing);
    store.prepareGeneration(basicInput());
    // The two directories report nothing. "a.txt" gives 5, and the empty file is still reported,
    // as 0.
    EXPECT_EQ(observed, (std::vector<std::int64_t>{5, 0}));
}

// Every row applies one edit to a fresh basic input, so the expected error belongs to that edit
// alone. Not all refusals share one kind: a wrong root inode and a repeated inode come back as
// corruptStore, while the other malformed fields give invalidInput.
TEST_F(ProtectedViewStoreGenerationsTest, InputsAreRefusedInOrderAndLeaveNoGeneration) {
    using Edit = std::function<void(TrustedGenerationInput&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;
    };
    // Several rows sit just outside a limit: 1025 entries, a source ref of 1025 characters, inode
    // 2^53 where 2^53-1 is the largest, and mode 512, which is octal 1000 and so one above 0777.
    // The two "ok" rows fix what must stay allowed: names are compared case-sensitively, and only
    // among children of one parent.
    const std::vector<Case> cases{
        {"no entries", [](auto& input) { input.entries.clear(); }, R"(limitExceeded("generation entries"))"},
        {"one entry above the limit",
         [](auto& input) {
             // The loop is bounded by the size of the list, not by i: four entries are there
             // already, so it adds 1021 directories and stops at 1025. Their inodes start at 100,
             // clear of the basic ones.
             for (int i = 0; input.entries.size() < 1025; ++i) {
                 input.entries.push_back(Entry::directory(idOf("x" + std::to_string(i)), kRoot,
                                                          "x" + std::to_string(i), meta(100 + i)));
             }
         },
         R"(limitExceeded("generation entries"))"},
        {"source ref empty", [](auto& input) { input.sourceRef = ""; }, R"(invalidInput("source ref"))"},
        {"source ref too long", [](auto& input) { input.sourceRef = std::string(1025, 'r'); },
         R"(invalidInput("source ref"))"},
        {"negative epoch", [](auto& input) { input.sourceEpoch = -1; }, R"(invalidInput("source epoch"))"},
        {"upper-case commit",
         [](auto& input) { input.semanticCommitID = std::string(64, 'A'); }, R"(invalidInput("semantic commit id"))"},
        {"no root entry", [](auto& input) { input.entries.erase(input.entries.begin()); },
         R"(invalidInput("root node"))"},
        {"root with a name", [](auto& input) { input.entries[0].name = "top"; }, R"(invalidInput("root name"))"},
        {"root with a parent", [](auto& input) { input.entries[0].parentLogicalID = idOf("docs"); },
         R"(invalidInput("root node"))"},
        {"root that is a file", [](auto& input) { input.entries[0].kind = TrustedNodeKind::file; },
         R"(invalidInput("root node"))"},
        {"bad logical id", [](auto& input) { input.entries[1].logicalID = "docs"; }, R"(invalidInput("logical id"))"},
        {"repeated logical id", [](auto& input) { input.entries[3].logicalID = idOf("a"); },
         R"(invalidInput("duplicate logical id"))"},
        {"no parent", [](auto& input) { input.entries[1].parentLogicalID.reset(); },
         R"(invalidInput("missing parent"))"},
        {"bad parent id", [](auto& input) { input.entries[1].parentLogicalID = std::string(64, 'F'); },
         R"(invalidInput("parent logical id"))"},
        {"name with a slash", [](auto& input) { input.entries[1].name = "a/b"; }, R"(invalidInput("node name"))"},
        {"directory with empty bytes", [](auto& input) { input.entries[1].bytes = Bytes{}; },
         R"(invalidInput("directory bytes"))"},
        {"file without bytes", [](auto& input) { input.entries[2].bytes.reset(); }, R"(invalidInput("file bytes"))"},
        {"no metadata", [](auto& input) { input.entries[1].metadata.reset(); },
         R"(invalidInput("explicit node metadata"))"},
        {"inode 1", [](auto& input) { input.entries[1].metadata->inode = 1; }, R"(invalidInput("node metadata"))"},
        {"inode above 2^53-1", [](auto& input) { input.entries[1].metadata->inode = std::uint64_t{1} << 53; },
         R"(invalidInput("node metadata"))"},
        {"mode 512", [](auto& input) { input.entries[1].metadata->mode = 512; }, R"(invalidInput("node metadata"))"},
        {"modified before created", [](auto& input) { input.entries[1].metadata->modifiedMilliseconds = 999; },
         R"(invalidInput("node metadata"))"},
        {"negative creation", [](auto& input) { input.entries[1].metadata->createdMilliseconds = -1; },
         R"(invalidInput("node metadata"))"},
        {"root inode other than 2", [](auto& input) { input.entries[0].metadata->inode = 9; },
         R"(corruptStore("invalid generation root"))"},
        {"repeated inode", [](auto& input) { input.entries[3].metadata->inode = 4; },
         R"(corruptStore("duplicate inode"))"},
        {"two siblings with one name", [](auto& input) { input.entries[3].name = "docs"; },
         R"(invalidInput("duplicate sibling name"))"},
        {"names differing only in case", [](auto& input) { input.entries[3].name = "DOCS"; }, "ok"},
        {"one name below two parents", [](auto& input) { input.entries[2].name = "empty"; }, "ok"},
        {"parent that is a file", [](auto& input) { input.entries[1].parentLogicalID = idOf("empty"); },
         R"(invalidInput("invalid authority ancestry"))"},
        {"parent missing",
         [](auto& input) { input.entries[1].parentLogicalID = idOf("nowhere"); },
         R"(invalidInput("invalid authority ancestry"))"},
        {"cycle beside the root",
         [](auto& input) {
             // "docs" now hangs below "loop" and "loop" below "docs". Both parents exist and both
             // are directories, yet neither path reaches the root, so looking up each parent on
             // its own would not reveal the problem.
             input.entries[1].parentLogicalID = idOf("loop");
             input.entries.push_back(Entry::directory(idOf("loop"), idOf("docs"), "loop", meta(40)));
         },
         R"(invalidInput("invalid authority ancestry"))"},
    };
    const Store store(root(), kCheckout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustedGenerationInput input = basicInput();
        c.edit(input);
        // An accepted row leaves its generation behind. Without this reset the next refused row
        // would find that generation and fail its check for an empty directory.
        fs::remove_all(generations());
        makeRoot(generations());
        EXPECT_EQ(outcomeOf([&] { store.prepareGeneration(input); }), c.expected);
        if (c.expected != "ok") {
            EXPECT_TRUE(generationNames().empty());
        }
    }
}

// The tree rules on a node map, as a replayed view's tree is checked: names
// are unique below one parent only, a parent may come before or after its
// children in logical ID order, and a node below a file, a missing parent or
// a loop is refused.
TEST_F(ProtectedViewStoreGenerationsTest, ATreeIsCheckedWhereverItsParentsSortAndSiblingsShareOneParent) {
    using NodeMap = TrustedProtectedViewStoreInternals::NodeMap;
    // Builds a bare node, with an empty label standing for the root. Digests, sizes and item
    // versions stay at their defaults, so these rows depend only on IDs, parents, names, kinds and
    // metadata.
    const auto node = [](const std::string& label, std::optional<std::string> parent, const std::string& name,
                         TrustedNodeKind kind, std::uint64_t inode) {
        TrustedStoredGenerationNode value;
        value.logicalID = label.empty() ? kRoot : idOf(label);
        value.parentLogicalID = std::move(parent);
        value.name = name;
        value.kind = kind;
        value.metadata = meta(inode);
        return value;
    };
    constexpr auto directory = TrustedNodeKind::directory;
    constexpr auto file = TrustedNodeKind::file;
    // The root; "docs" and "more" below it; "docs/x", "docs/sub" and "more/y".
    const auto basic = [&] {
        NodeMap nodes;
        for (auto value : {node("", std::nullopt, "", directory, 2), node("docs", kRoot, "docs", directory, 3),
                           node("more", kRoot, "more", directory, 4), node("x", idOf("docs"), "x", file, 5),
                           node("sub", idOf("docs"), "sub", directory, 6), node("y", idOf("more"), "y", file, 7)}) {
            nodes.emplace(value.logicalID, value);
        }
        return nodes;
    };
    // Whether some node sorts before its parent: the rows below rely on it.
    const NodeMap sample = basic();
    // IDs come from idOf, so their order cannot be read off the labels. These two checks make sure
    // the sample has both a child that sorts before its parent and one that sorts after it; if
    // changed labels lost either case, the test would fail here instead of silently covering less.
    EXPECT_TRUE(std::any_of(sample.begin(), sample.end(), [](const auto& entry) {
        return entry.second.parentLogicalID && *entry.second.parentLogicalID > entry.first;
    }));
    EXPECT_TRUE(std::any_of(sample.begin(), sample.end(), [](const auto& entry) {
        return entry.second.parentLogicalID && *entry.second.parentLogicalID < entry.first;
    }));
    // Returns a reference into the map so that rows can edit in place. at() throws for an unknown
    // label, so a mistyped one cannot quietly add a node.
    const auto with = [](NodeMap& nodes, const std::string& label) -> TrustedStoredGenerationNode& {
        return nodes.at(label.empty() ? kRoot : idOf(label));
    };
    // The wording differs from what prepareGeneration reports. Here a parent that is a file gives
    // "disconnected generation", while a missing parent and a loop both give "generation cycle";
    // preparing an input with any of these gives "invalid authority ancestry". In the last row
    // "docs" moves below its own child "sub", which cuts both of them, and "x", off from the root.
    const struct {
        const char* name;
        std::function<void(NodeMap&)> edit;
        std::string expected;
    } cases[] = {
        {"the tree as it is", [](NodeMap&) {}, "ok"},
        {"one name below two parents", [&](NodeMap& nodes) { with(nodes, "y").name = "x"; }, "ok"},
        {"a file and a directory of one name below one parent",
         [&](NodeMap& nodes) { with(nodes, "sub").name = "x"; }, R"(invalidInput("duplicate sibling name"))"},
        {"a moved node taking a name its new parent holds",
         [&](NodeMap& nodes) { with(nodes, "y").parentLogicalID = idOf("docs"); with(nodes, "y").name = "sub"; },
         R"(invalidInput("duplicate sibling name"))"},
        {"a moved node keeping a name its new parent lacks",
         [&](NodeMap& nodes) { with(nodes, "y").parentLogicalID = idOf("docs"); }, "ok"},
        {"a directory's name taken by a child of the root",
         [&](NodeMap& nodes) { with(nodes, "x").parentLogicalID = kRoot; with(nodes, "x").name = "more"; },
         R"(invalidInput("duplicate sibling name"))"},
        {"a node below a file", [&](NodeMap& nodes) { with(nodes, "y").parentLogicalID = idOf("x"); },
         R"(invalidInput("disconnected generation"))"},
        {"a missing parent", [&](NodeMap& nodes) { with(nodes, "y").parentLogicalID = idOf("nowhere"); },
         R"(invalidInput("generation cycle"))"},
        {"a node its own parent", [&](NodeMap& nodes) { with(nodes, "sub").parentLogicalID = idOf("sub"); },
         R"(invalidInput("generation cycle"))"},
        {"two directories each the other's parent",
         [&](NodeMap& nodes) { with(nodes, "docs").parentLogicalID = idOf("sub"); },
         R"(invalidInput("generation cycle"))"},
    };
    const Store store(root(), kCheckout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map for each row, because the edits change nodes in place and would otherwise
        // add up.
        NodeMap nodes = basic();
        c.edit(nodes);
        EXPECT_EQ(outcomeOf([&] { TrustedProtectedViewStoreInternals::validateTree(store, nodes); }), c.expected);
    }
}

// The root is not counted as a level: the accepted chain has 129 entries, namely the root and 128
// directories below it.
TEST_F(ProtectedViewStoreGenerationsTest, AChainOf128DirectoriesIsAcceptedAnd129AreRefused) {
    const Store store(root(), kCheckout);
    const struct {
        int levels;
        std::string expected;
    } cases[] = {{128, "ok"}, {129, R"(limitExceeded("supported namespace depth"))"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        // The accepted chain from the first case is still on disk when the second runs, so the
        // refusal is checked against this list and not against an empty directory.
        const auto before = generationNames();
        // Filled in only when preparing succeeds, and read only in that branch.
        std::string id;
        EXPECT_EQ(outcomeOf([&] { id = store.prepareGeneration(chainInput(c.levels)).generationID; }), c.expected);
        if (c.expected == "ok") {
            EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(id); }), "ok");
        } else {
            EXPECT_EQ(generationNames(), before);
        }
    }
}

// With 1024 entries permitted, a manifest may have 1024 × 1024 bytes. Long
// names take a tree of allowed size past that; such a manifest could be
// sealed but never read back, so it must be refused before anything is
// written, while one of exactly the bound still round-trips.
TEST_F(ProtectedViewStoreGenerationsTest, AManifestAboveTheReadBoundIsRefusedBeforeWritingAndOneAtItIsReadable) {
    const Store store(root(), kCheckout);
    constexpr std::int64_t kBound = 1024 * 1024;
    // With the root this makes 1024 entries, exactly the permitted number, so the entry limit does
    // not hide the byte limit.
    constexpr int kChildren = 1023;
    // Only the names vary between calls. IDs, inodes and the rest of the input stay the same, so
    // any difference in manifest size comes from the names. The list must hold kChildren names.
    const auto inputWith = [](const std::vector<std::string>& names) {
        TrustedGenerationInput input = basicInput();
        input.entries = {rootEntry()};
        for (int i = 0; i < kChildren; ++i) {
            input.entries.push_back(
                Entry::directory(idOf("wide" + std::to_string(i)), kRoot, names[static_cast<std::size_t>(i)],
                                 meta(static_cast<std::uint64_t>(10 + i))));
        }
        return input;
    };
    // Unique four-digit prefixes, `wide` three-byte characters, `pad` more ASCII bytes.
    const auto namesWith = [](int wide, const std::vector<int>& pad) {
        std::vector<std::string> names;
        for (int i = 0; i < kChildren; ++i) {
            char prefix[8];
            // The index goes up to 1022, so four digits always suffice. They keep siblings
            // distinct whatever follows: child 7 starts with "0007" and child 8 with "0008".
            std::snprintf(prefix, sizeof prefix, "%04d", i);
            std::string name = prefix;
            // A name's length is counted below in characters, 255 at most, with each of these
            // counting as one. At three bytes apiece they let a name add far more to the manifest
            // than ASCII letters could within the same length.
            for (int k = 0; k < wide; ++k) name += "\xE2\x82\xAC";  // €
            name += std::string(static_cast<std::size_t>(pad[static_cast<std::size_t>(i)]), 'p');
            names.push_back(name);
        }
        return names;
    };
    const auto manifestBytes = [&](const TrustedGenerationReceipt& receipt) {
        return static_cast<std::int64_t>(fs::file_size(generationDirectory(receipt.generationID) / "manifest.json"));
    };
    const std::vector<int> noPad(kChildren, 0);

    // Measure the fixed part per node, then fill the rest with characters.
    const std::int64_t shortSize = manifestBytes(store.prepareGeneration(inputWith(namesWith(0, noPad))));
    // One round of widening adds a character to every name, which is 3 × 1023 = 3069 bytes.
    // Stopping one round short leaves between 3069 and 6137 bytes for the padding. With a gap of
    // 10000, for example, 10000 / 3069 gives 3, so wide is 2, 6138 bytes are used and 3862 remain.
    const int wide = static_cast<int>((kBound - shortSize) / (3 * kChildren)) - 1;
    ASSERT_GT(wide, 0);
    const std::int64_t baseSize = manifestBytes(store.prepareGeneration(inputWith(namesWith(wide, noPad))));
    // Confirms that each wide character costs exactly three bytes in the manifest. If the encoder
    // escaped them, the arithmetic that follows would miss the bound.
    ASSERT_EQ(baseSize, shortSize + 3 * kChildren * wide);
    std::int64_t missing = kBound - baseSize;
    // What a name can still take after its four digits and its wide characters.
    const int room = 255 - 4 - wide;
    // If the remainder did not fit into all names together, the loop below would end with bytes
    // left over and the manifest would stay under the bound.
    ASSERT_LE(missing, static_cast<std::int64_t>(room) * kChildren);
    std::vector<int> pad(kChildren, 0);
    // Fills names from the front until nothing is missing. With room for 100 and 3862 bytes to
    // place, 38 names get 100, the next gets 62 and the others get none.
    for (auto& p : pad) {
        p = static_cast<int>(std::min<std::int64_t>(room, missing));
        missing -= p;
    }

    const auto exact = store.prepareGeneration(inputWith(namesWith(wide, pad)));
    EXPECT_EQ(manifestBytes(exact), kBound);
    EXPECT_EQ(exact.inventoryCount, 1024);
    // Read through a newly built store, so the result cannot rest on anything the writing store
    // kept in memory.
    EXPECT_EQ(outcomeOf([&] { Store(root(), kCheckout).verifyGeneration(exact.generationID); }), "ok");

    // The two measuring generations and the exact one are already on disk, so the refusal is
    // judged by an unchanged list.
    const auto before = generationNames();
    auto over = pad;
    // The extra byte has to go into a name that is not yet full. Lengthening a full one would
    // break the name limit and give a different error from the one wanted.
    const auto shorter = std::find_if(over.begin(), over.end(), [room](int p) { return p < room; });
    ASSERT_NE(shorter, over.end());
    // One more ASCII byte brings the manifest to 1,048,577 bytes, one above the bound.
    ++*shorter;
    EXPECT_EQ(outcomeOf([&] { store.prepareGeneration(inputWith(namesWith(wide, over))); }),
              R"(limitExceeded("record bytes"))");
    EXPECT_EQ(generationNames(), before);
}

TEST_F(ProtectedViewStoreGenerationsTest, ReadsRefuseWhatTheStoreDidNotSealAsItWritesIt) {
    const Store store(root(), kCheckout);
    const auto good = store.prepareGeneration(basicInput());
    const fs::path directory = generationDirectory(good.generationID);
    const auto original = manifestOf(good.generationID);
    // The sealed file is read-only, so it is made writable first and gets mode 0400 again, leaving
    // its text as the only difference a reader can notice.
    const auto replaceManifest = [&](const std::string& text) {
        ::chmod((directory / "manifest.json").c_str(), 0600);
        test_support::writeFile(directory / "manifest.json", text, 0400);
    };
    // Hands out a reference into the manifest it is given, so callers edit their own copy. The
    // result of the search is dereferenced directly, so the manifest must contain "a.txt".
    const auto fileNode = [](TrustedGenerationManifest& manifest) -> TrustedStoredGenerationNode& {
        return *std::find_if(manifest.nodes.begin(), manifest.nodes.end(),
                             [](const auto& node) { return node.name == "a.txt"; });
    };
    // Each case damages a fresh copy of the good generation or seals a
    // crafted one and names the ID to read.
    struct Case {
        const char* name;
        std::function<std::string()> prepare;
        std::string expected;
    };
    // The rows get past one check after another: the form of the ID, the directory, the marker,
    // the list of files, decoding, canonical form, the digests, the receipt, and last the nodes
    // themselves. A missing directory shows up as ENOENT, whereas one that exists without its
    // marker is reported as generationNotFound.
    const std::vector<Case> cases{
        {"the good one", [&] { return good.generationID; }, "ok"},
        {"upper-case id",
         [&] {
             std::string id = good.generationID;
             for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return id;
         },
         R"(invalidInput("generation id"))"},
        {"no directory", [] { return idOf("absent"); }, "ENOENT"},
        {"directory without its marker",
         [&] {
             makeRoot(generationDirectory(idOf("unsealed")));
             return idOf("unsealed");
         },
         "generationNotFound"},
        {"an extra file",
         [&] {
             // The seal covers the set of files too: one additional name is enough for refusal,
             // even with every sealed file unchanged. The loop below removes it again.
             test_support::writeFile(directory / "extra", "x", 0400);
             return good.generationID;
         },
         R"(corruptStore("unexpected directory inventory"))"},
        {"manifest that is no record",
         [&] {
             replaceManifest("{not json");
             return good.generationID;
         },
         R"(corruptStore("generation manifest"))"},
        {"manifest not in canonical form",
         [&] {
             // The leading space still parses to the same manifest, but the text no longer equals
             // the encoding of what was decoded, and that is what is refused.
             replaceManifest(" " + TrustedCanonical::encode(original));
             return good.generationID;
         },
         R"(corruptStore("generation manifest binding"))"},
        {"manifest edited without its digests",
         [&] {
             auto edited = original;
             fileNode(edited).size = 6;  // item versions do not cover the size
             // The inventory digest in the manifest is still the one for size 5, so it no longer
             // matches the nodes.
             replaceManifest(TrustedCanonical::encode(edited));
             return good.generationID;
         },
         R"(corruptStore("generation inventory"))"},
        {"manifest edited without its receipt",
         [&] {
             auto edited = original;
             // The epoch is not part of any node, so the inventory digest still matches and the
             // check gets as far as the receipt, which still describes epoch 7.
             edited.sourceEpoch = 8;
             replaceManifest(TrustedCanonical::encode(edited));
             return good.generationID;
         },
         R"(corruptStore("generation receipt"))"},
        {"another checkout's manifest",
         [&] {
             auto edited = original;
             // Sealing by hand makes the rest of the generation agree with the edited manifest, so
             // the foreign checkout is the thing left to object to.
             edited.checkoutID = "checkout-2";
             return sealByHand(edited);
         },
         R"(corruptStore("generation manifest binding"))"},
        {"another manifest version",
         [&] {
             auto edited = original;
             edited.version = 3;
             return sealByHand(edited);
         },
         R"(corruptStore("generation manifest binding"))"},
        {"consistent digests over a wrong item version",
         [&] {
             auto edited = original;
             // A well-formed ID that is not the version computed for this node. Recomputing the
             // inventory digest afterwards gets the manifest past that check, so only deriving the
             // version chain again can expose it.
             fileNode(edited).itemVersion = idOf("not the version");
             edited.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(edited.nodes);
             return sealByHand(edited);
         },
         R"(corruptStore("non-canonical authority item version"))"},
        {"a file without its content reference",
         [&] {
             auto edited = original;
             fileNode(edited).contentReference.reset();
             edited.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(edited.nodes);
             return sealByHand(edited);
         },
         R"(corruptStore("chunked content migration incomplete"))"},
        {"a reference longer than the file",
         [&] {
             auto edited = original;
             // The node still says size 5, so the reference and the node now disagree by one byte.
             fileNode(edited).contentReference->logicalLength = 6;
             edited.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(edited.nodes);
             return sealByHand(edited);
         },
         R"(corruptStore("chunked content migration incomplete"))"},
    };
    // Saved before any row runs, because most rows that damage the good generation overwrite this
    // file.
    const std::string goodManifest = test_support::readFile(directory / "manifest.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the good generation first.
        ::unlink((directory / "extra").c_str());
        // Undoes the previous row. Hand-sealed generations need no undoing: the edited manifests
        // give them directories of their own, which later rows do not read.
        replaceManifest(goodManifest);
        const std::string id = c.prepare();
        EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(id); }), c.expected);
    }
}

TEST_F(ProtectedViewStoreGenerationsTest, VerifyingReadsEveryFileContentBack) {
    const Store store(root(), kCheckout);
    const auto receipt = store.prepareGeneration(basicInput());
    const std::string digest = TrustedCanonical::hash(std::string_view("hello"));
    // Chunks are named by their digest and sharded by its first two characters. The five bytes fit
    // in one chunk, so the digest of the file is also that of its chunk.
    const fs::path chunk = root() / "content-chunks-v2" / digest.substr(0, 2) / digest;
    ASSERT_TRUE(fs::exists(chunk));
    ::chmod(chunk.c_str(), 0600);
    // The replacement is also five bytes long, so a comparison of lengths would not notice; the
    // content itself has to be read and hashed.
    test_support::writeFile(chunk, "jello", 0400);
    // Tests for a prefix only, so any outcome that starts with "corrupt" is accepted, whichever
    // layer reports it.
    EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(receipt.generationID); }).rfind("corrupt", 0), 0u);
}

TEST_F(ProtectedViewStoreGenerationsTest, AFileOneByteAboveTheObjectLimitIsRefusedBeforeItIsStored) {
    const Store store(root(), kCheckout);
    TrustedGenerationInput input = basicInput();
    input.entries[2].bytes = Bytes(static_cast<std::size_t>(store.limits().maximumObjectBytes) + 1, 0);
    // Covers the whole store and not only the generations, so a chunk written before the limit was
    // checked would show up. The store is built first, which puts the directories it creates into
    // the snapshot.
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { store.prepareGeneration(input); }), R"(limitExceeded("object bytes"))");
    EXPECT_EQ(snapshot(root()), before);
}

// A crash at any durable step of preparing leaves nothing readable that was
// not sealed; reopening changes nothing, and preparing again completes the
// very same generation.
TEST_F(ProtectedViewStoreGenerationsTest, ACrashAtEveryStepLeavesNoGenerationAndPreparingAgainCompletesIt) {
    TrustedGenerationInput input = basicInput();
    input.entries.pop_back();  // one file: one chunk, one content manifest

    // A clean run names every failpoint it passes, in order.
    const fs::path cleanRoot = tree / "clean";
    makeRoot(cleanRoot);
    std::vector<Failpoint> passed;
    auto cleanConfiguration = configuration(cleanRoot);
    cleanConfiguration.faultInjector = [&passed](Failpoint point) { passed.push_back(point); };
    std::optional<Store> clean;
    clean.emplace(cleanConfiguration);
    // Discards failpoints passed during construction, so the list counts from the start of
    // preparing, just as the armed counter in the child does.
    passed.clear();
    const auto expected = clean->prepareGeneration(input);
    // Each content write is bracketed: one point before it and one after it is durable. The
    // generation manifest has the same pair, and one more immutable write is announced after that.
    // If preparing gains or loses a step this list must change with it, because the loop below
    // takes its crash positions from it.
    ASSERT_EQ(passed, (std::vector<Failpoint>{Failpoint::beforeImmutableWrite, Failpoint::afterContentChunkDurable,
                                              Failpoint::beforeImmutableWrite, Failpoint::afterContentManifestDurable,
                                              Failpoint::beforeImmutableWrite,
                                              Failpoint::afterGenerationManifestDurable,
                                              Failpoint::beforeImmutableWrite}));

    for (std::size_t crashAt = 0; crashAt < passed.size(); ++crashAt) {
        SCOPED_TRACE("crash at failpoint " + std::to_string(crashAt) + ": " + std::string(rawValue(passed[crashAt])));
        const fs::path storeRoot = tree / ("crash" + std::to_string(crashAt));
        // The store is built once before the child runs, so its initial layout is already in place
        // and the crash can only interrupt preparing.
        makeRoot(storeRoot);
        { const Store created(configuration(storeRoot)); }
        // The child ends through _exit, so no destructors run and nothing gets the chance to tidy
        // up. Its variables are copies in another process; the parent learns only the exit status
        // and what is on disk.
        const int status = test_support::runInCrashingChild([&] {
            bool armed = false;
            std::size_t seen = 0;
            auto crashing = configuration(storeRoot);
            crashing.faultInjector = [&](Failpoint) {
                // Counts only once armed, because seen++ is skipped while armed is false. With
                // crashAt 2 the first two points pass and the third ends the process.
                if (armed && seen++ == crashAt) ::_exit(test_support::kCrashedStatus);
            };
            const Store store(crashing);
            armed = true;
            store.prepareGeneration(input);
        });
        // Any other status means that the chosen point was never reached, and the checks below
        // would then say nothing about a crash.
        ASSERT_EQ(status, test_support::kCrashedStatus);

        const Store reopened(configuration(storeRoot));
        const std::string read = outcomeOf([&] { reopened.verifyGeneration(expected.generationID); });
        // Both outcomes are fine: the directory may not exist yet, or it may exist without its
        // marker, depending on how far the child got.
        EXPECT_TRUE(read == "generationNotFound" || read == "ENOENT") << read;
        // By now the store has been reopened, so a temporary file left by the interrupted write
        // must be gone.
        for (auto it = fs::recursive_directory_iterator(storeRoot); it != fs::recursive_directory_iterator(); ++it) {
            EXPECT_NE(it->path().filename().string().rfind(".tmp-", 0), 0u) << it->path();
        }
        // The first reopening may clean up; the second must find nothing more to do, so the tree
        // has to stay exactly the same.
        const auto afterFirst = snapshot(storeRoot);
        { const Store again(configuration(storeRoot)); }
        EXPECT_EQ(snapshot(storeRoot), afterFirst);

        // The receipt from the clean root is expected here as well, so it must not depend on where
        // the store lies or on the interrupted attempt.
        EXPECT_EQ(reopened.prepareGeneration(input), expected);
        EXPECT_EQ(test_support::namesIn(storeRoot / "generations" / expected.generationID),
                  (std::vector<std::string>{"SEALED", "manifest.json", "receipt.json"}));
        EXPECT_EQ(outcomeOf([&] { reopened.verifyGeneration(expected.generationID); }), "ok");
    }
}

// An error thrown at a failpoint ends preparing there; the generation is not
// readable until the same input is prepared again.
TEST_F(ProtectedViewStoreGenerationsTest, AnInjectedFaultEndsPreparingWithNothingSealed) {
    // Unlike the crash test, the error unwinds within one process, and the very same store object
    // has to be usable afterwards.
    const struct {
        Failpoint point;
        std::string expected;
    } cases[] = {
        {Failpoint::afterGenerationManifestDurable, "injectedFault(afterGenerationManifestDurable)"},
        {Failpoint::afterContentChunkDurable, "injectedFault(afterContentChunkDurable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.point)));
        fs::remove_all(root());
        makeRoot(root());
        bool armed = false;
        auto faulting = configuration(root());
        faulting.faultInjector = [&](Failpoint point) {
            // Armed only after construction, so the store can be built without faults. The flag is
            // captured by reference, which lets the test switch the fault off later without
            // building a new store.
            if (armed && point == c.point) throw TrustedViewStoreError::injectedFault(point);
        };
        const Store store(faulting);
        armed = true;
        EXPECT_EQ(outcomeOf([&] { store.prepareGeneration(basicInput()); }), c.expected);
        // A directory left over from the failed attempt is allowed; what must not exist is a
        // marker, since that is what would make it readable.
        for (const auto& name : generationNames()) {
            EXPECT_FALSE(fs::exists(generationDirectory(name) / "SEALED"));
        }
        armed = false;
        const auto receipt = store.prepareGeneration(basicInput());
        EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(receipt.generationID); }), "ok");
        // Exactly one name remains, so the retry has to complete or replace whatever the failed
        // attempt left and not add a second generation next to it.
        EXPECT_EQ(generationNames(), std::vector<std::string>{receipt.generationID});
    }
}

}  // namespace orvel::trusted_core::protected_view_store_generations_tests
