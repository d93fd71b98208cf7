#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedVerifiedContentMemo.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_readiness_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::replaceByRename;
using protected_view_store_test_support::rewriteInPlace;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;

const std::string kCheckout = "checkout-1";
const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// The root, "docs" and the file "docs/a.txt" holding `content`.
TrustedGenerationInput generationInput(const std::string& commit, const std::string& content = "hello") {
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf(commit);
    input.entries = {Entry::directory(kRoot, std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), kRoot, "docs", meta(3)),
                     Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf(content), meta(4, 0644))};
    return input;
}

const std::string& rootVersion() {
    static const std::string version = TrustedAuthorityIdentity::itemVersion(
        kRoot, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory, std::nullopt, meta(2));
    return version;
}

// One event that creates the directory `label` below the root (the node
// of that label, when the generation has one already).
TrustedOverlayEvent createDirectoryEvent(const std::string& label = "made") {
    const auto metadata = meta(100);
    internal::OverlayEventIdentity identity;
    identity.sequence = 1;
    identity.requestID = "request-1";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::createDirectory;
    identity.operation.logicalID = idOf(label);
    identity.operation.parentLogicalID = kRoot;
    identity.operation.name = label;
    identity.operation.metadata = metadata;
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf(label), kRoot, rootVersion(), label, label, TrustedNodeKind::directory, std::nullopt, metadata);
    return identity.sealed();
}

// A store in its own directory below the tree, counting the content chunks
// its content authority verifies.
struct ReadinessStore {
    ReadinessStore(const TempTree& tree, const std::string& name,
                   const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::canonicalVector())
        : root(tree / name), limits(limits) {
        makeDirectory(root);
        store.emplace(configuration());
    }

    // The configuration of the store, for another store object on its root.
    Store::Configuration configuration() const {
        Store::Configuration configuration;
        configuration.root = root;
        configuration.checkoutID = kCheckout;
        configuration.limits = limits;
        configuration.now = [] { return Store::canonicalVectorMilliseconds; };
        configuration.contentBufferObserver = [counter = verifiedChunks](const std::string& label, std::int64_t) {
            if (label == "verified-chunk") ++*counter;
        };
        return configuration;
    }

    std::string generation(const std::string& commit, const std::string& content = "hello") const {
        return store->prepareGeneration(generationInput(commit, content)).generationID;
    }
    TrustedViewReceipt view(const std::string& generationID, const std::vector<TrustedOverlayEvent>& events = {},
                            const std::optional<std::string>& parent = {}) const {
        const auto route = Internals::buildOverlayRoute(*store, generationID, events);
        return Internals::persistView(*store, generationID, route, parent);
    }
    TrustedGenerationManifest manifestOf(const std::string& generationID) const {
        return TrustedCanonical::decode<TrustedGenerationManifest>(
            test_support::readFile(root / "generations" / generationID / "manifest.json"));
    }
    // Seals `manifest` by hand, as the store writes a generation, with its
    // inventory digest recomputed; its ID.
    std::string sealByHand(TrustedGenerationManifest manifest) const {
        manifest.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(manifest.nodes);
        return protected_view_store_test_support::sealGenerationByHand(root, kCheckout, manifest);
    }
    // A copy of a generation under another commit, its file node changed.
    std::string variantOf(const std::string& generationID, const std::string& commit,
                          const std::function<void(TrustedStoredGenerationNode&)>& change) const {
        auto manifest = manifestOf(generationID);
        manifest.semanticCommitID = hashOf(commit);
        for (auto& node : manifest.nodes) {
            if (node.kind == TrustedNodeKind::file) change(node);
        }
        return sealByHand(std::move(manifest));
    }
    // A view file written by hand: the route of `view` under another parent.
    void viewSibling(const TrustedViewReceipt& view, const std::string& parent) const {
        internal::ViewIdentity identity = internal::ViewIdentity::of(view);
        identity.parentViewHash = parent;
        const auto receipt = identity.sealed();
        test_support::writeFile(root / "views" / (receipt.viewHash + ".json"), TrustedCanonical::encode(receipt), 0400);
    }
    void removeAllChunks() const {
        std::vector<fs::path> chunks;
        for (auto it = fs::recursive_directory_iterator(root / "content-chunks-v2");
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file()) chunks.push_back(it->path());
        }
        for (const auto& chunk : chunks) ::unlink(chunk.c_str());
    }
    std::string readiness() const {
        *verifiedChunks = 0;
        return outcomeOf([&] { store->validateChunkedContentActivationReadiness(); });
    }

    // The readiness of a store object that never met the store before.
    std::string freshReadiness() const {
        return outcomeOf([&] {
            const Store fresh(configuration());
            fresh.validateChunkedContentActivationReadiness();
        });
    }

    fs::path root;
    TrustedViewStoreLimits limits;
    std::shared_ptr<int> verifiedChunks = std::make_shared<int>(0);
    std::optional<Store> store;
};

class ProtectedViewStoreReadinessTest : public ::testing::Test {
protected:
    TempTree tree;
};

TEST_F(ProtectedViewStoreReadinessTest, AnEmptyStoreIsReady) {
    const ReadinessStore empty(tree, "empty");
    EXPECT_EQ(empty.readiness(), "ok");
    EXPECT_EQ(*empty.verifiedChunks, 0);
}

TEST_F(ProtectedViewStoreReadinessTest, ContentSharedByGenerationsAndViewsIsVerifiedOnceAndNothingChanges) {
    const ReadinessStore shared(tree, "shared");
    std::vector<std::string> generations;
    for (int index = 0; index < 6; ++index) {
        generations.push_back(shared.generation("commit-" + std::to_string(index)));
        shared.view(generations.back());
        shared.view(generations.back(), {createDirectoryEvent()});
    }
    generations.push_back(shared.generation("other", "other content"));
    shared.view(generations.back(), {createDirectoryEvent()});
    const auto before = test_support::namesIn(shared.root / "views");
    EXPECT_EQ(before.size(), 13u);

    EXPECT_EQ(shared.readiness(), "ok");
    EXPECT_EQ(*shared.verifiedChunks, 2);  // "hello" and "other content", one chunk each
    EXPECT_EQ(test_support::namesIn(shared.root / "views"), before);
    EXPECT_EQ(test_support::namesIn(shared.root / "generations").size(), generations.size());
}

