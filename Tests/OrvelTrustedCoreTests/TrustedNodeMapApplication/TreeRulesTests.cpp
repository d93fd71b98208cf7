// The tree rules after one mutation: the check of what a mutation changed
// answers as the check of the whole tree does, with its refusals at the
// supported depth and the entry bound, after earlier mutations and over
// random sequences too.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/TrustedNodeMapApplication/TrustedNodeMapApplicationTesting.hpp"

namespace orvel::trusted_core {
namespace node_map_application_tests {

// The sample tree with a chain of `levels` directories below the root,
// "c1/c2/...", the deepest at depth `levels`.
NodeMap sampleTreeWithChain(int levels) {
    NodeMap raw = sampleTree();
    std::string parent = kRoot;
    for (int level = 1; level <= levels; ++level) {
        const std::string id = idOf("c" + std::to_string(level));
        raw.emplace(id, directoryNode(id, parent, "c" + std::to_string(level), 200 + level));
        parent = id;
    }
    return Apply::authorityVersionedNodes(raw, kRoot);
}

std::string pathBelow(const NodeMap& nodes, const std::string& parent, const std::string& name) {
    const std::string parentPath = Apply::authorityPath(parent, nodes, kRoot);
    return parentPath.empty() ? name : parentPath + "/" + name;
}

// A store over a temporary root whose only use is its tree rules: the root
// logical ID of the sample trees and at most `entries` nodes a tree.
class TreeRulesStore {
public:
    explicit TreeRulesStore(std::int64_t entries) : store_(configuration(tree_.root(), entries)) {}
    const TrustedProtectedViewStore& operator*() const { return store_; }

private:
    static TrustedProtectedViewStore::Configuration configuration(const fs::path& base, std::int64_t entries) {
        const fs::path root = base / "store";
        fs::create_directory(root);
        ::chmod(root.c_str(), 0700);
        TrustedProtectedViewStore::Configuration value;
        value.root = root;
        value.checkoutID = "checkout-apply";
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.limits.maximumGenerationEntries = entries;
        value.now = [] { return TrustedProtectedViewStore::canonicalVectorMilliseconds; };
        return value;
    }
    test_support::TempTree tree_;
    TrustedProtectedViewStore store_;
};

// What a mutation touched against the whole tree, after `apply` took it: the
// check by what changed passes exactly where the whole-tree check does, with
// its refusals, and takes the short way for every kind but a moved directory.
// The refusals are those `apply` leaves to the tree check: a node past the
// supported depth and a tree past the entry bound.
TEST(NodeMapTreeRules, TheCheckOfWhatChangedMatchesTheWholeTree) {
    using Internals = TrustedProtectedViewStoreInternals;
    const std::string depth = R"(limitExceeded("supported namespace depth"))";
    const std::string entries = R"(limitExceeded("generation entries"))";
    const std::string docs = idOf("docs");
    const std::string sub = idOf("sub");
    const std::string deepest = idOf("c128");
    const struct {
        const char* label;
        int chain;
        std::function<Mutation(const NodeMap&)> record;
        bool kept;
        std::string expected;
    } cases[] = {
        {"modify a file", 0,
         [](const NodeMap& n) { return modifyFile(n, idOf("a"), "docs/a.txt", referenceFor("changed")); }, true, "ok"},
        {"create a file in a directory", 0,
         [&](const NodeMap& n) {
             return createFile(n, idOf("new"), sub, "new.txt", pathBelow(n, sub, "new.txt"), 50, referenceFor("n"));
         },
         true, "ok"},
        {"create a directory in the root", 0,
         [](const NodeMap& n) { return createDirectory(n, idOf("new"), kRoot, "new", "new", 50); }, true, "ok"},
        {"create a file at the deepest supported depth", 127,
         [](const NodeMap& n) {
             const std::string parent = idOf("c127");
             return createFile(n, idOf("new"), parent, "f", pathBelow(n, parent, "f"), 50, referenceFor("n"));
         },
         true, "ok"},
        {"create a directory one past the supported depth", 128,
         [&](const NodeMap& n) {
             return createDirectory(n, idOf("new"), deepest, "d", pathBelow(n, deepest, "d"), 50);
         },
         false, depth},
        {"rename a file into another directory", 0,
         [&](const NodeMap& n) { return rename(n, idOf("top"), sub, "top.txt", pathBelow(n, sub, "top.txt")); },
         true, "ok"},
        {"rename a file over another file", 0,
         [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "other.txt", "other.txt", idOf("other")); },
         true, "ok"},
        {"rename a file one past the supported depth", 128,
         [&](const NodeMap& n) { return rename(n, idOf("top"), deepest, "t", pathBelow(n, deepest, "t")); }, false,
         depth},
        {"rename a directory with its subtree", 0,
         [](const NodeMap& n) { return rename(n, idOf("sub"), kRoot, "sub", "sub"); }, false, "ok"},
        {"rename a directory over an empty directory", 0,
         [](const NodeMap& n) { return rename(n, idOf("sub"), kRoot, "empty", "empty", idOf("empty")); }, false,
         "ok"},
        {"rename a directory whose subtree passes the supported depth", 127,
         [&](const NodeMap& n) {
             const std::string parent = idOf("c127");
             return rename(n, docs, parent, "docs", pathBelow(n, parent, "docs"));
         },
         false, depth},
        {"delete a file", 0, [](const NodeMap& n) { return deletion(n, idOf("top")); }, true, "ok"},
        {"delete a directory with its subtree", 0, [&](const NodeMap& n) { return deletion(n, docs); }, true, "ok"},
        {"delete below the deepest directory", 128, [](const NodeMap& n) { return deletion(n, idOf("c100")); }, true,
         "ok"},
    };
    const TreeRulesStore store(1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const NodeMap base = sampleTreeWithChain(c.chain);
        const Mutation record = c.record(base);
        NodeMap applied = base;
        ASSERT_EQ(applyOutcome(record, applied), "ok");
        const std::string whole = outcomeOf([&] { Internals::validateTree(*store, applied); });
        EXPECT_EQ(whole, c.expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, base, record, applied); }), whole);
        EXPECT_EQ(Internals::treeRulesKeptBy(*store, base, record, applied), c.kept);
    }

    // A create that takes the tree past its entry bound, and a delete in the
    // same tree: the bound is the one thing a create adds that a delete cannot.
    const NodeMap base = sampleTree();
    const TreeRulesStore full(static_cast<std::int64_t>(base.size()));
    const struct {
        const char* label;
        Mutation record;
        std::string expected;
    } bounded[] = {
        {"create past the entry bound", createFile(base, idOf("new"), kRoot, "n", "n", 50, referenceFor("n")),
         entries},
        {"delete at the entry bound", deletion(base, idOf("top")), "ok"},
    };
    for (const auto& c : bounded) {
        SCOPED_TRACE(c.label);
        NodeMap applied = base;
        ASSERT_EQ(applyOutcome(c.record, applied), "ok");
        EXPECT_EQ(outcomeOf([&] { Internals::validateTree(*full, applied); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*full, base, c.record, applied); }), c.expected);
        EXPECT_EQ(Internals::treeRulesKeptBy(*full, base, c.record, applied), c.expected == "ok");
    }
}

