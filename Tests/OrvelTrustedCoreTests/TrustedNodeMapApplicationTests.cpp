/*
 * Checks how mutation records are applied to an in-memory node map, from the single checks on
 * preconditions, metadata, descendants and content references up to whole records and long random
 * sequences. Table rows build a record from the very map it will meet, apply it and compare an
 * outcome string. Two comparisons carry the larger tests: versioning the whole tree again must
 * give the map that applying left, and the tree check limited to what changed must answer as the
 * check of the whole tree does. Records pin versions, so each is built after the records before it
 * have been applied.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "ProtectedViewStoreInternals.hpp"

namespace orvel::trusted_core {
namespace node_map_application_tests {

using testing::outcomeOf;
using Apply = TrustedNodeMapApplication;
using NodeMap = TrustedNodeMapApplication::NodeMap;
using Node = TrustedStoredGenerationNode;
using Mutation = TrustedPersistedMutation;
using Kind = TrustedMutationKind;
namespace fs = std::filesystem;

// The metadata tests expect this value itself to pass for an inode and for both times, and the
// next higher one to be refused.
constexpr std::int64_t kExactLimit = 9007199254740991;  // 2^53 - 1

std::string idOf(const std::string& tag) { return TrustedCanonical::hash(std::string_view("id:" + tag)); }

// The store of the tree-rule tests is configured with the same checkout name, so that its root ID
// and the root of these trees agree.
const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID("checkout-apply");

// The defaults are used as fixed points by the rows below: 1999 counts as an earlier modification
// time and 999 as a changed creation time.
TrustedNodeMetadata meta(std::uint64_t inode, std::uint32_t mode = 0644, std::int64_t created = 1000,
                         std::int64_t modified = 2000) {
    return {inode, mode, created, modified};
}

// The content is never stored, so a reference made here passes the comparisons between fields but
// fails once verification looks for the content.
TrustedContentReference referenceFor(const std::string& content) {
    TrustedContentReference reference;
    reference.contentDigest = TrustedCanonical::hash(std::string_view(content));
    reference.manifestDigest = TrustedCanonical::hash(std::string_view("manifest:" + content));
    reference.merkleRootDigest = TrustedCanonical::hash(std::string_view("merkle:" + content));
    reference.logicalLength = static_cast<std::int64_t>(content.size());
    return reference;
}

// The item version stays unset. Maps made from such nodes go through authorityVersionedNodes
// before a record pins them.
Node directoryNode(const std::string& id, std::optional<std::string> parent, const std::string& name,
                   std::uint64_t inode) {
    Node node;
    node.logicalID = id;
    node.parentLogicalID = std::move(parent);
    node.name = name;
    node.kind = TrustedNodeKind::directory;
    node.metadata = meta(inode, 0755);
    return node;
}

// Digest and size are copied from the reference, which therefore has to be set first. The
// content-reference test starts from such a node and breaks one of these bonds at a time.
Node fileNode(const std::string& id, const std::string& parent, const std::string& name, std::uint64_t inode,
              const std::string& content) {
    Node node;
    node.logicalID = id;
    node.parentLogicalID = parent;
    node.name = name;
    node.kind = TrustedNodeKind::file;
    node.contentReference = referenceFor(content);
    node.contentDigest = node.contentReference->contentDigest;
    node.size = node.contentReference->logicalLength;
    node.metadata = meta(inode);
    return node;
}

// root
// ├── docs/            a.txt, sub/ (b.txt)
// ├── empty/
// ├── top.txt
// └── other.txt
NodeMap sampleTree() {
    NodeMap raw;
    const auto add = [&](Node node) { raw.emplace(node.logicalID, std::move(node)); };
    // Inodes 2 to 9 are taken here. The rows below create with 50 and above, apart from the one
    // that asks for inode 6, which b.txt holds.
    add(directoryNode(kRoot, std::nullopt, "", 2));
    add(directoryNode(idOf("docs"), kRoot, "docs", 3));
    add(fileNode(idOf("a"), idOf("docs"), "a.txt", 4, "alpha"));
    add(directoryNode(idOf("sub"), idOf("docs"), "sub", 5));
    add(fileNode(idOf("b"), idOf("sub"), "b.txt", 6, "bravo"));
    add(directoryNode(idOf("empty"), kRoot, "empty", 7));
    add(fileNode(idOf("top"), kRoot, "top.txt", 8, "top"));
    add(fileNode(idOf("other"), kRoot, "other.txt", 9, "other"));
    // Versions are computed for the finished tree at once, because a child's version needs that of
    // its parent.
    return Apply::authorityVersionedNodes(raw, kRoot);
}

// With no second member the context has no means to verify content. That suits calls which pass
// false for verification; with true the call throws std::logic_error.
Apply::Context plainContext() { return {kRoot, {}}; }

// A pure function of its arguments, apart from the parent's version, which is read from the map.
// Building a version after the parent has changed therefore gives another result. The size is not
// an input, so a record's size can differ without its version changing.
std::string versionAt(const NodeMap& nodes, const std::string& id, const std::string& parent,
                      const std::string& path, const std::string& name, TrustedNodeKind kind,
                      const std::optional<std::string>& digest, const TrustedNodeMetadata& metadata) {
    return TrustedAuthorityIdentity::itemVersion(id, parent, nodes.at(parent).itemVersion, path, name, kind, digest,
                                                 metadata);
}

// Throws for an ID that is not in the map, so records that name a missing node are edited or
// written by hand in the tests.
TrustedItemPrecondition pin(const NodeMap& nodes, const std::string& id) { return {id, nodes.at(id).itemVersion}; }
TrustedItemPrecondition absent(const std::string& id) { return {id, std::nullopt}; }

// Records as the mutation builder writes them.
Mutation createDirectory(const NodeMap& nodes, const std::string& id, const std::string& parent,
                         const std::string& name, const std::string& path, std::uint64_t inode) {
    Mutation record;
    record.kind = Kind::createDirectory;
    record.logicalID = id;
    record.parentLogicalID = parent;
    record.name = name;
    record.metadata = meta(inode, 0755);
    // The version is the one the new node will carry, worked out from the parent's present
    // version. Applying computes it again and refuses a record that differs.
    record.resultingItemVersion =
        versionAt(nodes, id, parent, path, name, TrustedNodeKind::directory, std::nullopt, *record.metadata);
    // The order matters to the tests: the absence comes first and the parent's pin second, so
    // resize(1) drops the parent and index 1 makes its pin stale.
    record.preconditions = {absent(id), pin(nodes, parent)};
    return record;
}

// Digest, size and reference come from one argument, so they agree until a test changes one of
// them.
Mutation createFile(const NodeMap& nodes, const std::string& id, const std::string& parent, const std::string& name,
                    const std::string& path, std::uint64_t inode, const TrustedContentReference& reference) {
    Mutation record;
    record.kind = Kind::createFile;
    record.logicalID = id;
    record.parentLogicalID = parent;
    record.name = name;
    record.contentDigest = reference.contentDigest;
    record.contentReference = reference;
    record.size = reference.logicalLength;
    record.metadata = meta(inode);
    record.resultingItemVersion =
        versionAt(nodes, id, parent, path, name, TrustedNodeKind::file, reference.contentDigest, *record.metadata);
    record.preconditions = {absent(id), pin(nodes, parent)};
    return record;
}

// The default keeps the new time later than the old one. With `later` at 0 the time is unchanged,
// which is accepted too, while a negative value would make the time go back, which is refused.
Mutation modifyFile(const NodeMap& nodes, const std::string& id, const std::string& path,
                    const TrustedContentReference& reference, std::int64_t later = 500) {
    const Node& existing = nodes.at(id);
    Mutation record;
    record.kind = Kind::modifyFile;
    record.logicalID = id;
    record.contentDigest = reference.contentDigest;
    record.contentReference = reference;
    record.size = reference.logicalLength;
    record.metadata = existing.metadata;
    record.metadata->modifiedMilliseconds += later;
    record.resultingItemVersion = versionAt(nodes, id, *existing.parentLogicalID, path, existing.name,
                                            TrustedNodeKind::file, reference.contentDigest, *record.metadata);
    // A change of the parent's version would have given this file a new version as well, so the
    // parent needs no pin of its own.
    record.preconditions = {pin(nodes, id)};
    return record;
}

// The path is the place where the item ends up, not where it is now. A replaced item has to be
// pinned, or the rename is refused.
Mutation rename(const NodeMap& nodes, const std::string& id, const std::string& parent, const std::string& name,
                const std::string& path, std::optional<std::string> replaced = std::nullopt) {
    const Node& existing = nodes.at(id);
    Mutation record;
    record.kind = Kind::rename;
    record.logicalID = id;
    record.parentLogicalID = parent;
    record.name = name;
    record.replacedLogicalID = replaced;
    record.metadata = existing.metadata;
    record.resultingItemVersion =
        versionAt(nodes, id, parent, path, name, existing.kind, existing.contentDigest, *record.metadata);
    record.preconditions = {pin(nodes, id)};
    // When an item is moved into itself one pin serves for both roles. Two would end in a
    // duplicate precondition instead of the cycle.
    if (parent != id) {
        record.preconditions.push_back(pin(nodes, parent));
    }
    if (replaced) {
        // The replaced item's pin is the last one, which lets tests drop it with pop_back().
        record.preconditions.push_back(pin(nodes, *replaced));
    }
    return record;
}

// A rename whose modification time lies beyond 2^53-1, recorded at the
// version the moved node would then carry.
Mutation modifiedBeyondRange(const NodeMap& nodes, Mutation record, const std::string& path) {
    const Node& existing = nodes.at(record.logicalID);
    // The smallest value out of range, 9007199254740992.
    record.metadata->modifiedMilliseconds = kExactLimit + 1;
    // The version is computed again after the change of time. Otherwise the record would be
    // refused for its version and the range check would not be seen.
    record.resultingItemVersion = versionAt(nodes, record.logicalID, *record.parentLogicalID, path, *record.name,
                                            existing.kind, existing.contentDigest, *record.metadata);
    return record;
}

Mutation deletion(const NodeMap& nodes, const std::string& id) {
    Mutation record;
    record.kind = Kind::delete_;
    record.logicalID = id;
    record.preconditions = {pin(nodes, id)};
    // The target itself is not among its descendants, so it is pinned separately above and no ID
    // appears twice.
    for (const std::string& below : Apply::descendantIDs(id, nodes)) {
        record.preconditions.push_back(pin(nodes, below));
    }
    return record;
}

// The outcome of applying, and that a refused record left the map as it was.
std::string applyOutcome(const Mutation& record, NodeMap& nodes, bool checkingPreconditions = true) {
    // Comparing with a full copy also catches a change in a node the record does not mention.
    const NodeMap before = nodes;
    const std::string outcome =
        outcomeOf([&] { Apply::apply(record, nodes, checkingPreconditions, false, plainContext()); });
    if (outcome != "ok" && nodes != before) {
        return outcome + " (map changed)";
    }
    return outcome;
}

// The record is a function, not a value, because its pins and its version have to be read from the
// map of the case that runs.
struct MutationCase {
    const char* label;
    std::function<Mutation(const NodeMap&)> record;
    std::string expected;
};

void runMutationCases(const std::vector<MutationCase>& cases) {
    for (const MutationCase& c : cases) {
        // Each case gets a new tree, so the order of the rows does not matter and an applied
        // record does not affect the next row.
        NodeMap nodes = sampleTree();
        const Mutation record = c.record(nodes);
        EXPECT_EQ(applyOutcome(record, nodes), c.expected) << c.label;
        if (c.expected == "ok") {
            // A record that was accepted must leave versions which a second versioning of the
            // whole tree does not change.
            EXPECT_EQ(nodes, Apply::authorityVersionedNodes(nodes, kRoot)) << c.label;
        }
    }
}

std::string conflict(const std::string& reason) { return "conflict(\"" + reason + "\")"; }
std::string invalid(const std::string& reason) { return "invalidInput(\"" + reason + "\")"; }
std::string corrupt(const std::string& reason) { return "corruptStore(\"" + reason + "\")"; }

// The list is checked entry by entry and the first fault ends it. The last two rows prove it: a
// search for duplicates ahead of everything else would fail the first of them, and one after
// everything else would fail the second.
TEST(NodeMapPreconditions, EachRuleInListOrder) {
    const NodeMap nodes = sampleTree();
    const std::string a = idOf("a");
    const std::string top = idOf("top");
    const std::string ghost = idOf("ghost");
    // A real version, but that of another node, so the pin fails on the value and not on its form.
    const TrustedItemPrecondition stale{a, nodes.at(top).itemVersion};
    struct Case {
        const char* label;
        std::vector<TrustedItemPrecondition> list;
        std::string expected;
    };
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

// Allowed are inodes from 2 to 2^53-1, modes up to 0777 and times from 0 to 2^53-1, with the
// modification not before the creation. The rows sit on each bound or one step beyond it.
TEST(NodeMapMetadata, RangesOfEveryField) {
    struct Case {
        const char* label;
        TrustedNodeMetadata metadata;
        bool accepted;
    };
    // Where one field is out of range the others are chosen to hold. The creation time beyond the
    // limit, for instance, comes with an equal modification time, so the order of the two is not
    // what refuses it.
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
        // The same ranges apply to both kinds, so each row runs twice.
        for (const TrustedNodeKind kind : {TrustedNodeKind::directory, TrustedNodeKind::file}) {
            EXPECT_EQ(outcomeOf([&] { Apply::validateNodeMetadata(c.metadata, kind); }),
                      c.accepted ? "ok" : invalid("node metadata"))
                << c.label;
        }
    }
}

TEST(NodeMapDescendants, DepthFirstWithSortedChildren) {
    NodeMap nodes;
    const auto add = [&](const std::string& id, std::optional<std::string> parent) {
        nodes.emplace(id, directoryNode(id, std::move(parent), id, 10));
    };
    // The children are added in reverse of their sorted order. The node without a parent at the
    // end belongs to another tree and must not show up below "r".
    add("r", std::nullopt);
    add("d2", "r");
    add("d1", "r");
    add("f2", "d1");
    add("f1", "d1");
    add("f3", "d2");
    add("g", "f3");
    add("elsewhere", std::nullopt);
    // Pop the last, append its sorted children: d1 d2 | f3 (below d2) | g | f1 f2.
    EXPECT_EQ(Apply::descendantIDs("r", nodes), (std::vector<std::string>{"d1", "d2", "f3", "g", "f1", "f2"}));
    EXPECT_EQ(Apply::descendantIDs("d1", nodes), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_TRUE(Apply::descendantIDs("f1", nodes).empty());
    // An unknown ID gives an empty list and no error, the same answer as for a node without
    // children.
    EXPECT_TRUE(Apply::descendantIDs("missing", nodes).empty());

    // Parents that loop: each node is listed once and the walk ends.
    NodeMap looped;
    looped.emplace("x", directoryNode("x", "y", "x", 11));
    looped.emplace("y", directoryNode("y", "x", "y", 12));
    looped.emplace("z", directoryNode("z", "y", "z", 13));
    // From x the walk finds y, and below y both x and z. The starting node is not listed although
    // it is a child of y, so the result is y and z.
    EXPECT_EQ(Apply::descendantIDs("x", looped), (std::vector<std::string>{"y", "z"}));
}

// A node passes when it is a file whose digest and size equal those of its reference. Whatever is
// missing or differs, the refusal is the same.
TEST(NodeMapContentReference, OnlyAFileBoundToItsReference) {
    const Node file = fileNode(idOf("f"), kRoot, "f", 20, "content");
    struct Case {
        const char* label;
        std::function<void(Node&)> damage;
        bool accepted;
    };
    // "reference of other content" changes digest and length together, as "other" has 5 bytes and
    // "content" has 7. The last row isolates the size.
    const std::vector<Case> cases = {
        {"bound file", [](Node&) {}, true},
        {"directory", [](Node& n) { n = directoryNode(n.logicalID, kRoot, "d", 20); }, false},
        {"directory carrying a reference", [](Node& n) { n.kind = TrustedNodeKind::directory; }, false},
        {"no content digest", [](Node& n) { n.contentDigest.reset(); }, false},
        {"no reference", [](Node& n) { n.contentReference.reset(); }, false},
        {"reference of other content", [](Node& n) { n.contentReference = referenceFor("other"); }, false},
        {"logical length differs from the size", [](Node& n) { n.size += 1; }, false},
    };
    for (const Case& c : cases) {
        Node node = file;
        c.damage(node);
        // Stays empty when the call throws, and is compared in the accepted case alone.
        std::optional<TrustedContentReference> returned;
        EXPECT_EQ(outcomeOf([&] { returned = Apply::requiredContentReference(node); }),
                  c.accepted ? "ok" : corrupt("chunked content migration incomplete"))
            << c.label;
        if (c.accepted) {
            EXPECT_EQ(returned, file.contentReference);
        }
    }
}

TEST(NodeMapVersioning, PathsAndVersionsFromTheRootDown) {
    const NodeMap nodes = sampleTree();
    const Node& root = nodes.at(kRoot);
    // The root is versioned with no parent, no parent version, an empty path and an empty name.
    // versionAt cannot express that, so the call is written out.
    EXPECT_EQ(root.itemVersion, TrustedAuthorityIdentity::itemVersion(kRoot, std::nullopt, std::nullopt, "", "",
                                                                      TrustedNodeKind::directory, std::nullopt,
                                                                      root.metadata));
    const Node& docs = nodes.at(idOf("docs"));
    EXPECT_EQ(docs.itemVersion, versionAt(nodes, docs.logicalID, kRoot, "docs", "docs", TrustedNodeKind::directory,
                                          std::nullopt, docs.metadata));
    const Node& b = nodes.at(idOf("b"));
    // Two levels down: the path has all the names from below the root, joined with slashes, while
    // the parent's version alone stands for what lies above.
    EXPECT_EQ(b.itemVersion, versionAt(nodes, b.logicalID, idOf("sub"), "docs/sub/b.txt", "b.txt",
                                       TrustedNodeKind::file, b.contentDigest, b.metadata));

    // The root's path is empty and the others have no leading slash, which is why path builders
    // treat an empty parent path separately.
    EXPECT_EQ(Apply::authorityPath(kRoot, nodes, kRoot), "");
    EXPECT_EQ(Apply::authorityPath(idOf("top"), nodes, kRoot), "top.txt");
    EXPECT_EQ(Apply::authorityPath(idOf("b"), nodes, kRoot), "docs/sub/b.txt");
}

// Versioning looks at the whole tree, whereas authorityPath follows the parents of one node. Each
// damage is put to both, and the rows where the answers differ show what the walk leaves
// unchecked.
TEST(NodeMapVersioning, MalformedTreesAreRefused) {
    struct Case {
        const char* label;
        std::function<void(NodeMap&)> damage;
        std::string versioning;
        // The path is asked for b, which lies at docs/sub/b.txt, so damage to docs or sub is on
        // its way and damage to "empty" or "other" is not.
        std::string pathOfB;
    };
    const std::string ancestry = invalid("invalid authority ancestry");
    // The walk stops on reaching the root's ID and does not examine the root's parent, name or
    // kind. It also accepts a file as a parent. Versioning refuses all of these.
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
             // The map key stays that of "other" and just the stored ID changes, so the two nodes
             // collide by identity while the map still has both entries.
             n.at(idOf("other")).logicalID = idOf("top");
             // With both faults present the duplicate is reported, so identities are checked
             // before the root is looked for.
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
        NodeMap nodes = sampleTree();
        c.damage(nodes);
        EXPECT_EQ(outcomeOf([&] { Apply::authorityVersionedNodes(nodes, kRoot); }), c.versioning) << c.label;
        EXPECT_EQ(outcomeOf([&] { Apply::authorityPath(idOf("b"), nodes, kRoot); }), c.pathOfB) << c.label;
    }

    // The root is looked for only once the walk reaches it.
    NodeMap rootless = sampleTree();
    rootless.erase(kRoot);
    // The walk fails at the unknown ID before it gets to the root, so the missing root is not what
    // is reported.
    EXPECT_EQ(outcomeOf([&] { Apply::authorityPath(idOf("ghost"), rootless, kRoot); }),
              invalid("invalid authority path"));
    EXPECT_EQ(outcomeOf([&] { Apply::authorityPath(kRoot, rootless, kRoot); }), invalid("missing authority root"));
}

// Creates fail in a fixed order, which the rows make visible. A missing field, an unusable parent,
// a name already taken or an inode in use is a conflict. The metadata ranges come next to it, and
// the content fields of each kind have refusals of their own.
TEST(NodeMapApply, CreateBindsFieldsPerKind) {
    const std::string fresh = idOf("fresh");
    // The path belongs to the arguments because the version covers it. Inode 50 is free in the
    // sample tree.
    const auto dir = [fresh](const NodeMap& n) { return createDirectory(n, fresh, idOf("docs"), "new", "docs/new", 50); };
    const auto file = [fresh](const NodeMap& n) {
        return createFile(n, fresh, idOf("docs"), "new.txt", "docs/new.txt", 50, referenceFor("new"));
    };
    const auto with = [](std::function<Mutation(const NodeMap&)> base, std::function<void(Mutation&)> change) {
        return [base, change](const NodeMap& n) {
            // The record is complete before the change is made, and its version is not computed
            // again. A changed name or inode thus also makes the version wrong.
            Mutation record = base(n);
            change(record);
            return record;
        };
    };
    // One refusal covers many causes here, from an existing target to a missing name, version or
    // metadata, so a row that passes tells that the record was refused at this stage and not which
    // test refused it.
    const std::string exists = conflict("create target exists");
    // Changed records mostly keep the version of the unchanged one, so the refusal expected must
    // come before versions are compared. With inode 1 the version is wrong as well, yet the
    // metadata is reported. "reference of other content" sets the length to 3, the length of
    // "new", so that the digest alone differs.
    runMutationCases({
        {"directory", dir, "ok"},
        {"file", file, "ok"},
        {"directory below the root",
         [](const NodeMap& n) { return createDirectory(n, idOf("fresh"), kRoot, "new", "new", 50); }, "ok"},
        {"target exists", with(dir, [](Mutation& m) { m.logicalID = idOf("a"); m.preconditions.clear(); }), exists},
        {"no parent", with(dir, [](Mutation& m) { m.parentLogicalID.reset(); }), exists},
        {"parent missing",
         with(dir, [](Mutation& m) { m.parentLogicalID = idOf("ghost"); m.preconditions.resize(1); }), exists},
        {"parent a file", with(file, [](Mutation& m) { m.parentLogicalID = idOf("a"); m.preconditions.resize(1); }),
         exists},
        {"no name", with(dir, [](Mutation& m) { m.name.reset(); }), exists},
        // Recorded at the version a nameless node would carry: the tree
        // still refuses it.
        {"empty name",
         [](const NodeMap& n) { return createDirectory(n, idOf("fresh"), idOf("docs"), "", "docs/", 50); },
         invalid("invalid authority ancestry")},
        {"empty file name",
         [](const NodeMap& n) { return createFile(n, idOf("fresh"), kRoot, "", "", 50, referenceFor("new")); },
         invalid("invalid authority ancestry")},
        {"name taken in the parent", with(file, [](Mutation& m) { m.name = "a.txt"; }), exists},
        {"no version", with(dir, [](Mutation& m) { m.resultingItemVersion.reset(); }), exists},
        {"no metadata", with(dir, [](Mutation& m) { m.metadata.reset(); }), exists},
        {"inode in use", with(file, [](Mutation& m) { m.metadata->inode = 6; }), exists},
        {"inode 1", with(dir, [](Mutation& m) { m.metadata->inode = 1; }), invalid("node metadata")},
        {"mode 01000", with(file, [](Mutation& m) { m.metadata->mode = 01000; }), invalid("node metadata")},
        {"directory with a digest", with(dir, [](Mutation& m) { m.contentDigest = referenceFor("x").contentDigest; }),
         corrupt("directory mutation content")},
        {"directory with a reference", with(dir, [](Mutation& m) { m.contentReference = referenceFor("x"); }),
         corrupt("directory mutation content")},
        {"file without a digest", with(file, [](Mutation& m) { m.contentDigest.reset(); }),
         corrupt("file mutation object")},
        {"file without a reference", with(file, [](Mutation& m) { m.contentReference.reset(); }),
         corrupt("file mutation object")},
        {"file without a size", with(file, [](Mutation& m) { m.size.reset(); }), corrupt("file mutation object")},
        {"reference of other content",
         with(file, [](Mutation& m) { m.contentReference = referenceFor("else"); m.contentReference->logicalLength = 3; }),
         corrupt("file mutation object")},
        {"size other than the reference's", with(file, [](Mutation& m) { *m.size += 1; }),
         corrupt("file mutation object")},
        {"recorded version differs",
         with(file, [](Mutation& m) { m.resultingItemVersion = idOf("not a version"); }),
         corrupt("mutation authority item version")},
        {"stale parent pin", with(dir, [](Mutation& m) { m.preconditions[1].expectedVersion = idOf("old"); }),
         conflict("precondition failed for " + idOf("docs"))},
    });

    NodeMap nodes = sampleTree();
    // The record is built from the same map before apply starts to change it.
    Apply::apply(file(nodes), nodes, true, false, plainContext());
    const Node& created = nodes.at(fresh);
    EXPECT_EQ(created.kind, TrustedNodeKind::file);
    EXPECT_EQ(created.contentReference, referenceFor("new"));
    // "new" has three bytes.
    EXPECT_EQ(created.size, 3);
    EXPECT_EQ(created.parentLogicalID, idOf("docs"));
    NodeMap sized = sampleTree();
    Mutation sizedDirectory = dir(sized);
    // Set after the version was computed. The record is still accepted, since the size is no part
    // of the version, and the directory keeps the size of 0 that was recorded.
    sizedDirectory.size = 0;
    Apply::apply(sizedDirectory, sized, true, false, plainContext());
    EXPECT_EQ(sized.at(fresh).size, 0);
    EXPECT_FALSE(sized.at(fresh).contentReference);
}

// A modification may change content, size and modification time. Inode, mode and creation time
// must equal those of the existing node, and the modification time may stay or grow but not go
// back.
TEST(NodeMapApply, ModifyKeepsStableMetadataAndBindsContent) {
    // Content goes from "bravo" with 5 bytes to "changed" with 7, so both the digest and the size
    // differ from the old ones.
    const auto mod = [](const NodeMap& n) { return modifyFile(n, idOf("b"), "docs/sub/b.txt", referenceFor("changed")); };
    const auto with = [mod](std::function<void(Mutation&)> change) {
        return [mod, change](const NodeMap& n) {
            Mutation record = mod(n);
            change(record);
            return record;
        };
    };
    const std::string changed = conflict("modify target changed");
    // The order differs from that of a create: the recorded version is compared before the upper
    // limit of the time. That is why the time beyond 2^53-1 has two rows, one with a matching
    // version that reaches the range check and one that is stopped by its version.
    runMutationCases({
        {"modify", mod, "ok"},
        {"same modification time",
         [](const NodeMap& n) { return modifyFile(n, idOf("b"), "docs/sub/b.txt", referenceFor("changed"), 0); }, "ok"},
        {"target gone", with([](Mutation& m) { m.logicalID = idOf("ghost"); m.preconditions.clear(); }), changed},
        {"target a directory",
         with([](Mutation& m) { m.logicalID = idOf("sub"); m.preconditions.clear(); }), changed},
        {"no reference", with([](Mutation& m) { m.contentReference.reset(); }), changed},
        {"no size", with([](Mutation& m) { m.size.reset(); }), changed},
        {"no version", with([](Mutation& m) { m.resultingItemVersion.reset(); }), changed},
        {"no metadata", with([](Mutation& m) { m.metadata.reset(); }), changed},
        {"inode changed", with([](Mutation& m) { m.metadata->inode = 60; }), changed},
        {"mode changed", with([](Mutation& m) { m.metadata->mode = 0600; }), changed},
        {"creation time changed", with([](Mutation& m) { m.metadata->createdMilliseconds = 999; }), changed},
        {"modification time earlier", with([](Mutation& m) { m.metadata->modifiedMilliseconds = 1999; }), changed},
        // Recorded at the version such a node would carry: still refused.
        {"modification time beyond 2^53-1",
         [](const NodeMap& n) {
             // The file's time is 2000, so this difference brings it to exactly kExactLimit + 1.
             return modifyFile(n, idOf("b"), "docs/sub/b.txt", referenceFor("changed"), kExactLimit + 1 - 2000);
         },
         invalid("node metadata")},
        {"modification time beyond 2^53-1 and another version",
         with([](Mutation& m) { m.metadata->modifiedMilliseconds = kExactLimit + 1; }),
         corrupt("mutation authority item version")},
        {"digest not the reference's", with([](Mutation& m) { m.contentDigest = referenceFor("x").contentDigest; }),
         corrupt("modify content binding")},
        {"size not the reference's", with([](Mutation& m) { *m.size += 1; }), corrupt("modify content binding")},
        {"recorded version differs", with([](Mutation& m) { m.resultingItemVersion = idOf("v"); }),
         corrupt("mutation authority item version")},
    });

    // Only the modified file changes; the other nodes keep versions and objects.
    const NodeMap before = sampleTree();
    NodeMap nodes = before;
    Apply::apply(mod(nodes), nodes, true, false, plainContext());
    for (const auto& [id, node] : before) {
        if (id != idOf("b")) {
            // This includes the parent "sub" and its parent "docs". Versions are passed down from
            // parent to child and not up, so changed content leaves the directories above it
            // alone.
            EXPECT_EQ(nodes.at(id), node);
        }
    }
    EXPECT_NE(nodes.at(idOf("b")).itemVersion, before.at(idOf("b")).itemVersion);
    EXPECT_EQ(nodes.at(idOf("b")).contentReference, referenceFor("changed"));
    // The length of "changed", taken over from the reference.
    EXPECT_EQ(nodes.at(idOf("b")).size, 7);
}

// Refusals fall into stages: the target and its new place, the replaced item, the cycle, the
// recorded version and the time limit. Rows with two faults at once fix which stage speaks first.
TEST(NodeMapApply, RenameMovesReplacesAndRefusesCycles) {
    const auto with = [](std::function<Mutation(const NodeMap&)> base, std::function<void(Mutation&)> change) {
        return [base, change](const NodeMap& n) {
            Mutation record = base(n);
            change(record);
            return record;
        };
    };
    // The file keeps its ID and takes a new parent and name, so its version changes though its
    // content does not.
    const auto moveTop = [](const NodeMap& n) { return rename(n, idOf("top"), idOf("docs"), "moved.txt", "docs/moved.txt"); };
    // top.txt takes the name of other.txt in the same directory. Naming the replaced ID is what
    // makes a taken name acceptable.
    const auto replaceOther = [](const NodeMap& n) {
        return rename(n, idOf("top"), kRoot, "other.txt", "other.txt", idOf("other"));
    };
    // sub has a child and takes the place of a directory without one. The condition of being empty
    // applies to the replaced directory, not to the mover.
    const auto replaceEmpty = [](const NodeMap& n) {
        return rename(n, idOf("sub"), kRoot, "empty", "empty", idOf("empty"));
    };
    const std::string changed = conflict("rename target changed");
    const std::string replacement = conflict("rename replacement changed");
    runMutationCases({
        {"move a file", moveTop, "ok"},
        {"rename in place", [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "top.txt", "top.txt"); }, "ok"},
        {"file replaces a file", replaceOther, "ok"},
        {"directory replaces an empty directory", replaceEmpty, "ok"},
        {"the root", [](const NodeMap& n) {
             // Built for docs and pointed at the root afterwards. The root's pin holds, so it is
             // the rename that refuses and not the preconditions.
             Mutation m = rename(n, idOf("docs"), kRoot, "x", "x");
             m.logicalID = kRoot;
             m.preconditions = {pin(n, kRoot)};
             return m;
         }, changed},
        {"target gone", with(moveTop, [](Mutation& m) { m.logicalID = idOf("ghost"); m.preconditions.clear(); }), changed},
        {"new parent missing", with(moveTop, [](Mutation& m) { m.parentLogicalID = idOf("ghost"); m.preconditions.resize(1); }), changed},
        {"new parent a file", with(moveTop, [](Mutation& m) { m.parentLogicalID = idOf("a"); m.preconditions.resize(1); }), changed},
        {"no name", with(moveTop, [](Mutation& m) { m.name.reset(); }), changed},
        {"empty name", [](const NodeMap& n) { return rename(n, idOf("top"), idOf("docs"), "", "docs/"); },
         invalid("invalid authority ancestry")},
        {"name taken", with(moveTop, [](Mutation& m) { m.name = "a.txt"; }), changed},
        {"no version", with(moveTop, [](Mutation& m) { m.resultingItemVersion.reset(); }), changed},
        {"inode changed", with(moveTop, [](Mutation& m) { m.metadata->inode = 70; }), changed},
        {"modification time earlier", with(moveTop, [](Mutation& m) { m.metadata->modifiedMilliseconds -= 1; }), changed},
        // Recorded at the version such a node would carry: still refused,
        // but only once every other check has passed.
        {"modification time beyond 2^53-1",
         [moveTop](const NodeMap& n) { return modifiedBeyondRange(n, moveTop(n), "docs/moved.txt"); },
         invalid("node metadata")},
        {"modification time beyond 2^53-1 and the replaced item unpinned",
         [replaceOther](const NodeMap& n) {
             // The time is out of range and the version fits it, so this fault would be found if
             // the replaced item were not looked at first.
             Mutation m = modifiedBeyondRange(n, replaceOther(n), "other.txt");
             // Takes away the pin of the replaced item, which rename() adds last.
             m.preconditions.pop_back();
             return m;
         },
         replacement},
        {"modification time beyond 2^53-1 and a cycle",
         [](const NodeMap& n) {
             // The target directory is an ancestor of its new parent and the time is out of range
             // too. The cycle is the fault reported.
             return modifiedBeyondRange(n, rename(n, idOf("docs"), idOf("sub"), "docs", "docs/sub/docs"),
                                        "docs/sub/docs");
         },
         conflict("rename cycle")},
        {"replaces a non-empty directory",
         [](const NodeMap& n) { return rename(n, idOf("empty"), kRoot, "docs", "docs", idOf("docs")); }, replacement},
        {"replaces an item of the other kind",
         [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "empty", "empty", idOf("empty")); },
         replacement},
        {"replaced item not at the name",
         [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "fresh.txt", "fresh.txt", idOf("other")); },
         replacement},
        {"replaced item gone", with(replaceOther, [](Mutation& m) {
             // A replaced ID that is not in the map is refused as a changed target, not as a
             // changed replacement.
             m.replacedLogicalID = idOf("ghost");
             m.preconditions.pop_back();
         }), changed},
        {"replaced item unpinned", with(replaceOther, [](Mutation& m) { m.preconditions.pop_back(); }), replacement},
        {"replaces itself", [](const NodeMap& n) {
             Mutation m = rename(n, idOf("top"), kRoot, "top.txt", "top.txt");
             // Set by hand, because passing the ID to rename() would pin it twice and the
             // duplicate would be refused first.
             m.replacedLogicalID = idOf("top");
             return m;
         }, replacement},
        {"directory into its descendant",
         [](const NodeMap& n) { return rename(n, idOf("docs"), idOf("sub"), "docs", "docs/sub/docs"); },
         conflict("rename cycle")},
        {"directory into itself",
         [](const NodeMap& n) {
             Mutation m = rename(n, idOf("docs"), kRoot, "docs2", "docs2");
             // The parent is changed after building, and the pins are reduced to one so that the
             // preconditions hold and the cycle check is reached.
             m.parentLogicalID = idOf("docs");
             m.preconditions = {pin(n, idOf("docs"))};
             return m;
         },
         conflict("rename cycle")},
        {"recorded version differs", with(moveTop, [](Mutation& m) { m.resultingItemVersion = idOf("v"); }),
         corrupt("mutation authority item version")},
    });

    // A replaced item leaves the map; the mover takes its place.
    NodeMap nodes = sampleTree();
    Apply::apply(replaceEmpty(nodes), nodes, true, false, plainContext());
    EXPECT_FALSE(nodes.contains(idOf("empty")));
    EXPECT_EQ(nodes.at(idOf("sub")).name, "empty");
    // The child of the mover was not named in the record, and its path follows from the new name
    // of its parent.
    EXPECT_EQ(Apply::authorityPath(idOf("b"), nodes, kRoot), "empty/b.txt");
}

// Moving docs below "empty" changes the path and the parent version of docs, and so the version of
// each node below it. Nothing else may change, and that includes both the directory it left and
// the one it enters.
TEST(NodeMapApply, MovingADirectoryReversionsExactlyItsSubtree) {
    const NodeMap before = sampleTree();
    NodeMap nodes = before;
    Apply::apply(rename(nodes, idOf("docs"), idOf("empty"), "docs", "empty/docs"), nodes, true, false,
                 plainContext());
    // The moved directory and its three descendants. The other four nodes have to come out equal
    // in all their fields.
    const std::vector<std::string> subtree = {idOf("docs"), idOf("a"), idOf("sub"), idOf("b")};
    for (const auto& [id, node] : before) {
        const bool inside = std::find(subtree.begin(), subtree.end(), id) != subtree.end();
        if (inside) {
            EXPECT_NE(nodes.at(id).itemVersion, node.itemVersion) << id;
            // A move gives new versions but leaves the content of files alone. For directories
            // both sides are empty.
            EXPECT_EQ(nodes.at(id).contentReference, node.contentReference) << id;
        } else {
            EXPECT_EQ(nodes.at(id), node) << id;
        }
    }
    // New versions alone would not show that they are the right ones. This comparison does.
    EXPECT_EQ(nodes, Apply::authorityVersionedNodes(nodes, kRoot));
}

// A delete takes the target with all that lies below it, but only when the preconditions name each
// of these nodes. The root cannot be deleted even if the entire tree is pinned.
TEST(NodeMapApply, DeleteRemovesTheNamedSubtree) {
    const auto with = [](std::function<Mutation(const NodeMap&)> base, std::function<void(Mutation&)> change) {
        return [base, change](const NodeMap& n) {
            Mutation record = base(n);
            change(record);
            return record;
        };
    };
    const auto deleteDocs = [](const NodeMap& n) { return deletion(n, idOf("docs")); };
    // The receipt without its last pin has preconditions that hold, one by one. What fails is the
    // comparison with the present descendants. A delete leaves no node behind to carry a version,
    // so one that records a version is refused.
    runMutationCases({
        {"file", [](const NodeMap& n) { return deletion(n, idOf("top")); }, "ok"},
        {"empty directory", [](const NodeMap& n) { return deletion(n, idOf("empty")); }, "ok"},
        {"directory with its subtree", deleteDocs, "ok"},
        {"the root", [](const NodeMap& n) { return deletion(n, kRoot); }, conflict("delete target changed")},
        {"target gone", [](const NodeMap&) {
             // Written by hand, because deletion() reads the target's version and would throw for
             // a missing ID.
             Mutation m;
             m.kind = Kind::delete_;
             m.logicalID = idOf("ghost");
             return m;
         }, conflict("delete target changed")},
        {"a descendant not named", with(deleteDocs, [](Mutation& m) { m.preconditions.pop_back(); }),
         conflict("recursive delete receipt incomplete")},
        {"a recorded version", with(deleteDocs, [](Mutation& m) { m.resultingItemVersion = idOf("v"); }),
         corrupt("mutation authority item version")},
    });

    NodeMap nodes = sampleTree();
    Apply::apply(deleteDocs(nodes), nodes, true, false, plainContext());
    for (const char* gone : {"docs", "a", "sub", "b"}) {
        EXPECT_FALSE(nodes.contains(idOf(gone))) << gone;
    }
    // Eight nodes less docs, a, sub and b leaves the root, empty, top and other.
    EXPECT_EQ(nodes.size(), 4u);

    // Without the precondition check the receipt still has to name every descendant.
    NodeMap unchecked = sampleTree();
    Mutation partial = deleteDocs(unchecked);
    // b is left out. It lies two levels below docs, so naming the direct children would not be
    // enough either.
    partial.preconditions = {pin(unchecked, idOf("docs")), pin(unchecked, idOf("a")), pin(unchecked, idOf("sub"))};
    // The false turns off the comparison of pinned versions. Completeness of the receipt is a
    // separate rule and still applies.
    EXPECT_EQ(applyOutcome(partial, unchecked, false), conflict("recursive delete receipt incomplete"));
}

// A damaged map whose parents loop away from the root: moving a directory
// there is refused instead of walking the loop for ever.
TEST(NodeMapApply, MoveIntoADetachedLoopEnds) {
    NodeMap nodes = sampleTree();
    // x and y name each other as parent and do not lead to the root. They are added after
    // versioning, which would refuse such a map.
    nodes.emplace(idOf("x"), directoryNode(idOf("x"), idOf("y"), "x", 90));
    nodes.emplace(idOf("y"), directoryNode(idOf("y"), idOf("x"), "y", 91));
    Mutation record;
    record.kind = Kind::rename;
    record.logicalID = idOf("empty");
    record.parentLogicalID = idOf("x");
    record.name = "empty";
    // The present metadata is taken over, so that the checks on inode and times give no reason to
    // refuse.
    record.metadata = nodes.at(idOf("empty")).metadata;
    // This value matches no node's version. The expected refusal names the ancestry, so the loop
    // has to be found before versions are compared.
    record.resultingItemVersion = idOf("any version");
    EXPECT_EQ(applyOutcome(record, nodes, false), invalid("invalid authority ancestry"));
}

// One record of a random kind on `nodes`: a directory or file `name` made
// below `parent` at `path`, a file's content changed, an item moved there
// under `name`, or an item deleted. None when the draw names the root, a tree
// without files for a modification, or an item with more than
// `largestSubtree` descendants to move or delete.
std::optional<Mutation> randomRecord(const NodeMap& nodes, const std::string& parent, const std::string& name,
                                     const std::string& path, std::mt19937& random, std::uint64_t& nextInode,
                                     std::size_t largestSubtree = SIZE_MAX) {
    // Gathered anew on each call, since the map changes from step to step. The root keeps the list
    // of directories from being empty, while the list of files can run out.
    std::vector<std::string> directories;
    std::vector<std::string> files;
    for (const auto& [id, node] : nodes) {
        (node.kind == TrustedNodeKind::directory ? directories : files).push_back(id);
    }
    const auto pick = [&](const std::vector<std::string>& from) {
        // The engine's numbers are fixed by the standard, but how the distribution uses them is
        // not. One seed may thus give different sequences with different standard libraries.
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const auto movable = [&](const std::string& target) {
        return target != kRoot && Apply::descendantIDs(target, nodes).size() <= largestSubtree;
    };
    // The five kinds are equally likely. Draws that cannot be used return nothing instead of
    // drawing again, so a caller has to expect steps without a record.
    switch (random() % 5) {
        case 0:
            // ID and inode are new as long as the caller passes a new name each time, so creates
            // drawn here do not collide.
            return createDirectory(nodes, idOf(name), parent, name, path, nextInode++);
        case 1:
            return createFile(nodes, idOf(name), parent, name, path, nextInode++, referenceFor(name));
        case 2: {
            if (files.empty()) {
                return std::nullopt;
            }
            const std::string target = pick(files);
            return modifyFile(nodes, target, Apply::authorityPath(target, nodes, kRoot), referenceFor(name));
        }
        case 3: {
            // The number is drawn before the list of files is looked at, so the generator moves on
            // in the same way whether there are files or not.
            const std::string target = pick(random() % 2 || files.empty() ? directories : files);
            if (!movable(target)) {
                return std::nullopt;
            }
            // Nothing here prevents the new parent from lying below the target. The callers treat
            // the cycle that follows as a normal outcome.
            return rename(nodes, target, parent, name, path);
        }
        default: {
            const std::string target = pick(random() % 4 && !files.empty() ? files : directories);
            if (!movable(target)) {
                return std::nullopt;
            }
            // The deletion names the complete subtree, so with `largestSubtree` at 3 it holds at
            // most four pins.
            return deletion(nodes, target);
        }
    }
}

// The changed subtree alone is re-versioned: after any sequence of mutations
// the map equals the same tree re-versioned whole.
TEST(NodeMapApply, RandomSequencesMatchWholeTreeReversioning) {
    std::mt19937 random(20261219);
    NodeMap nodes = sampleTree();
    // Well above the sample tree's inodes 2 to 9, and it grows with each create, so a new node
    // does not take an inode in use.
    std::uint64_t nextInode = 100;
    int applied = 0;
    for (int step = 0; step < 400; ++step) {
        std::vector<std::string> directories;
        std::vector<std::string> files;
        for (const auto& [id, node] : nodes) {
            (node.kind == TrustedNodeKind::directory ? directories : files).push_back(id);
        }
        const auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
        };
        const std::string parent = pick(directories);
        const std::string parentPath = Apply::authorityPath(parent, nodes, kRoot);
        // The step number makes each name new. Neither a create nor a move can then meet a taken
        // name, which leaves the cycle as the one refusal to expect.
        const std::string name = "n" + std::to_string(step);
        // Below the root the path is the bare name, without a leading slash.
        const std::string path = parentPath.empty() ? name : parentPath + "/" + name;
        const auto drawn = randomRecord(nodes, parent, name, path, random, nextInode);
        if (!drawn) {
            continue;
        }
        const Mutation& record = *drawn;
        const NodeMap before = nodes;
        // The record goes to the running map itself, so each step starts from what the earlier
        // ones left, and an error in one version would be passed on.
        const std::string outcome = applyOutcome(record, nodes);
        if (outcome == "ok") {
            ++applied;
            // An ASSERT, because after the first difference the following steps would report
            // nothing but its consequences.
            ASSERT_EQ(nodes, Apply::authorityVersionedNodes(nodes, kRoot)) << "step " << step;
        } else {
            // Only moves of a directory below itself are expected to fail.
            ASSERT_EQ(outcome, conflict("rename cycle")) << "step " << step;
            ASSERT_EQ(nodes, before);
        }
    }
    // Without these two bounds the test would also pass if nearly all draws were refused or the
    // tree shrank to nothing. More than 300 of 400 steps must have applied.
    EXPECT_GT(applied, 300);
    EXPECT_GT(nodes.size(), 20u);
}

// One index kept over a whole replay, as a view's materialisation keeps it,
// against applying each record to a copy with an index built for that call
// alone: the same outcome at every step, refusals included, the same map,
// and every item version that of re-versioning the whole tree. The records
// also collide on names and inodes and replace items, so that a stale entry
// of the kept index would show.
TEST(NodeMapApply, KeptIndexMatchesAFreshOneOverRandomSequences) {
    for (const std::uint32_t seed : {7u, 20261219u}) {
        std::mt19937 random(seed);
        NodeMap kept = sampleTree();
        // The index describes this map and has to follow each change to it. From here on `kept` is
        // changed through the calls that are given the index, and not in another way.
        Apply::Index index(kept);
        // The second map starts equal and goes through the same records without an index being
        // passed. Both are compared after each step, so records built from `fresh` fit `kept` as
        // well.
        NodeMap fresh = kept;
        std::uint64_t nextInode = 100;
        std::map<std::string, int> outcomes;
        for (int step = 0; step < 250; ++step) {
            std::vector<std::string> directories;
            std::vector<std::string> files;
            for (const auto& [id, node] : fresh) {
                (node.kind == TrustedNodeKind::directory ? directories : files).push_back(id);
            }
            const auto pick = [&](const std::vector<std::string>& from) {
                return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
            };
            const auto pathUnder = [&](const std::string& parent, const std::string& name) {
                const std::string parentPath = Apply::authorityPath(parent, fresh, kRoot);
                return parentPath.empty() ? name : parentPath + "/" + name;
            };
            // A name already in the parent a third of the time, when it has children.
            const std::string parent = pick(directories);
            std::string name = "n" + std::to_string(step);
            // Stays empty unless an existing child lends its name. The rename below uses it to
            // decide whether an item can be replaced.
            std::optional<std::string> sibling;
            std::vector<std::string> children;
            for (const auto& [id, node] : fresh) {
                if (node.parentLogicalID == parent) {
                    children.push_back(id);
                }
            }
            // The children are tested first, so a parent without children uses up no random number
            // here.
            if (!children.empty() && random() % 3 == 0) {
                sibling = pick(children);
                // With the sibling's name, a create is bound to be refused, and so is a move that
                // does not replace the sibling.
                name = fresh.at(*sibling).name;
            }
            const std::string path = pathUnder(parent, name);
            Mutation record;
            // Out of nine draws two create a directory, two create a file, one modifies, three
            // rename and one deletes. Renames weigh most because they change names, parents and
            // subtrees together.
            switch (random() % 9) {
                case 0:
                case 1:
                    // The step is part of the ID, so even with a borrowed name the ID is new and
                    // the create is refused for the name and not for the ID.
                    record = createDirectory(fresh, idOf(std::to_string(seed) + name + std::to_string(step)), parent,
                                             name, path, nextInode++);
                    break;
                case 2:
                case 3: {
                    // Now and then an inode some node already carries.
                    const std::uint64_t inode =
                        random() % 4 == 0 ? fresh.at(pick(files.empty() ? directories : files)).metadata.inode
                                          : nextInode++;
                    // Two refusals are possible here, a name already in the parent and an inode
                    // already in the tree. They read the same in the outcome.
                    record = createFile(fresh, idOf(std::to_string(seed) + "f" + std::to_string(step)), parent,
                                        name, path, inode, referenceFor(name + std::to_string(step)));
                    break;
                }
                case 4: {
                    if (files.empty()) {
                        // Leaves the switch and the step together, so no empty record reaches the
                        // comparison below.
                        continue;
                    }
                    const std::string target = pick(files);
                    record = modifyFile(fresh, target, Apply::authorityPath(target, fresh, kRoot),
                                        referenceFor("m" + std::to_string(step)));
                    break;
                }
                case 5:
                case 6:
                case 7: {
                    const std::string target = pick(random() % 2 || files.empty() ? directories : files);
                    // The root cannot move, and an item cannot replace itself. The comparison with
                    // `sibling` is false when no sibling was chosen.
                    if (target == kRoot || target == sibling) {
                        continue;
                    }
                    // Onto a sibling of the same kind, replacing it, or else onto a taken name.
                    const bool replacing = sibling && fresh.at(*sibling).kind == fresh.at(target).kind &&
                                           random() % 3 == 0;
                    // If a sibling was chosen but is not replaced, its name is still taken and the
                    // move must be refused. A replaced directory may also have children, which is
                    // another refusal.
                    record = rename(fresh, target, parent, name, path,
                                    replacing ? sibling : std::optional<std::string>());
                    break;
                }
                default: {
                    // Deletes have no limit on the size of the subtree here, so one step can
                    // remove many entries from the index.
                    const std::string target = pick(random() % 4 && !files.empty() ? files : directories);
                    if (target == kRoot) {
                        continue;
                    }
                    record = deletion(fresh, target);
                    break;
                }
            }
            // The five flags and arguments are those applyOutcome uses, apart from the index, so
            // the index is the one difference between the two calls.
            const std::string keptOutcome =
                outcomeOf([&] { Apply::apply(record, kept, index, true, false, plainContext()); });
            // This call also reports a refused record that changed the map. Such an outcome would
            // not equal the one above.
            const std::string freshOutcome = applyOutcome(record, fresh);
            ASSERT_EQ(keptOutcome, freshOutcome) << "seed " << seed << " step " << step;
            // Compared after refusals too: a refused record must leave `kept` equal to `fresh`.
            ASSERT_EQ(kept, fresh) << "seed " << seed << " step " << step;
            if (keptOutcome == "ok") {
                // The two maps could agree and both be wrong. Versioning the whole tree is the
                // independent answer.
                ASSERT_EQ(kept, Apply::authorityVersionedNodes(kept, kRoot)) << "seed " << seed << " step " << step;
            }
            // Counted by the full text of the outcome, so that refusals with different reasons are
            // kept apart.
            ++outcomes[keptOutcome];
        }
        // Every road was taken: applied records and each kind of refusal.
        EXPECT_GT(outcomes["ok"], 100) << seed;
        EXPECT_GT(kept.size(), 20u) << seed;
        for (const std::string& refusal :
             {conflict("create target exists"), conflict("rename target changed"), conflict("rename cycle")}) {
            // An outcome that never occurred is read as 0 by operator[], so the check fails with
            // the reason in its message.
            EXPECT_GT(outcomes[refusal], 0) << seed << " " << refusal;
        }
    }
    // An index answers for its own map only.
    NodeMap nodes = sampleTree();
    // Equal in content, yet another object. The index is tied to the map it was built on and not
    // to what the map holds.
    NodeMap other = nodes;
    Apply::Index index(nodes);
    EXPECT_THROW(Apply::apply(deletion(other, idOf("top")), other, index, true, false, plainContext()),
                 std::logic_error);
    // The call is refused before anything is deleted.
    EXPECT_EQ(other, nodes);
}

// Gives each test a temporary store directory, open to its owner alone, in which real content can
// be kept. The plain tests above do without it because their references are never looked up.
class NodeMapObjects : public ::testing::Test {
protected:
    NodeMapObjects() {
        std::filesystem::create_directory(tree / "store");
        ::chmod((tree / "store").c_str(), 0700);
    }
    // Each call makes a new object over the same two directories below the store.
    TrustedChunkedContentAuthority authority() const {
        return TrustedChunkedContentAuthority(tree / "store" / "content-chunks-v2",
                                              tree / "store" / "content-manifests-v2", 1048576);
    }
    test_support::TempTree tree;
};

// With verification on, a create or modify goes through when its content is in the store and is
// refused when it is not. With verification off the same missing content is accepted.
TEST_F(NodeMapObjects, VerifyingRequiresStoredContent) {
    const TrustedChunkedContentAuthority store = authority();
    const std::string text = "stored bytes of a file";
    const Bytes bytes(text.begin(), text.end());
    // The reference comes from the store itself, unlike those of referenceFor, so there is content
    // behind its digests.
    const TrustedContentReference stored = store.storeBytes(ByteView(bytes));
    // Complete in its fields, so the checks on digest and size pass and the lookup is what has to
    // refuse it.
    const TrustedContentReference missing = referenceFor("never stored");
    const Apply::Context context = Apply::Context::over(kRoot, store);

    struct Case {
        const char* label;
        std::function<Mutation(const NodeMap&, const TrustedContentReference&)> record;
    };
    const std::vector<Case> cases = {
        {"create", [](const NodeMap& n, const TrustedContentReference& r) {
             return createFile(n, idOf("c"), kRoot, "c", "c", 80, r);
         }},
        {"modify", [](const NodeMap& n, const TrustedContentReference& r) {
             return modifyFile(n, idOf("a"), "docs/a.txt", r);
         }},
    };
    for (const Case& c : cases) {
        NodeMap nodes = sampleTree();
        EXPECT_EQ(outcomeOf([&] { Apply::apply(c.record(nodes, stored), nodes, true, true, context); }), "ok")
            << c.label;

        NodeMap refused = sampleTree();
        const NodeMap before = refused;
        // Any refusal will do. The exact error comes from the content store and is not part of
        // this rule.
        EXPECT_NE(outcomeOf([&] { Apply::apply(c.record(refused, missing), refused, true, true, context); }), "ok")
            << c.label;
        EXPECT_EQ(refused, before) << c.label;

        NodeMap unverified = sampleTree();
        // The context is able to verify here, but the flag decides, and the missing content goes
        // unnoticed.
        EXPECT_EQ(outcomeOf([&] { Apply::apply(c.record(unverified, missing), unverified, true, false, context); }),
                  "ok")
            << c.label;

        NodeMap noVerifier = sampleTree();
        // Asking for verification with a context that cannot do it is an error of the caller. It
        // is reported as std::logic_error even though the content is stored.
        EXPECT_THROW(Apply::apply(c.record(noVerifier, stored), noVerifier, true, true, plainContext()),
                     std::logic_error)
            << c.label;
    }
}

// --- Tree rules after one mutation ------------------------------------------------------------------

// The sample tree with a chain of `levels` directories below the root,
// "c1/c2/...", the deepest at depth `levels`.
NodeMap sampleTreeWithChain(int levels) {
    // The sample nodes arrive with versions and the chain is added without them, so the whole map
    // is versioned again at the end. With 0 levels the result is the sample tree.
    NodeMap raw = sampleTree();
    std::string parent = kRoot;
    for (int level = 1; level <= levels; ++level) {
        const std::string id = idOf("c" + std::to_string(level));
        // The inodes run from 201 upwards, to 328 for the longest chain used, clear of the sample
        // tree and of the 50, 60 and 61 that records use.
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
    // The bound on entries is the one limit a test chooses. The configuration is built from the
    // temporary directory, which must exist by then.
    explicit TreeRulesStore(std::int64_t entries) : store_(configuration(tree_.root(), entries)) {}
    const TrustedProtectedViewStore& operator*() const { return store_; }

private:
    // Static, because it runs while the object is still being constructed. It uses its arguments
    // and no member.
    static TrustedProtectedViewStore::Configuration configuration(const fs::path& base, std::int64_t entries) {
        const fs::path root = base / "store";
        fs::create_directory(root);
        ::chmod(root.c_str(), 0700);
        TrustedProtectedViewStore::Configuration value;
        value.root = root;
        // The name from which kRoot is derived. With another one the store would expect a
        // different root ID.
        value.checkoutID = "checkout-apply";
        value.limits = TrustedViewStoreLimits::canonicalVector();
        // Replaces the entry limit after the complete set of limits was copied, and leaves the
        // others as they are.
        value.limits.maximumGenerationEntries = entries;
        // A constant clock keeps the store independent of the time of the run.
        value.now = [] { return TrustedProtectedViewStore::canonicalVectorMilliseconds; };
        return value;
    }
    // Declared before the store on purpose. Members are built in this order and destroyed in
    // reverse, so the directory is there before the store opens it and until the store is gone.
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
    // With a chain of 128 this directory is itself at the last supported depth, and a child of it
    // would be at 129.
    const std::string deepest = idOf("c128");
    const struct {
        const char* label;
        int chain;
        std::function<Mutation(const NodeMap&)> record;
        // Whether the short check is expected to settle the matter. False does not mean that the
        // tree is bad: a moved directory gives false and "ok", because the whole tree is then
        // checked instead.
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
             // c127 is at depth 127, so the new file is at 128, the last depth that passes.
             const std::string parent = idOf("c127");
             return createFile(n, idOf("new"), parent, "f", pathBelow(n, parent, "f"), 50, referenceFor("n"));
         },
         true, "ok"},
        {"create a directory one past the supported depth", 128,
         [&](const NodeMap& n) {
             // One level further: the parent is at 128 and the new directory at 129. The record
             // itself applies, and the tree check is what refuses it.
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
             // docs itself would land at depth 128, which is allowed, but a.txt at 129 and b.txt
             // at 130. Looking at the moved node alone would miss this, which is why directory
             // moves take the whole check.
             const std::string parent = idOf("c127");
             return rename(n, docs, parent, "docs", pathBelow(n, parent, "docs"));
         },
         false, depth},
        {"delete a file", 0, [](const NodeMap& n) { return deletion(n, idOf("top")); }, true, "ok"},
        {"delete a directory with its subtree", 0, [&](const NodeMap& n) { return deletion(n, docs); }, true, "ok"},
        {"delete below the deepest directory", 128, [](const NodeMap& n) { return deletion(n, idOf("c100")); }, true,
         "ok"},
    };
    // The largest tree here has 8 nodes, a chain of 128 and one new node, 137 in all. The entry
    // bound therefore cannot interfere with the depth rows.
    const TreeRulesStore store(1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const NodeMap base = sampleTreeWithChain(c.chain);
        const Mutation record = c.record(base);
        NodeMap applied = base;
        // Applying has to succeed even in the rows that expect a refusal. Depth and number of
        // entries are left to the tree check.
        ASSERT_EQ(applyOutcome(record, applied), "ok");
        const std::string whole = outcomeOf([&] { Internals::validateTree(*store, applied); });
        EXPECT_EQ(whole, c.expected);
        // Needs the tree before the record as well as the one after it, so the record is applied
        // to a copy and `base` stays as it was.
        EXPECT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, base, record, applied); }), whole);
        EXPECT_EQ(Internals::treeRulesKeptBy(*store, base, record, applied), c.kept);
    }

    // A create that takes the tree past its entry bound, and a delete in the
    // same tree: the bound is the one thing a create adds that a delete cannot.
    const NodeMap base = sampleTree();
    // The bound is exactly the size of the sample tree, 8. One more node makes 9 and is refused,
    // and the tree as it stands passes.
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
        // For these two records the short check holds just where the tree passes. Neither moves a
        // directory, so no row takes the long way and still passes.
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
        // Captures by value, because the returned function is called after createIn has ended and
        // its parameters are gone.
        return [=](const NodeMap& n) {
            // The ID comes from the name. A file created as "other.txt" therefore does not share
            // its ID with the sample node of that name, whose ID comes from "other".
            return createFile(n, idOf(name), parent, name, pathBelow(n, parent, name), inode, referenceFor(name));
        };
    };
    const struct {
        const char* label;
        int chain;
        // Applied in order, each built from the tree that the one before left. The record under
        // test comes after the last of them.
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
             // The item replaced is "other", which has been called top.txt since the earlier
             // rename. The original top is no longer in the map.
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
        // The earlier records must pass both checks as well, so that the last record starts from a
        // tree that obeys the rules.
        for (const Record& earlier : c.earlier) {
            const Mutation record = earlier(base);
            NodeMap next = base;
            ASSERT_EQ(applyOutcome(record, next), "ok");
            ASSERT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, base, record, next); }), "ok");
            ASSERT_EQ(outcomeOf([&] { Internals::validateTree(*store, next); }), "ok");
            // The next record is built from this tree. Its pins would not hold against the former
            // one.
            base = std::move(next);
        }
        // Built here and not in the table, since its versions depend on what the earlier records
        // did.
        const Mutation record = c.record(base);
        NodeMap applied = base;
        ASSERT_EQ(applyOutcome(record, applied), "ok");
        const std::string whole = outcomeOf([&] { Internals::validateTree(*store, applied); });
        EXPECT_EQ(whole, c.expected);
        // Compared with the answer of the whole check and not with the row's text, so that both
        // checks must give the same refusal word for word.
        EXPECT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, base, record, applied); }), whole);
        EXPECT_EQ(Internals::treeRulesKeptBy(*store, base, record, applied), c.kept);
    }
}

// Random sequences of every kind on one growing tree, as prepared mutations
// follow each other: wherever the check of what changed passes, the whole
// tree passes as well, and both answer alike at every step.
TEST(NodeMapTreeRules, RandomSequencesAgreeWithTheWholeTree) {
    using Internals = TrustedProtectedViewStoreInternals;
    // The tree starts with 133 nodes and each of the 300 steps adds at most one, so it stays below
    // 1024. Refusals in this test come from the depth.
    const TreeRulesStore store(1024);
    std::mt19937 random(20261229);
    // The end of the chain is three levels short of the limit of 128, so a few creates below it
    // are enough to reach the bound.
    NodeMap nodes = sampleTreeWithChain(125);
    // Above the chain's inodes, which end at 325, so new nodes do not collide with it.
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
        // Depth is the parent's depth plus one, with the root entered as 0 to end the recursion.
        // The results are kept for this step alone, because the next record may move directories.
        // It is a std::function so that it can call itself.
        const std::function<int(const std::string&)> depthOf = [&](const std::string& id) {
            if (const auto known = depths.find(id); known != depths.end()) {
                return known->second;
            }
            // Entries of a std::map stay where they are while the recursion adds others, so the
            // assignment is sound whichever side is evaluated first.
            return depths[id] = depthOf(*nodes.at(id).parentLogicalID) + 1;
        };
        std::vector<std::string> deep;
        for (const std::string& id : directories) {
            // From 124 on, a directory is at most four levels from the limit. The chain provides
            // c124 and c125 at the start.
            if (depthOf(id) >= 124) {
                deep.push_back(id);
            }
        }
        const std::string parent = random() % 3 == 0 && !deep.empty() ? pick(deep) : pick(directories);
        const std::string name = "n" + std::to_string(step);
        const std::string path = pathBelow(nodes, parent, name);
        // Small subtrees only are moved or deleted, so that the deep chain stays.
        const auto drawn = randomRecord(nodes, parent, name, path, random, nextInode, 3);
        // Also the result for a target with more than three descendants. docs starts with exactly
        // three and may still be moved or deleted.
        if (!drawn) {
            continue;
        }
        const Mutation& record = *drawn;
        NodeMap applied = nodes;
        // A refused record, such as a directory moved below itself, leaves no new tree to check.
        if (applyOutcome(record, applied) != "ok") {
            continue;
        }
        const std::string whole = outcomeOf([&] { Internals::validateTree(*store, applied); });
        const bool kept = Internals::treeRulesKeptBy(*store, nodes, record, applied);
        // This goes one way. The short check must not hold for a tree that the whole check
        // refuses, but it may decline a tree that is in order, as it does for a moved directory.
        ASSERT_TRUE(!kept || whole == "ok") << "step " << step;
        ASSERT_EQ(outcomeOf([&] { Internals::validateTreeAfter(*store, nodes, record, applied); }), whole)
            << "step " << step;
        shortened += kept ? 1 : 0;
        if (whole == "ok") {
            // Only a tree that passed is carried on. A refused one is dropped with its record, and
            // the next step starts again from the last good tree.
            nodes = std::move(applied);
        } else {
            ++refused;
        }
    }
    // Both sides have to be exercised: more than 100 records settled by the short check, and at
    // least one tree refused by the rules.
    EXPECT_GT(shortened, 100);
    EXPECT_GT(refused, 0);
}

}  // namespace node_map_application_tests
}  // namespace orvel::trusted_core