TEST_F(ProtectedViewStoreReadinessTest, AStoreIsRefusedAtItsFirstUnservableGenerationOrView) {
    struct Case {
        const char* name;
        std::function<void(const ReadinessStore&, const std::string& generationID)> damage;
        std::string expected;
    };
    const auto uppercase = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    const std::vector<Case> cases{
        {"a file whose reference has another length than the node",
         [](const ReadinessStore& s, const std::string& g) {
             s.variantOf(g, "long", [](auto& node) { node.contentReference->logicalLength += 1; });
         },
         "corruptStore(\"chunked content migration incomplete\")"},
        {"a file without a reference",
         [](const ReadinessStore& s, const std::string& g) {
             s.variantOf(g, "bare", [](auto& node) { node.contentReference.reset(); });
         },
         "corruptStore(\"chunked content migration incomplete\")"},
        {"a file whose reference names other content",
         [](const ReadinessStore& s, const std::string& g) {
             s.variantOf(g, "other", [](auto& node) { node.contentReference->contentDigest = hashOf("other"); });
         },
         "corruptStore(\"chunked content migration incomplete\")"},
        {"one manifest digest with another chunk size",
         [](const ReadinessStore& s, const std::string& g) {
             s.variantOf(g, "alias", [](auto& node) { node.contentReference->chunkSize = 4096; });
         },
         "corruptStore(\"content reference alias\")"},
        {"one manifest digest with another Merkle root",
         [](const ReadinessStore& s, const std::string& g) {
             s.variantOf(g, "merkle", [](auto& node) { node.contentReference->merkleRootDigest = hashOf("m"); });
         },
         "corruptStore(\"content reference alias\")"},
        {"a generation name that is no identifier",
         [](const ReadinessStore& s, const std::string&) { makeDirectory(s.root / "generations" / "notes"); },
         "invalidInput(\"generation id\")"},
        {"an unsealed generation directory",
         [](const ReadinessStore& s, const std::string&) { makeDirectory(s.root / "generations" / hashOf("left")); },
         "generationNotFound"},
        {"a view file without .json",
         [](const ReadinessStore& s, const std::string&) {
             test_support::writeFile(s.root / "views" / "notes.txt", "x", 0400);
         },
         "corruptStore(\"view inventory\")"},
        {"a view named in upper-case hex",
         [&](const ReadinessStore& s, const std::string&) {
             test_support::writeFile(s.root / "views" / (uppercase(hashOf("v")) + ".json"), "{}", 0400);
         },
         "invalidInput(\"view hash\")"},
        {"a view file that is no view",
         [](const ReadinessStore& s, const std::string&) {
             test_support::writeFile(s.root / "views" / (hashOf("v") + ".json"), "{}", 0400);
         },
         "corruptStore(\"invalid canonical record\")"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadinessStore damaged(tree, "store-" + std::to_string(index++));
        const std::string generationID = damaged.generation("commit");
        damaged.view(generationID, {createDirectoryEvent()});
        ASSERT_EQ(damaged.readiness(), "ok");
        c.damage(damaged, generationID);
        EXPECT_EQ(damaged.readiness(), c.expected);
        EXPECT_EQ(*damaged.verifiedChunks, 0);  // refused before any content is verified
    }
}

TEST_F(ProtectedViewStoreReadinessTest, MissingContentFailsOnlyAfterEveryGenerationAndViewPassed) {
    const ReadinessStore missing(tree, "missing");
    const std::string generationID = missing.generation("commit");
    missing.view(generationID, {createDirectoryEvent()});
    missing.removeAllChunks();
    // The content store names the missing chunk: here the one chunk of "hello".
    EXPECT_EQ(missing.readiness(), "corruptObject(\"" + hashOf("hello") + "\")");

    // A damaged view is met first: the content is checked last.
    test_support::writeFile(missing.root / "views" / "notes.txt", "x", 0400);
    EXPECT_EQ(missing.readiness(), "corruptStore(\"view inventory\")");
}

TEST_F(ProtectedViewStoreReadinessTest, AHistoryLongerThanTheGenerationLimitIsStillReady) {
    const ReadinessStore history(tree, "history");
    const auto limit = history.store->limits().maximumGenerationEntries;
    const std::string generationID = history.generation("commit");
    const auto first = history.view(generationID, {createDirectoryEvent()});
    // More views and generations than the old listing bound of limit + 1.
    for (std::int64_t index = 0; index <= limit; ++index) {
        history.viewSibling(first, hashOf("parent-" + std::to_string(index)));
    }
    const auto manifest = history.manifestOf(generationID);
    for (std::int64_t index = 0; index <= limit; ++index) {
        auto copy = manifest;
        copy.semanticCommitID = hashOf("commit-" + std::to_string(index));
        history.sealByHand(std::move(copy));
    }
    for (const char* directory : {"views", "generations"}) {
        SCOPED_TRACE(directory);
        EXPECT_GT(static_cast<std::int64_t>(test_support::namesIn(history.root / directory).size()), limit + 1);
        EXPECT_EQ(outcomeOf([&] { TrustedStoreDisk::directoryEntries(history.root / directory, limit + 1, {}); }),
                  "limitExceeded(\"directory entries\")");
    }
    EXPECT_EQ(history.readiness(), "ok");
    EXPECT_EQ(*history.verifiedChunks, 1);
}

// --- The bounded generations of a walk over the whole history ----------------------------

// A generation limit of four nodes holds one three-node generation at a time,
// so the views read their generations again after the walk over
// "generations" let them go: the outcome is the one of a walk that keeps all.
TEST_F(ProtectedViewStoreReadinessTest, AGenerationLetGoIsReadAndVerifiedAgainWithTheSameOutcome) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumGenerationEntries = 4;
    const ReadinessStore bounded(tree, "bounded", limits);
    const std::string hello = bounded.generation("commit-1");
    const std::string other = bounded.generation("commit-2", "other content");
    for (const auto& generationID : {hello, other, hello, other}) {
        bounded.view(generationID, {createDirectoryEvent()});
        bounded.view(generationID);
    }
    EXPECT_EQ(bounded.readiness(), "ok");
    EXPECT_EQ(*bounded.verifiedChunks, 2);

    // A view whose event cannot apply to its generation is still refused
    // with the event's own error, whichever generation the walk holds.
    bounded.view(other, {createDirectoryEvent("docs")});
    EXPECT_EQ(bounded.readiness(), "conflict(\"create target exists\")");
}