// Mutations on a tree an earlier mutation left: a replaced item, its freed
// inode and name, names told apart by case only, the deepest level. The
// check of what changed answers as the whole tree does at every step.
TEST(NodeMapTreeRules, TheCheckOfWhatChangedMatchesTheWholeTreeAfterEarlierMutations) {
    using Internals = TrustedProtectedViewStoreInternals;
    using Record = std::function<Mutation(const NodeMap&)>;
    const std::string depth = R"(limitExceeded("supported namespace depth"))";
    const std::string docs = idOf("docs");
    const std::string sub = idOf("sub");
    const std::string c127 = idOf("c127");
    const auto createIn = [](const std::string& parent, const std::string& name, std::uint64_t inode) -> Record {
        return [=](const NodeMap& n) {
            return createFile(n, idOf(name), parent, name, pathBelow(n, parent, name), inode, referenceFor(name));
        };
    };
    const struct {
        const char* label;
        int chain;
        std::vector<Record> earlier;
        Record record;
        bool kept;
        std::string expected;
    } cases[] = {
        {"delete a directory whose subtree holds a file that replaced another", 0,
         {[&](const NodeMap& n) { return rename(n, idOf("top"), sub, "b.txt", "docs/sub/b.txt", idOf("b")); }},
         [&](const NodeMap& n) { return deletion(n, docs); }, true, "ok"},
        {"delete a directory that replaced an empty one", 0,
         {[](const NodeMap& n) { return rename(n, idOf("sub"), kRoot, "empty", "empty", idOf("empty")); }},
         [&](const NodeMap& n) { return deletion(n, sub); }, true, "ok"},
        {"create with the inode and name a replaced file freed", 0,
         {[](const NodeMap& n) { return rename(n, idOf("other"), kRoot, "top.txt", "top.txt", idOf("top")); }},
         createIn(kRoot, "other.txt", 8), true, "ok"},
        {"rename a file over the file that replaced another", 0,
         {[](const NodeMap& n) { return rename(n, idOf("other"), kRoot, "top.txt", "top.txt", idOf("top")); }},
         [&](const NodeMap& n) {
             return rename(n, idOf("a"), kRoot, "top.txt", "top.txt", idOf("other"));
         },
         true, "ok"},
        {"rename a file changing only the case of its name", 0, {},
         [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "TOP.txt", "TOP.txt"); }, true, "ok"},
        {"rename a file to a sibling's name in another case", 0,
         {[](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "Other.txt", "Other.txt"); }},
         [](const NodeMap& n) { return rename(n, idOf("a"), kRoot, "OTHER.txt", "OTHER.txt"); }, true, "ok"},
        {"rename a file over another at the deepest level", 127,
         {createIn(c127, "f1", 60), createIn(c127, "f2", 61)},
         [&](const NodeMap& n) { return rename(n, idOf("f1"), c127, "f2", pathBelow(n, c127, "f2"), idOf("f2")); },
         true, "ok"},
        {"create a file in a directory made at the deepest level", 127,
         {[&](const NodeMap& n) { return createDirectory(n, idOf("d"), c127, "d", pathBelow(n, c127, "d"), 60); }},
         createIn(idOf("d"), "f", 61), false, depth},
        {"move a file out of the deepest level and delete the level", 127,
         {createIn(c127, "f", 60),
          [](const NodeMap& n) { return rename(n, idOf("f"), kRoot, "f", "f"); }},
         [](const NodeMap& n) { return deletion(n, idOf("c100")); }, true, "ok"},
    };
    const TreeRulesStore store(1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NodeMap base = sampleTreeWithChain(c.chain);
        for (const Record& earlier : c.earlier) {
            const Mutation record = earlier(base);
            NodeMap next = base;
            ASSERT_EQ(applyOutcome(record, next), "ok");
            ASSERT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, base, record, next); }), "ok");
            ASSERT_EQ(outcomeOf([&] { Internals::validateTree(*store, next); }), "ok");
            base = std::move(next);
        }
        const Mutation record = c.record(base);
        NodeMap applied = base;
        ASSERT_EQ(applyOutcome(record, applied), "ok");
        const std::string whole = outcomeOf([&] { Internals::validateTree(*store, applied); });
        EXPECT_EQ(whole, c.expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, base, record, applied); }), whole);
        EXPECT_EQ(Internals::treeRulesKeptBy(*store, base, record, applied), c.kept);
    }
}

