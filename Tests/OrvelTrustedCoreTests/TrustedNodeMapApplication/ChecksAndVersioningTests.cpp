// The node map's checks and versions: preconditions in list order, the
// ranges of node metadata, descendants depth first, and the paths and item
// versions of a tree from its root down, malformed trees refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/TrustedNodeMapApplication/TrustedNodeMapApplicationTesting.hpp"

namespace orvel::trusted_core {
namespace node_map_application_tests {

// Checks the rules a node map has to meet before and after a mutation: preconditions, metadata
// ranges, the descent to a node's descendants, and the paths and versions derived from the root.
// Most tests are tables whose rows go through outcomeOf, which turns a call into "ok" or the text
// of its refusal, so a row fixes which rule answers as well as whether one does. The sample tree
// is the common input, built anew for each damaged case. Where two faults meet in one input, the
// expected text also fixes the order of the checks.
TEST(NodeMapPreconditions, EachRuleInListOrder) {
    const NodeMap nodes = sampleTree();
    const std::string a = idOf("a");
    const std::string top = idOf("top");
    const std::string ghost = idOf("ghost");
    // The version is a real one from the map but belongs to another node, so the pin fails on the
    // comparison of versions and not because the node is absent.
    const TrustedItemPrecondition stale{a, nodes.at(top).itemVersion};
    struct Case {
        const char* label;
        std::vector<TrustedItemPrecondition> list;
        std::string expected;
    };
    // Duplicates are found in the same pass as failures, not in a pass of their own. In {stale,
    // absent(top), absent(top)} the first entry fails and the repeated absence is never reported;
    // in {pin(top), pin(top), stale} the second entry is refused before the stale pin is looked
    // at. A repeated entry is refused even when both copies hold.
    const std::vector<Case> cases = {
        {"no preconditions", {}, "ok"},
        {"pins and absences that hold", {pin(nodes, a), absent(ghost), pin(nodes, top)}, "ok"},
        {"pin at another version", {stale}, conflict("precondition failed for " + a)},
        {"pin of a missing node", {{ghost, nodes.at(a).itemVersion}}, conflict("precondition failed for " + ghost)},
        {"absence of an existing node", {absent(top)}, conflict("absence precondition failed for " + top)},
        {"same ID twice, both holding", {pin(nodes, a), pin(nodes, a)}, invalid("duplicate precondition")},
        {"same absence twice", {absent(ghost), absent(ghost)}, invalid("duplicate precondition")},
        {"first failure ends the check", {stale, absent(top), absent(top)}, conflict("precondition failed for " + a)},
        {"duplicate before a later failure", {pin(nodes, top), pin(nodes, top), stale},
         invalid("duplicate precondition")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { Apply::validatePreconditions(c.list, nodes); }), c.expected) << c.label;
    }
}

TEST(NodeMapMetadata, RangesOfEveryField) {
    struct Case {
        const char* label;
        TrustedNodeMetadata metadata;
        bool accepted;
    };
    // The bounds are tested from both sides: inodes run from 2 to 2^53-1, modes from 0 to 0777,
    // creation times from 0 to 2^53-1, and modification times from the creation time to 2^53-1.
    // The row with creation beyond the limit sets both times to the same value, so their order is
    // right and only the range can refuse it.
    const std::vector<Case> cases = {
        {"ordinary", meta(2, 0644, 0, 0), true},
        {"inode 1", meta(1), false},
        {"inode 0", meta(0), false},
        {"largest inode", meta(static_cast<std::uint64_t>(kExactLimit)), true},
        {"inode beyond 2^53-1", meta(static_cast<std::uint64_t>(kExactLimit) + 1), false},
        {"mode 0777", meta(5, 0777), true},
        {"mode 01000", meta(5, 01000), false},
        {"created before 1970", meta(5, 0644, -1, 10), false},
        {"created beyond 2^53-1", meta(5, 0644, kExactLimit + 1, kExactLimit + 1), false},
        {"modified equal to created", meta(5, 0644, 77, 77), true},
        {"modified before created", meta(5, 0644, 78, 77), false},
        {"largest times", meta(5, 0644, kExactLimit, kExactLimit), true},
        {"modified beyond 2^53-1", meta(5, 0644, 0, kExactLimit + 1), false},
    };
    for (const Case& c : cases) {
        // Both kinds are tried with each row because the ranges are the same for directories and
        // files.
        for (const TrustedNodeKind kind : {TrustedNodeKind::directory, TrustedNodeKind::file}) {
            EXPECT_EQ(outcomeOf([&] { Apply::validateNodeMetadata(c.metadata, kind); }),
                      c.accepted ? "ok" : invalid("node metadata"))
                << c.label;
        }
    }
}

TEST(NodeMapDescendants, DepthFirstWithSortedChildren) {
    NodeMap nodes;
    // The ID also serves as the name, so the expected order is the same whether children are
    // sorted by ID or by name.
    const auto add = [&](const std::string& id, std::optional<std::string> parent) {
        nodes.emplace(id, directoryNode(id, std::move(parent), id, 10));
    };
    add("r", std::nullopt);
    // d2 goes in before d1, and f2 before f1, so the sorted result can't come from the order of
    // insertion.
    add("d2", "r");
    add("d1", "r");
    add("f2", "d1");
    add("f1", "d1");
    add("f3", "d2");
    add("g", "f3");
    // A second node without a parent must not show up below r: only links to the starting node
    // count.
    add("elsewhere", std::nullopt);
    // Pop the last, append its sorted children: d1 d2 | f3 (below d2) | g | f1 f2.
    EXPECT_EQ(Apply::descendantIDs("r", nodes), (std::vector<std::string>{"d1", "d2", "f3", "g", "f1", "f2"}));
    // The starting node is not part of its own list.
    EXPECT_EQ(Apply::descendantIDs("d1", nodes), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_TRUE(Apply::descendantIDs("f1", nodes).empty());
    // An unknown ID gives an empty list, just like a node without children, so a caller that must
    // tell them apart has to look the ID up itself.
    EXPECT_TRUE(Apply::descendantIDs("missing", nodes).empty());

    // Parents that loop: each node is listed once and the walk ends.
    NodeMap looped;
    looped.emplace("x", directoryNode("x", "y", "x", 11));
    looped.emplace("y", directoryNode("y", "x", "y", 12));
    looped.emplace("z", directoryNode("z", "y", "z", 13));
    // From x the walk finds y, and below y it finds x again and z. The start counts as already
    // seen, so x is neither listed nor walked twice.
    EXPECT_EQ(Apply::descendantIDs("x", looped), (std::vector<std::string>{"y", "z"}));
}

TEST(NodeMapVersioning, PathsAndVersionsFromTheRootDown) {
    const NodeMap nodes = sampleTree();
    const Node& root = nodes.at(kRoot);
    // The root has no parent and an empty name and path, so its version is computed directly here
    // instead of through versionAt, which is given a parent.
    EXPECT_EQ(root.itemVersion, TrustedAuthorityIdentity::itemVersion(kRoot, std::nullopt, std::nullopt, "", "",
                                                                      TrustedNodeKind::directory, std::nullopt,
                                                                      root.metadata));
    // Directly below the root the path equals the name, and a directory has no content digest to
    // add to its version.
    const Node& docs = nodes.at(idOf("docs"));
    EXPECT_EQ(docs.itemVersion, versionAt(nodes, docs.logicalID, kRoot, "docs", "docs", TrustedNodeKind::directory,
                                          std::nullopt, docs.metadata));
    // Two levels down, path and name differ: the version takes the whole path docs/sub/b.txt as
    // well as the last part b.txt, and for a file its digest too.
    const Node& b = nodes.at(idOf("b"));
    EXPECT_EQ(b.itemVersion, versionAt(nodes, b.logicalID, idOf("sub"), "docs/sub/b.txt", "b.txt",
                                       TrustedNodeKind::file, b.contentDigest, b.metadata));

    // The root's path is empty and adds no separator, so top.txt has no leading slash.
    EXPECT_EQ(Apply::authorityPath(kRoot, nodes, kRoot), "");
    EXPECT_EQ(Apply::authorityPath(idOf("top"), nodes, kRoot), "top.txt");
    EXPECT_EQ(Apply::authorityPath(idOf("b"), nodes, kRoot), "docs/sub/b.txt");
}

TEST(NodeMapVersioning, MalformedTreesAreRefused) {
    struct Case {
        const char* label;
        std::function<void(NodeMap&)> damage;
        std::string versioning;
        std::string pathOfB;
    };
    const std::string ancestry = invalid("invalid authority ancestry");
    // Versioning checks the whole map, while a path checks only the chain from b up to the root. A
    // nameless "empty" therefore spoils versioning but not b's path, and a root with a parent
    // still ends the path walk because its ID is reached. Hanging b below the file a passes as a
    // path too, since that walk does not check kinds. The row with two faults shows that duplicate
    // identities are reported before a missing root.
    const std::vector<Case> cases = {
        {"sound", [](NodeMap&) {}, "ok", "ok"},
        {"no root", [](NodeMap& n) { n.erase(kRoot); }, invalid("invalid authority root"),
         invalid("missing authority root")},
        {"root with a parent", [](NodeMap& n) { n.at(kRoot).parentLogicalID = idOf("docs"); },
         invalid("invalid authority root"), "ok"},
        {"root with a name", [](NodeMap& n) { n.at(kRoot).name = "root"; }, invalid("invalid authority root"), "ok"},
        {"root a file", [](NodeMap& n) { n.at(kRoot).kind = TrustedNodeKind::file; },
         invalid("invalid authority root"), "ok"},
        {"two nodes with one identity", [](NodeMap& n) { n.at(idOf("other")).logicalID = idOf("top"); },
         invalid("duplicate authority identity"), "ok"},
        {"two nodes with one identity and no root",
         [](NodeMap& n) {
             n.at(idOf("other")).logicalID = idOf("top");
             n.erase(kRoot);
         },
         invalid("duplicate authority identity"), invalid("missing authority root")},
        {"parent missing", [](NodeMap& n) { n.at(idOf("sub")).parentLogicalID = idOf("ghost"); }, ancestry,
         invalid("invalid authority path")},
        {"a second node without parent", [](NodeMap& n) { n.at(idOf("docs")).parentLogicalID.reset(); }, ancestry,
         invalid("invalid authority path")},
        {"parents in a loop", [](NodeMap& n) { n.at(idOf("docs")).parentLogicalID = idOf("sub"); }, ancestry,
         invalid("invalid authority path")},
        {"parent a file", [](NodeMap& n) { n.at(idOf("b")).parentLogicalID = idOf("a"); }, ancestry, "ok"},
        {"a node without a name", [](NodeMap& n) { n.at(idOf("empty")).name = ""; }, ancestry, "ok"},
    };
    for (const Case& c : cases) {
        // The damage is done in place, so each row needs its own tree.
        NodeMap nodes = sampleTree();
        c.damage(nodes);
        EXPECT_EQ(outcomeOf([&] { Apply::authorityVersionedNodes(nodes, kRoot); }), c.versioning) << c.label;
        EXPECT_EQ(outcomeOf([&] { Apply::authorityPath(idOf("b"), nodes, kRoot); }), c.pathOfB) << c.label;
    }

    // The root is looked for only once the walk reaches it.
    NodeMap rootless = sampleTree();
    rootless.erase(kRoot);
    // The ghost is not in the map, so the walk fails at its first step and the absent root is
    // never noticed; starting at the root's own ID meets the absence at once.
    EXPECT_EQ(outcomeOf([&] { Apply::authorityPath(idOf("ghost"), rootless, kRoot); }),
              invalid("invalid authority path"));
    EXPECT_EQ(outcomeOf([&] { Apply::authorityPath(kRoot, rootless, kRoot); }), invalid("missing authority root"));
}

}  // namespace node_map_application_tests
}  // namespace orvel::trusted_core