// --- The walk along the history --------------------------------------------------------------

// `labels` as one chained overlay of directory creations below the root,
// inodes from 100: the events a view re-logs from the view it came from
// before its own.
std::vector<TrustedOverlayEvent> chainedDirectories(const std::vector<std::string>& labels) {
    std::vector<TrustedOverlayEvent> events;
    for (std::size_t index = 0; index < labels.size(); ++index) {
        const auto metadata = meta(100 + index);
        const std::string& label = labels[index];
        internal::OverlayEventIdentity identity;
        identity.sequence = static_cast<std::int64_t>(index) + 1;
        identity.requestID = "request-" + label;
        identity.requestHash = hashOf(identity.requestID);
        identity.operation.kind = TrustedMutationKind::createDirectory;
        identity.operation.logicalID = idOf(label);
        identity.operation.parentLogicalID = kRoot;
        identity.operation.name = label;
        identity.operation.metadata = metadata;
        identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
            idOf(label), kRoot, rootVersion(), label, label, TrustedNodeKind::directory, std::nullopt, metadata);
        if (!events.empty()) {
            identity.previousEventHash = events.back().eventHash;
        }
        events.push_back(identity.sealed());
    }
    return events;
}

// A view whose events, each sound on its own, take its generation's tree past
// the store's entry limit is refused when its tree is rebuilt: the replay
// checks the whole tree it made, not only each event, and so does the one
// event replayed on the tree of the view it was derived from.
TEST_F(ProtectedViewStoreReadinessTest, AViewWhoseEventsTakeItsTreePastTheEntryLimitIsRefused) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumGenerationEntries = 4;
    struct Case {
        std::vector<std::string> parent;  // the events of the view it derives from, if any
        std::vector<std::string> made;    // directories its events create
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {{}, {"m"}, "ok"},
        {{}, {"m", "n"}, R"(limitExceeded("generation entries"))"},
        {{"m"}, {"m", "n"}, R"(limitExceeded("generation entries"))"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        const ReadinessStore bounded(tree, "entries-" + std::to_string(index), limits);
        const std::string generationID = bounded.generation("commit-1");
        std::optional<std::string> parent;
        if (!c.parent.empty()) {
            parent = bounded.view(generationID, chainedDirectories(c.parent)).viewHash;
        }
        bounded.view(generationID, chainedDirectories(c.made), parent);
        EXPECT_EQ(bounded.readiness(), c.outcome) << "case " << index;
    }
}

// Views derived one from another, each re-logging its parent's events and
// adding its own, with a branch and a view that starts again on its
// generation: the walk that follows the history proves what the walk by name
// proves, and on damage reports what the walk by name meets first.
TEST_F(ProtectedViewStoreReadinessTest, AViewDerivedFromAnotherIsProvedAsTheWalkByNameProvesIt) {
    const ReadinessStore history(tree, "history");
    const std::string generationID = history.generation("commit");
    const std::string otherID = history.generation("commit-2", "other content");
    const auto first = history.view(generationID, chainedDirectories({"m"}));
    const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
    const auto third = history.view(generationID, chainedDirectories({"m", "n", "o"}), second.viewHash);
    const auto branch = history.view(generationID, chainedDirectories({"m", "x"}), first.viewHash);
    const auto moved = history.view(otherID, chainedDirectories({"m", "n", "o", "p"}), third.viewHash);
    history.view(generationID, chainedDirectories({"m", "n", "o", "p", "q"}), moved.viewHash);
    const auto nameOrder = [&] { return outcomeOf([&] { Internals::validateActivationReadinessInNameOrder(*history.store); }); };
    ASSERT_EQ(nameOrder(), "ok");
    EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), "ok");
    EXPECT_EQ(history.readiness(), "ok");
    EXPECT_EQ(*history.verifiedChunks, 2);

    struct Damage {
        const char* name;
        std::function<void()> apply;
    };
    const auto overlayLog = [&](const TrustedViewReceipt& view) {
        const auto route = Internals::readAndVerifyRoute(*history.store, view.overlayRouteHash);
        return history.root / "overlays" / route.overlay.overlayID / "events.jsonl";
    };
    const std::vector<Damage> damages{
        {"the log of a view in the middle changed",
         [&] {
             const auto log = overlayLog(second);
             std::string text = test_support::readFile(log);
             text[text.size() - 3] = text[text.size() - 3] == '1' ? '2' : '1';
             test_support::writeFile(log, text, 0400);
         }},
        {"the route of a view on the branch gone",
         [&] { fs::remove(history.root / "routes" / (branch.overlayRouteHash + ".json")); }},
        {"the first view's route gone as well",
         [&] { fs::remove(history.root / "routes" / (first.overlayRouteHash + ".json")); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply();
        const std::string expected = nameOrder();
        EXPECT_NE(expected, "ok");
        EXPECT_EQ(history.readiness(), expected);
    }
}

// The walk along the history reads each view file once, before it links a
// view to its parent, and binds the receipt it proved there to its
// generation and route when it reaches the view: a view file that does not
// prove itself, or a receipt that does not bind, is refused as the walk by
// name refuses it, in the middle of a history as at its end.
TEST_F(ProtectedViewStoreReadinessTest, EachViewFileIsProvedOnItsOwnAndBoundWhereTheWalkMeetsIt) {
    struct Row {
        const char* name;
        // Writes the damage into the history of views `first` to `third`.
        std::function<void(const ReadinessStore&, const std::string& otherID, const TrustedViewReceipt& first,
                           const TrustedViewReceipt& second, const TrustedViewReceipt& third)>
            damage;
        const char* expected;
    };
    const auto overwrite = [](const ReadinessStore& s, const TrustedViewReceipt& view, const TrustedViewReceipt& bytes) {
        const fs::path file = s.root / "views" / (view.viewHash + ".json");
        fs::remove(file);
        test_support::writeFile(file, TrustedCanonical::encode(bytes), 0400);
    };
    const std::vector<Row> rows{
        {"the middle view's file holding the last view's receipt",
         [&](const ReadinessStore& s, const std::string&, const TrustedViewReceipt&, const TrustedViewReceipt& second,
             const TrustedViewReceipt& third) { overwrite(s, second, third); },
         "view receipt"},
        {"the middle view's file naming another generation under its own hash",
         [&](const ReadinessStore& s, const std::string& otherID, const TrustedViewReceipt&,
             const TrustedViewReceipt& second, const TrustedViewReceipt&) {
             internal::ViewIdentity identity = internal::ViewIdentity::of(second);
             identity.generationID = otherID;
             overwrite(s, second, identity.sealedAs(second.viewHash));
         },
         "view receipt"},
        {"the middle view's file sealed for another checkout",
         [&](const ReadinessStore& s, const std::string&, const TrustedViewReceipt&, const TrustedViewReceipt& second,
             const TrustedViewReceipt&) {
             internal::ViewIdentity identity = internal::ViewIdentity::of(second);
             identity.checkoutID = "checkout-2";
             const TrustedViewReceipt sealed = identity.sealed();
             fs::remove(s.root / "views" / (second.viewHash + ".json"));
             test_support::writeFile(s.root / "views" / (sealed.viewHash + ".json"), TrustedCanonical::encode(sealed),
                                     0400);
         },
         "view receipt"},
        {"a view below the first, sealed over another generation with the first's route",
         [&](const ReadinessStore& s, const std::string& otherID, const TrustedViewReceipt& first,
             const TrustedViewReceipt&, const TrustedViewReceipt&) {
             internal::ViewIdentity identity = internal::ViewIdentity::of(first);
             identity.generationID = otherID;
             identity.parentViewHash = first.viewHash;
             const TrustedViewReceipt sealed = identity.sealed();
             test_support::writeFile(s.root / "views" / (sealed.viewHash + ".json"), TrustedCanonical::encode(sealed),
                                     0400);
         },
         "view route binding"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "views-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const std::string otherID = history.generation("commit-2", "other content");
        const auto first = history.view(generationID, chainedDirectories({"m"}));
        const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
        const auto third = history.view(generationID, chainedDirectories({"m", "n", "o"}), second.viewHash);
        ASSERT_EQ(history.readiness(), "ok");

        row.damage(history, otherID, first, second, third);
        const std::string expected = std::string("corruptStore(\"") + row.expected + "\")";
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessInNameOrder(*history.store); }), expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), expected);
        EXPECT_EQ(history.freshReadiness(), expected);
        EXPECT_EQ(history.readiness(), expected);
    }
}

