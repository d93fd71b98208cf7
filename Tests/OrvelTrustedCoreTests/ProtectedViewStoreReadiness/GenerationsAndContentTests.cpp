// The readiness of a store's generations and views and the content they
// share: an empty store is ready, shared content is verified once and nothing
// changes, a store is refused at its first generation or view that cannot be
// served and missing content only after all of them passed, a history longer
// than the generation limit is ready, and the generations a bounded walk lets
// go are read and verified again with the same outcome.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreReadiness/ProtectedViewStoreReadinessTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_readiness_tests {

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

}  // namespace orvel::trusted_core::protected_view_store_readiness_tests