// Random sequences of every kind on one growing tree, as prepared mutations
// follow each other: wherever the check of what changed passes, the whole
// tree passes as well, and both answer alike at every step.
TEST(NodeMapTreeRules, RandomSequencesAgreeWithTheWholeTree) {
    using Internals = TrustedProtectedViewStoreInternals;
    const TreeRulesStore store(1024);
    std::mt19937 random(20261229);
    NodeMap nodes = sampleTreeWithChain(125);
    std::uint64_t nextInode = 1000;
    int shortened = 0;
    int refused = 0;
    for (int step = 0; step < 300; ++step) {
        std::vector<std::string> directories;
        for (const auto& [id, node] : nodes) {
            if (node.kind == TrustedNodeKind::directory) {
                directories.push_back(id);
            }
        }
        const auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
        };
        // A third of the parents near the supported depth, where moves and
        // creates meet its bound.
        std::map<std::string, int> depths{{kRoot, 0}};
        const std::function<int(const std::string&)> depthOf = [&](const std::string& id) {
            if (const auto known = depths.find(id); known != depths.end()) {
                return known->second;
            }
            return depths[id] = depthOf(*nodes.at(id).parentLogicalID) + 1;
        };
        std::vector<std::string> deep;
        for (const std::string& id : directories) {
            if (depthOf(id) >= 124) {
                deep.push_back(id);
            }
        }
        const std::string parent = random() % 3 == 0 && !deep.empty() ? pick(deep) : pick(directories);
        const std::string name = "n" + std::to_string(step);
        const std::string path = pathBelow(nodes, parent, name);
        // Small subtrees only are moved or deleted, so that the deep chain stays.
        const auto drawn = randomRecord(nodes, parent, name, path, random, nextInode, 3);
        if (!drawn) {
            continue;
        }
        const Mutation& record = *drawn;
        NodeMap applied = nodes;
        if (applyOutcome(record, applied) != "ok") {
            continue;
        }
        const std::string whole = outcomeOf([&] { Internals::validateTree(*store, applied); });
        const bool kept = Internals::treeRulesKeptBy(*store, nodes, record, applied);
        ASSERT_TRUE(!kept || whole == "ok") << "step " << step;
        ASSERT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, nodes, record, applied); }), whole)
            << "step " << step;
        shortened += kept ? 1 : 0;
        if (whole == "ok") {
            nodes = std::move(applied);
        } else {
            ++refused;
        }
    }
    EXPECT_GT(shortened, 100);
    EXPECT_GT(refused, 0);
}

}  // namespace node_map_application_tests
}  // namespace orvel::trusted_core