Internals::VerifiedGeneration generationOfNodes(std::size_t count) {
    Internals::VerifiedGeneration generation;
    generation.second.nodes.resize(count);
    return generation;
}

TEST_F(ProtectedViewStoreReadinessTest, ABoundedWalkLetsTheLeastRecentlyUsedGenerationsGo) {
    Internals::VerifiedGenerations verified;
    verified.retainNodesAtMost(6);
    verified.remember("a", false, generationOfNodes(2));
    verified.remember("b", false, generationOfNodes(2));
    verified.remember("c", false, generationOfNodes(2));
    EXPECT_EQ(verified.size(), 3u);
    ASSERT_NE(verified.find("a", false), nullptr);  // "a" is now the most recent
    verified.remember("d", false, generationOfNodes(2));
    EXPECT_EQ(verified.find("b", false), nullptr);
    EXPECT_NE(verified.find("a", false), nullptr);
    EXPECT_NE(verified.find("c", false), nullptr);
    EXPECT_NE(verified.find("d", false), nullptr);
    EXPECT_EQ(verified.find("d", true), nullptr);  // objects never verified

    // One generation above the bound stays alone; remembering it again
    // replaces its nodes in the count.
    const auto& large = verified.remember("e", true, generationOfNodes(9));
    EXPECT_EQ(verified.size(), 1u);
    EXPECT_EQ(large.second.nodes.size(), 9u);
    EXPECT_NE(verified.find("e", true), nullptr);
    verified.remember("e", false, generationOfNodes(1));
    verified.remember("f", false, generationOfNodes(5));
    EXPECT_EQ(verified.size(), 2u);
    EXPECT_NE(verified.find("e", true), nullptr);  // objects stay verified

    Internals::VerifiedGenerations unbounded;
    for (int index = 0; index < 50; ++index) unbounded.remember(std::to_string(index), false, generationOfNodes(100));
    EXPECT_EQ(unbounded.size(), 50u);
}

// A view's log re-logs the one of the view it was derived from: its digest
// is taken on from the hasher of that earlier log when it begins with exactly
// its bytes, so a change anywhere in it, in the repeated part or in what it
// adds, is refused as reading it alone refuses it.
TEST_F(ProtectedViewStoreReadinessTest, ALogThatRepeatsAnEarlierOneIsRefusedWhereverItChanged) {
    const auto flipHexDigit = [](std::string& text, std::size_t at) {
        at = text.find_first_of("0123456789abcdef", at);
        ASSERT_NE(at, std::string::npos);
        text[at] = text[at] == '0' ? '1' : '0';
    };
    struct Row {
        const char* name;
        std::function<void(std::string&)> change;
    };
    const std::vector<Row> rows{
        {"a byte of the repeated first line", [&](std::string& text) { flipHexDigit(text, 0); }},
        {"a byte of the line it adds",
         [&](std::string& text) { flipHexDigit(text, text.rfind('\n', text.size() - 2) + 1); }},
        {"its last line gone", [](std::string& text) { text.erase(text.rfind('\n', text.size() - 2) + 1); }},
        {"a line added", [](std::string& text) { text += text.substr(0, text.find('\n') + 1); }},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "history-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto first = history.view(generationID, chainedDirectories({"m"}));
        const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
        const auto third = history.view(generationID, chainedDirectories({"m", "n", "o"}), second.viewHash);
        ASSERT_EQ(history.readiness(), "ok");

        const auto route = Internals::readAndVerifyRoute(*history.store, third.overlayRouteHash);
        const fs::path log = history.root / "overlays" / route.overlay.overlayID / "events.jsonl";
        std::string text = test_support::readFile(log);
        row.change(text);
        fs::remove(log);
        test_support::writeFile(log, text, 0400);

        EXPECT_EQ(history.readiness(), "corruptStore(\"overlay WAL digest\")");
        EXPECT_EQ(history.freshReadiness(), "corruptStore(\"overlay WAL digest\")");
    }
}

// A view whose overlay begins with its parent's log is proved by the lines
// it adds, but only after the bytes it shares were compared with that log as
// read: a forged overlay whose copy of the parent's lines differs (each line
// still the same length, the log, checkpoint, route and view sealed again
// around it) is refused as a store object that never met it refuses it,
// whether the walk had proved the parent before or meets both for the first
// time.
TEST_F(ProtectedViewStoreReadinessTest, AViewWhoseCopyOfItsParentsLinesChangedIsRefusedAsAFreshStartRefusesIt) {
    struct Row {
        const char* name;
        std::size_t changedEvent;  // which of the repeated events is forged
        bool provedBefore;         // a readiness passed before the forgery
    };
    const std::vector<Row> rows{{"the first repeated line", 0, false},
                                {"the last repeated line", 1, false},
                                {"the first repeated line, after a passing check", 0, true}};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "forged-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto first = history.view(generationID, chainedDirectories({"m"}));
        const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
        if (row.provedBefore) {
            ASSERT_EQ(history.readiness(), "ok");
        }

        // The parent's events with one request ID changed in place, its
        // event hash (and so the chain) kept: the log has the parent's line
        // lengths but not its bytes.
        auto events = chainedDirectories({"m", "n", "o"});
        std::string& requestID = events[row.changedEvent].requestID;
        requestID.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(requestID.back())));
        std::set<std::string> routesBefore;
        for (const auto& entry : fs::directory_iterator(history.root / "routes")) {
            routesBefore.insert(entry.path().filename().string());
        }
        // Sealed and routed in full, then refused by its own read-back.
        EXPECT_EQ(outcomeOf([&] { Internals::buildOverlayRoute(*history.store, generationID, events); }),
                  "corruptStore(\"overlay event chain\")");
        std::optional<TrustedOverlayRouteReceipt> forged;
        for (const auto& entry : fs::directory_iterator(history.root / "routes")) {
            if (!routesBefore.contains(entry.path().filename().string())) {
                forged = TrustedCanonical::decode<TrustedOverlayRouteReceipt>(test_support::readFile(entry.path()));
            }
        }
        ASSERT_TRUE(forged.has_value());
        internal::ViewIdentity identity = internal::ViewIdentity::of(second);
        identity.overlayRouteHash = forged->routeHash;
        identity.overlayCheckpointHash = forged->overlay.checkpointHash;
        identity.parentViewHash = second.viewHash;
        const auto receipt = identity.sealed();
        test_support::writeFile(history.root / "views" / (receipt.viewHash + ".json"),
                                TrustedCanonical::encode(receipt), 0400);

        const std::string expected = "corruptStore(\"overlay event chain\")";
        EXPECT_EQ(history.freshReadiness(), expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), expected);
        EXPECT_EQ(history.readiness(), expected);
    }
}

// A view under `parent` whose overlay log is `log` exactly, its checkpoint
// counting `count` events that end with `finalEventHash`, sealed by hand
// around it with its route and view as the store seals its own.
TrustedViewReceipt viewOfLogByHand(const ReadinessStore& history, const std::string& generationID,
                                   const std::string& log, std::int64_t count,
                                   const std::optional<std::string>& finalEventHash, const std::string& parent) {
    const auto built = Internals::buildOverlayRoute(*history.store, generationID, {});
    const fs::path directory = history.root / "overlays" / built.overlay.overlayID;
    internal::OverlayCheckpointIdentity checkpoint = internal::OverlayCheckpointIdentity::of(built.overlay);
    checkpoint.epoch = count;
    checkpoint.operationCount = count;
    checkpoint.finalEventHash = finalEventHash;
    checkpoint.operationsDigest = TrustedCanonical::hash(std::string_view(log));
    const auto sealedCheckpoint = checkpoint.sealed();
    fs::remove(directory / "events.jsonl");
    test_support::writeFile(directory / "events.jsonl", log, 0400);
    fs::remove(directory / "checkpoint.json");
    test_support::writeFile(directory / "checkpoint.json", TrustedCanonical::encode(sealedCheckpoint), 0400);
    internal::OverlayRouteIdentity route = internal::OverlayRouteIdentity::of(built);
    route.overlay = sealedCheckpoint;
    const auto sealedRoute = route.sealed();
    test_support::writeFile(history.root / "routes" / (sealedRoute.routeHash + ".json"),
                            TrustedCanonical::encode(sealedRoute), 0400);
    internal::ViewIdentity view;
    view.checkoutID = kCheckout;
    view.generationID = generationID;
    view.overlayRouteHash = sealedRoute.routeHash;
    view.overlayCheckpointHash = sealedCheckpoint.checkpointHash;
    view.parentViewHash = parent;
    const auto receipt = view.sealed();
    test_support::writeFile(history.root / "views" / (receipt.viewHash + ".json"), TrustedCanonical::encode(receipt),
                            0400);
    return receipt;
}

// A log that begins with the whole of its parent's log is proved by what it
// adds: the first line past the shared bytes must chain on from the parent's
// last event at the next sequence, the lines must be exactly as many as its
// checkpoint counts, and the shared bytes must end where a line of the parent
// ends. A forged log that breaks any of these (sealed by hand with its
// checkpoint, route and view) is refused by the walk along the history as a
// store object that never met it refuses it.
TEST_F(ProtectedViewStoreReadinessTest, WhatALogAddsToItsParentsIsProvedFromTheSeamOn) {
    const auto lineOf = [](const TrustedOverlayEvent& event) { return TrustedCanonical::encode(event) + "\n"; };
    struct Row {
        const char* name;
        // The forged view's parent: the genuine second view, or one sealed by
        // hand whose log lacks its final line feed.
        bool parentUnended;
        std::function<void(internal::OverlayEventIdentity&)> changeAdded;
        std::int64_t countChange;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"the added event chained from the parent's first event", false,
         [](internal::OverlayEventIdentity& added) {
             added.previousEventHash = chainedDirectories({"m"})[0].eventHash;
         },
         0, "overlay event chain"},
        {"the added event numbered as the first", false,
         [](internal::OverlayEventIdentity& added) { added.sequence = 1; }, 0, "overlay event chain"},
        {"the added event numbered one past the next", false,
         [](internal::OverlayEventIdentity& added) { added.sequence = 4; }, 0, "overlay event chain"},
        {"one event more counted than logged", false, [](internal::OverlayEventIdentity&) {}, 1, "overlay WAL count"},
        {"one event fewer counted than logged", false, [](internal::OverlayEventIdentity&) {}, -1,
         "overlay WAL count"},
        {"the parent's log not ended by a line feed", true, [](internal::OverlayEventIdentity&) {}, 0,
         "overlay WAL count"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "seam-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto events = chainedDirectories({"m", "n", "o"});
        const auto first = history.view(generationID, {events[0]});
        std::string parentLog = lineOf(events[0]) + lineOf(events[1]);
        std::string parentHash = history.view(generationID, {events[0], events[1]}, first.viewHash).viewHash;
        if (row.parentUnended) {
            parentLog.pop_back();
            parentHash = viewOfLogByHand(history, generationID, parentLog, 2, events[1].eventHash, first.viewHash)
                             .viewHash;
        }
        ASSERT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), "ok");

        internal::OverlayEventIdentity added = internal::OverlayEventIdentity::of(events[2]);
        row.changeAdded(added);
        const TrustedOverlayEvent forged = added.sealed();
        viewOfLogByHand(history, generationID, parentLog + lineOf(forged), 3 + row.countChange, forged.eventHash,
                        parentHash);

        const std::string expected = std::string("corruptStore(\"") + row.expected + "\")";
        EXPECT_EQ(history.freshReadiness(), expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), expected);
        EXPECT_EQ(history.readiness(), expected);
    }
}

// A log read in a call of its own may begin with the log of an overlay an
// earlier call of the same store object proved: the lines the two share, as
// compared on the bytes read now, are taken from it, and the rest decoded.
// A forged copy of those lines, or a forged line after them, is refused as a
// store object that never met the store refuses it.
TEST_F(ProtectedViewStoreReadinessTest, ALogBeginningWithOneProvedByAnEarlierCallIsRefusedWhereverItWasForged) {
    const auto lineOf = [](const TrustedOverlayEvent& event) { return TrustedCanonical::encode(event) + "\n"; };
    struct Row {
        const char* name;
        // The forged log from the three chained events and its count.
        std::function<std::pair<std::string, std::int64_t>(std::vector<TrustedOverlayEvent>)> log;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"the lines of the proved log, then one more",
         [&](std::vector<TrustedOverlayEvent> events) {
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(events[2]), std::int64_t{3}};
         },
         "ok"},
        {"a repeated line changed at its length, its hash kept",
         [&](std::vector<TrustedOverlayEvent> events) {
             events[1].requestID.back() = 'N';
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(events[2]), std::int64_t{3}};
         },
         "corruptStore(\"overlay event chain\")"},
        {"the added line chained from the first event",
         [&](std::vector<TrustedOverlayEvent> events) {
             internal::OverlayEventIdentity added = internal::OverlayEventIdentity::of(events[2]);
             added.previousEventHash = events[0].eventHash;
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(added.sealed()), std::int64_t{3}};
         },
         "corruptStore(\"overlay event chain\")"},
        {"one event more counted than logged",
         [&](std::vector<TrustedOverlayEvent> events) {
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(events[2]), std::int64_t{4}};
         },
         "corruptStore(\"overlay WAL count\")"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "remembered-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto events = chainedDirectories({"m", "n", "o"});
        const auto first = history.view(generationID, {events[0]});
        const auto second = history.view(generationID, {events[0], events[1]}, first.viewHash);
        const TrustedProjectionViewCoordinate proved{second.viewHash, second.generationID, second.overlayRouteHash};
        ASSERT_EQ(outcomeOf([&] { history.store->verifyProjectionStructure(proved); }), "ok");

        const auto [log, count] = row.log(events);
        const auto forged = viewOfLogByHand(history, generationID, log, count, events[2].eventHash, second.viewHash);
        const TrustedProjectionViewCoordinate coordinate{forged.viewHash, forged.generationID,
                                                         forged.overlayRouteHash};
        const Store fresh(history.configuration());
        EXPECT_EQ(outcomeOf([&] { fresh.verifyProjectionStructure(coordinate); }), row.expected);
        EXPECT_EQ(outcomeOf([&] { history.store->verifyProjectionStructure(coordinate); }), row.expected);
        EXPECT_EQ(history.freshReadiness(), row.expected);
    }
}

// A view may name an overlay that the walk holds as what it adds to another
// view's (here the overlay of its grandparent, under a parent that added to
// it): it is rebuilt from that overlay's whole log, read and proved on its
// own, and a store object that never met the store remembers no overlay of
// the walk.
TEST_F(ProtectedViewStoreReadinessTest, AViewNamingAnOverlayHeldAsWhatItAddsIsRebuiltFromItsWholeLog) {
    const ReadinessStore history(tree, "renamed");
    const std::string generationID = history.generation("commit");
    const auto first = history.view(generationID, chainedDirectories({"m"}));
    const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
    // Two views derived from the second: whichever the walk meets first is
    // not the last, so the second's overlay is still held when the view
    // below it that names that overlay again is rebuilt.
    for (const char* label : {"o", "p"}) {
        const auto third = history.view(generationID, chainedDirectories({"m", "n", label}), second.viewHash);
        history.viewSibling(second, third.viewHash);
    }
    EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), "ok");

    const Store fresh(history.configuration());
    EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(fresh); }), "ok");
    EXPECT_EQ(Internals::rememberedRecords(fresh).overlays, 0u);
    EXPECT_EQ(history.freshReadiness(), "ok");
}

// Within a span of checks (a daemon's start) a content proved complete is
// taken as proved while its files keep their identities; a content, a view
// or an overlay changed on disk in any way, its times put back or not, is
// refused exactly as by a store object that never proved anything.
TEST_F(ProtectedViewStoreReadinessTest, WithinAProofSpanWhatChangedOnDiskIsRefusedAsWithoutIt) {
    // The one content of a store: the chunk and the manifest of "hello".
    const auto chunkFile = [](const ReadinessStore& s, const std::string&) {
        const std::string digest = hashOf("hello");
        return s.root / "content-chunks-v2" / digest.substr(0, 2) / digest;
    };
    const auto manifestFile = [](const ReadinessStore& s, const std::string& generationID) {
        for (const auto& node : s.manifestOf(generationID).nodes) {
            if (node.contentReference) {
                const std::string& digest = node.contentReference->manifestDigest;
                return s.root / "content-manifests-v2" / digest.substr(0, 2) / digest;
            }
        }
        ADD_FAILURE() << "no content";
        return fs::path();
    };
    const auto viewFile = [](const ReadinessStore& s, const std::string&) {
        return s.root / "views" / test_support::namesIn(s.root / "views").front();
    };
    const auto eventsFile = [](const ReadinessStore& s, const std::string&) {
        return s.root / "overlays" / test_support::namesIn(s.root / "overlays").front() / "events.jsonl";
    };
    const auto inPlace = [](const fs::path& file) { rewriteInPlace(file); };
    const auto renamed = [](const fs::path& file) { replaceByRename(file); };
    const auto removed = [](const fs::path& file) { ASSERT_EQ(::unlink(file.c_str()), 0) << file; };
    struct Row {
        const char* name;
        std::function<fs::path(const ReadinessStore&, const std::string&)> file;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Row> rows{
        {"a chunk's bytes changed in place", chunkFile, inPlace},
        {"a chunk replaced by rename", chunkFile, renamed},
        {"a chunk removed", chunkFile, removed},
        {"the manifest changed in place", manifestFile, inPlace},
        {"the manifest replaced by rename", manifestFile, renamed},
        {"the view record changed in place", viewFile, inPlace},
        {"the overlay's events changed in place", eventsFile, inPlace},
    };

    std::vector<std::unique_ptr<ReadinessStore>> stores;
    std::vector<std::string> generations;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        stores.push_back(std::make_unique<ReadinessStore>(tree, "store-" + std::to_string(index)));
        generations.push_back(stores.back()->generation("commit"));
        stores.back()->view(generations.back(), {createDirectoryEvent()});
        // Just written: proved, but not remembered, as a change within the
        // file system's time granularity could keep the files' times.
        const auto span = stores.back()->store->contentProofSpan();
        ASSERT_EQ(stores.back()->readiness(), "ok");
        EXPECT_EQ(Internals::rememberedContentProofs(*stores.back()->store), 0u);
        ASSERT_EQ(stores.back()->readiness(), "ok");
        EXPECT_EQ(*stores.back()->verifiedChunks, 1);
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));

    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        const ReadinessStore& store = *stores[index];
        SCOPED_TRACE(row.name);
        const auto span = store.store->contentProofSpan();
        ASSERT_EQ(store.readiness(), "ok");
        EXPECT_EQ(*store.verifiedChunks, 1);
        EXPECT_EQ(Internals::rememberedContentProofs(*store.store), 1u);
        // Proved once within the span: the content is not read again.
        ASSERT_EQ(store.readiness(), "ok");
        EXPECT_EQ(*store.verifiedChunks, 0);

        row.change(row.file(store, generations[index]));
        const std::string refusal = store.freshReadiness();
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(store.readiness(), refusal);
        EXPECT_EQ(store.readiness(), refusal);
    }
}

// Opening lists every overlay folder for its temporaries; the readiness
// after it takes that listing for a folder that kept its settled identity,
// and lists one that changed since again, so a file added after opening is
// refused as a readiness without the opening's listing refuses it. A folder
// just written is not remembered at all.
TEST_F(ProtectedViewStoreReadinessTest, AnOverlayFolderChangedAfterOpeningIsListedAgainByTheReadiness) {
    const ReadinessStore history(tree, "history");
    const auto generation = history.generation("commit");
    const auto writing = std::chrono::steady_clock::now();
    history.view(generation, {createDirectoryEvent("one")});
    history.view(generation, {createDirectoryEvent("two")});
    {
        const Store unsettled(history.configuration());
        // Only a store opened within the margin of the folders' last change
        // sees them unsettled; a machine slow enough to take longer over the
        // two views and the opening has nothing to show here.
        const auto took = std::chrono::steady_clock::now() - writing;
        if (took < std::chrono::nanoseconds(Internals::settledMarginNanoseconds) - std::chrono::milliseconds(100)) {
            EXPECT_EQ(Internals::listedOverlayDirectories(unsettled), 0u);
        }
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    const struct {
        const char* name;
        bool addStrayFile;
        std::string outcome;
    } rows[] = {
        {"unchanged", false, "ok"},
        {"a file added after opening", true, R"(corruptStore("unexpected directory inventory"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Store opened(history.configuration());
        EXPECT_EQ(Internals::listedOverlayDirectories(opened), 2u);
        const fs::path overlays = history.root / "overlays";
        const fs::path stray = overlays / test_support::namesIn(overlays).front() / "notes";
        if (row.addStrayFile) test_support::writeFile(stray, "x", 0400);
        EXPECT_EQ(outcomeOf([&] { opened.validateChunkedContentActivationReadiness(); }), row.outcome);
        // What opening listed served this walk alone.
        EXPECT_EQ(Internals::listedOverlayDirectories(opened), 0u);
        if (row.addStrayFile) {
            EXPECT_EQ(history.freshReadiness(), row.outcome);
            fs::remove(stray);
        }
    }
}

// A folder that holds anything besides an overlay's three files when opening
// lists it is not taken as listed, however long it has been so: the readiness
// lists it and refuses it. The other, clean folder is taken.
TEST_F(ProtectedViewStoreReadinessTest, AnOverlayFolderHoldingAStrayFileAtOpeningIsRefusedByTheReadiness) {
    const ReadinessStore history(tree, "history");
    const auto generation = history.generation("commit");
    history.view(generation, {createDirectoryEvent("one")});
    history.view(generation, {createDirectoryEvent("two")});
    const fs::path overlays = history.root / "overlays";
    test_support::writeFile(overlays / test_support::namesIn(overlays).front() / "notes", "x", 0400);
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    const Store opened(history.configuration());
    EXPECT_EQ(Internals::listedOverlayDirectories(opened), 1u);
    EXPECT_EQ(outcomeOf([&] { opened.validateChunkedContentActivationReadiness(); }),
              R"(corruptStore("unexpected directory inventory"))");
    EXPECT_EQ(history.freshReadiness(), R"(corruptStore("unexpected directory inventory"))");
}

// What the store object keeps of a listed overlay folder: only a folder
// settled when it was listed is kept; a listing serves the first proof that
// finds the folder with the identity it was listed with, and none after; a
// folder found changed, or listed again unsettled, is forgotten; and nothing
// more is kept once the bound is reached. The times are set by hand, so the
// verdicts do not hang on when the test runs.
TEST(ListedOverlayDirectoriesTest, AListingIsKeptSettledAndServesOneProofOfTheSameIdentity) {
    using Listed = Internals::ListedOverlayDirectories;
    const auto identityChangedAt = [](std::int64_t seconds, std::uint64_t inode = 7) {
        TrustedStoredFileIdentity identity;
        identity.device = 1;
        identity.inode = inode;
        identity.size = 4096;
        identity.mode = 040700;
        identity.linkCount = 2;
        identity.modificationTime = {seconds, 0};
        identity.statusChangeTime = {seconds, 0};
        return identity;
    };
    const auto at = [](std::int64_t seconds) { return platform::files::FileTime{seconds, 0}; };
    const std::string overlay = "00000000-0000-4000-8000-000000000001";
    const auto listed = identityChangedAt(1000);
    const struct {
        const char* name;
        std::function<void(Listed&)> remember;
        TrustedStoredFileIdentity found;
        bool takenFirst;
    } rows[] = {
        {"settled and unchanged", [&](Listed& l) { l.remember(overlay, listed, at(1003)); }, listed, true},
        {"listed within the margin of its last change", [&](Listed& l) { l.remember(overlay, listed, at(1002)); },
         listed, false},
        {"listed settled, then again unsettled",
         [&](Listed& l) {
             l.remember(overlay, listed, at(1003));
             l.remember(overlay, identityChangedAt(1005), at(1006));
         },
         identityChangedAt(1005), false},
        {"listed again settled after a change",
         [&](Listed& l) {
             l.remember(overlay, listed, at(1003));
             l.remember(overlay, identityChangedAt(1005), at(1008));
         },
         identityChangedAt(1005), true},
        {"found with newer times", [&](Listed& l) { l.remember(overlay, listed, at(1003)); }, identityChangedAt(1004),
         false},
        {"found as another folder", [&](Listed& l) { l.remember(overlay, listed, at(1003)); },
         identityChangedAt(1000, 8), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Listed directories;
        row.remember(directories);
        EXPECT_EQ(directories.take(overlay, row.found), row.takenFirst);
        EXPECT_FALSE(directories.take(overlay, row.found));
        EXPECT_EQ(directories.size(), 0u);
    }

    Listed bounded;
    for (std::size_t i = 0; i <= Listed::maximumEntries; ++i) {
        bounded.remember("overlay-" + std::to_string(i), listed, at(1003));
    }
    EXPECT_EQ(bounded.size(), Listed::maximumEntries);
    EXPECT_FALSE(bounded.take("overlay-" + std::to_string(Listed::maximumEntries), listed));
    EXPECT_TRUE(bounded.take("overlay-0", listed));
    bounded.clear();
    EXPECT_EQ(bounded.size(), 0u);
}

// A chunk given a second name after a span proved it has another link count:
// the span reads it again and refuses it as a check outside any span does.
TEST_F(ProtectedViewStoreReadinessTest, AChunkLinkedElsewhereAfterItsProofIsRefusedWithinTheSpan) {
    const ReadinessStore store(tree, "store");
    store.view(store.generation("commit"), {createDirectoryEvent()});
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    const std::string digest = hashOf("hello");
    const fs::path chunk = store.root / "content-chunks-v2" / digest.substr(0, 2) / digest;
    std::string refusal;
    {
        const auto span = store.store->contentProofSpan();
        ASSERT_EQ(store.readiness(), "ok");
        ASSERT_EQ(Internals::rememberedContentProofs(*store.store), 1u);
        const fs::path second = tree / "second-name-of-the-chunk";
        ASSERT_EQ(::link(chunk.c_str(), second.c_str()), 0);
        *store.verifiedChunks = 0;
        refusal = store.readiness();
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(*store.verifiedChunks, 0) << "refused before its bytes are read";
    }
    EXPECT_EQ(store.readiness(), refusal);
}

// A proof serves exactly the reference it was made for: a reference that
// differs in any field is verified as if nothing had been proved, and the
// span's end forgets every proof.
TEST_F(ProtectedViewStoreReadinessTest, AContentProofServesOnlyItsOwnReferenceAndOnlyWithinItsSpan) {
    const ReadinessStore store(tree, "store");
    const auto& content = *store.store->governedContentAuthorityHandle();
    const TrustedContentReference proved = content.storeBytes(bytesOf("hello"));
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));

    const auto memo = std::make_shared<TrustedVerifiedContentMemo>();
    const auto verify = [&](const TrustedContentReference& reference, bool remembering) {
        TrustedChunkedContentAuthority::VerificationSession session;
        if (remembering) session.rememberProofsIn(memo);
        *store.verifiedChunks = 0;
        return outcomeOf([&] { content.verifyComplete(reference, session); });
    };
    const auto altered = [&](const std::function<void(TrustedContentReference&)>& change) {
        TrustedContentReference reference = proved;
        change(reference);
        return reference;
    };
    const std::vector<std::pair<const char*, TrustedContentReference>> rows{
        {"another logical length", altered([](auto& r) { r.logicalLength += 1; })},
        {"another content digest", altered([](auto& r) { r.contentDigest = hashOf("other"); })},
        {"another Merkle root", altered([](auto& r) { r.merkleRootDigest = hashOf("other"); })},
        {"another chunk size", altered([](auto& r) { r.chunkSize = 4096; })},
        {"another format", altered([](auto& r) { r.format = "other"; })},
    };
    {
        const TrustedVerifiedContentMemo::Span span(memo);
        ASSERT_EQ(verify(proved, true), "ok");
        EXPECT_EQ(memo->size(), 1u);
        ASSERT_EQ(verify(proved, true), "ok");
        EXPECT_EQ(*store.verifiedChunks, 0);
        for (const auto& [name, reference] : rows) {
            SCOPED_TRACE(name);
            const std::string expected = verify(reference, false);
            EXPECT_NE(expected, "ok");
            EXPECT_EQ(verify(reference, true), expected);
        }
        EXPECT_EQ(memo->size(), 1u);
    }
    EXPECT_EQ(memo->size(), 0u);
    ASSERT_EQ(verify(proved, true), "ok");
    EXPECT_EQ(*store.verifiedChunks, 1);
    EXPECT_EQ(memo->size(), 0u);
}

}  // namespace orvel::trusted_core::protected_view_store_readiness_tests
