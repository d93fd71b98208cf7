/*
 * Builds a small in-memory tree and mutation records against it, and turns the result of applying
 * a record into a string that a test can compare. Item versions are computed by the code under
 * test, and a record takes its preconditions and its resulting version from the map handed to the
 * builder. A record therefore fits the map state it was built from: build it, apply it, then build
 * the next one from the changed map. The random draw goes through the same builders, while the
 * caller owns the generator and the inode counter that it advances.
 */
#pragma once

// What the tests of the node map's application share: a sample tree in its
// authority versions, its nodes and content references, records of each kind
// of mutation as the mutation builder writes them, the outcome of applying one,
// and a random record on a growing tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"

namespace orvel::trusted_core {
namespace node_map_application_tests {

using testing::outcomeOf;
using Apply = TrustedNodeMapApplication;
using NodeMap = TrustedNodeMapApplication::NodeMap;
using Node = TrustedStoredGenerationNode;
using Mutation = TrustedPersistedMutation;
using Kind = TrustedMutationKind;
namespace fs = std::filesystem;

inline constexpr std::int64_t kExactLimit = 9007199254740991;  // 2^53 - 1

// The "id:" prefix keeps an ID apart from the content digests below, which hash the bare text:
// idOf("a") hashes "id:a".
inline std::string idOf(const std::string& tag) { return TrustedCanonical::hash(std::string_view("id:" + tag)); }

// The ID follows from the checkout name, so a store that is to accept these trees has to be
// configured with the same name.
inline const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID("checkout-apply");

// The braces fill the fields by position: inode, mode, created, modified. The default times keep
// the rule that an item is not modified before it was created, 2000 against 1000.
inline TrustedNodeMetadata meta(std::uint64_t inode, std::uint32_t mode = 0644, std::int64_t created = 1000,
                                std::int64_t modified = 2000) {
    return {inode, mode, created, modified};
}

// Nothing is stored for such a reference. Its three digests are plain hashes of labelled text,
// enough where fields are compared with each other but not where the content itself is looked up.
// The length counts bytes, so "alpha" gives 5.
inline TrustedContentReference referenceFor(const std::string& content) {
    TrustedContentReference reference;
    reference.contentDigest = TrustedCanonical::hash(std::string_view(content));
    reference.manifestDigest = TrustedCanonical::hash(std::string_view("manifest:" + content));
    reference.merkleRootDigest = TrustedCanonical::hash(std::string_view("merkle:" + content));
    reference.logicalLength = static_cast<std::int64_t>(content.size());
    return reference;
}

// The item version is not set here. It depends on the parent's version and the path, which are
// known once the whole tree is there.
inline Node directoryNode(const std::string& id, std::optional<std::string> parent, const std::string& name,
                          std::uint64_t inode) {
    Node node;
    node.logicalID = id;
    node.parentLogicalID = std::move(parent);
    node.name = name;
    node.kind = TrustedNodeKind::directory;
    node.metadata = meta(inode, 0755);
    return node;
}

// The reference is filled first because the digest and the size are copied out of it. A file node
// whose three values disagree is refused as incomplete content.
inline Node fileNode(const std::string& id, const std::string& parent, const std::string& name, std::uint64_t inode,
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
inline NodeMap sampleTree() {
    NodeMap raw;
    // The pair builds its key before its value, so the ID is copied out before the node is moved
    // from.
    const auto add = [&](Node node) { raw.emplace(node.logicalID, std::move(node)); };
    // The nodes take inodes 2 to 9, each a different one, since a create with an inode already in
    // the tree is refused.
    add(directoryNode(kRoot, std::nullopt, "", 2));
    add(directoryNode(idOf("docs"), kRoot, "docs", 3));
    add(fileNode(idOf("a"), idOf("docs"), "a.txt", 4, "alpha"));
    add(directoryNode(idOf("sub"), idOf("docs"), "sub", 5));
    add(fileNode(idOf("b"), idOf("sub"), "b.txt", 6, "bravo"));
    add(directoryNode(idOf("empty"), kRoot, "empty", 7));
    add(fileNode(idOf("top"), kRoot, "top.txt", 8, "top"));
    add(fileNode(idOf("other"), kRoot, "other.txt", 9, "other"));
    // The nodes in raw carry no versions yet. The returned map does, and the pins below read them
    // from it.
    return Apply::authorityVersionedNodes(raw, kRoot);
}

// The empty second member means that there is nothing to verify content with. Applying with
// content verification switched on throws std::logic_error for this context.
inline Apply::Context plainContext() { return {kRoot, {}}; }

// The parent's version goes into the child's, so a new version for a directory means new versions
// for the whole subtree below it. The parent must be in the map, as at() throws otherwise, and the
// root, which has no parent, cannot be versioned this way.
inline std::string versionAt(const NodeMap& nodes, const std::string& id, const std::string& parent,
                             const std::string& path, const std::string& name, TrustedNodeKind kind,
                             const std::optional<std::string>& digest, const TrustedNodeMetadata& metadata) {
    return TrustedAuthorityIdentity::itemVersion(id, parent, nodes.at(parent).itemVersion, path, name, kind, digest,
                                                 metadata);
}

inline TrustedItemPrecondition pin(const NodeMap& nodes, const std::string& id) {
    return {id, nodes.at(id).itemVersion};
}
// An empty expected version demands that the ID is not in the map.
inline TrustedItemPrecondition absent(const std::string& id) { return {id, std::nullopt}; }

// Records as the mutation builder writes them.
inline Mutation createDirectory(const NodeMap& nodes, const std::string& id, const std::string& parent,
                                const std::string& name, const std::string& path, std::uint64_t inode) {
    Mutation record;
    record.kind = Kind::createDirectory;
    record.logicalID = id;
    record.parentLogicalID = parent;
    record.name = name;
    record.metadata = meta(inode, 0755);
    // The metadata is dereferenced here and has to be set before. The path must be the parent's
    // path joined with the name, or the recorded version will not match the one computed on
    // applying.
    record.resultingItemVersion =
        versionAt(nodes, id, parent, path, name, TrustedNodeKind::directory, std::nullopt, *record.metadata);
    // The parent is pinned because the version above was computed from the parent's version.
    record.preconditions = {absent(id), pin(nodes, parent)};
    return record;
}

inline Mutation createFile(const NodeMap& nodes, const std::string& id, const std::string& parent,
                           const std::string& name, const std::string& path, std::uint64_t inode,
                           const TrustedContentReference& reference) {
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

// The path has to be the file's present one. Inode, mode and creation time stay as they are and
// the modification time moves on by `later`, with the defaults from 2000 to 2500.
inline Mutation modifyFile(const NodeMap& nodes, const std::string& id, const std::string& path,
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
    // The file's own version already covers its parent's version, so one pin is enough.
    record.preconditions = {pin(nodes, id)};
    return record;
}

inline Mutation rename(const NodeMap& nodes, const std::string& id, const std::string& parent, const std::string& name,
                       const std::string& path, std::optional<std::string> replaced = std::nullopt) {
    const Node& existing = nodes.at(id);
    Mutation record;
    record.kind = Kind::rename;
    record.logicalID = id;
    record.parentLogicalID = parent;
    record.name = name;
    record.replacedLogicalID = replaced;
    record.metadata = existing.metadata;
    // For a directory the digest is empty, which is what its version is computed with.
    record.resultingItemVersion =
        versionAt(nodes, id, parent, path, name, existing.kind, existing.contentDigest, *record.metadata);
    record.preconditions = {pin(nodes, id)};
    // A second pin of the same ID would be refused as a duplicate before the rename itself is
    // looked at.
    if (parent != id) {
        record.preconditions.push_back(pin(nodes, parent));
    }
    if (replaced) {
        record.preconditions.push_back(pin(nodes, *replaced));
    }
    return record;
}

inline Mutation deletion(const NodeMap& nodes, const std::string& id) {
    Mutation record;
    record.kind = Kind::delete_;
    record.logicalID = id;
    record.preconditions = {pin(nodes, id)};
    // A delete must name each descendant, or it is refused as an incomplete receipt. For "docs"
    // this gives four pins: docs, a, sub and b.
    for (const std::string& below : Apply::descendantIDs(id, nodes)) {
        record.preconditions.push_back(pin(nodes, below));
    }
    return record;
}

// The outcome of applying, and that a refused record left the map as it was.
inline std::string applyOutcome(const Mutation& record, NodeMap& nodes, bool checkingPreconditions = true) {
    // The copy is what shows a record that was refused after it had already changed something.
    const NodeMap before = nodes;
    const std::string outcome =
        outcomeOf([&] { Apply::apply(record, nodes, checkingPreconditions, false, plainContext()); });
    if (outcome != "ok" && nodes != before) {
        return outcome + " (map changed)";
    }
    return outcome;
}

// These three spell errors the way outcomeOf prints them, with the reason in double quotes.
inline std::string conflict(const std::string& reason) { return "conflict(\"" + reason + "\")"; }
inline std::string invalid(const std::string& reason) { return "invalidInput(\"" + reason + "\")"; }
inline std::string corrupt(const std::string& reason) { return "corruptStore(\"" + reason + "\")"; }

// One record of a random kind on `nodes`: a directory or file `name` made
// below `parent` at `path`, a file's content changed, an item moved there
// under `name`, or an item deleted. None when the draw names the root, a tree
// without files for a modification, or an item with more than
// `largestSubtree` descendants to move or delete.
inline std::optional<Mutation> randomRecord(const NodeMap& nodes, const std::string& parent, const std::string& name,
                                            const std::string& path, std::mt19937& random, std::uint64_t& nextInode,
                                            std::size_t largestSubtree = SIZE_MAX) {
    std::vector<std::string> directories;
    std::vector<std::string> files;
    for (const auto& [id, node] : nodes) {
        (node.kind == TrustedNodeKind::directory ? directories : files).push_back(id);
    }
    const auto pick = [&](const std::vector<std::string>& from) {
        // The list must not be empty, because size() - 1 would wrap round to the largest value.
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const auto movable = [&](const std::string& target) {
        // The root check comes first, so the descendants of the root are not gathered for nothing.
        return target != kRoot && Apply::descendantIDs(target, nodes).size() <= largestSubtree;
    };
    switch (random() % 5) {
        case 0:
            // The ID is derived from the name, so the caller has to pass a new name each time. The
            // inode counter moves on for creates alone.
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
            // Half of the draws take a directory, and all of them when there are no files. The
            // parent may lie below the chosen directory, in which case applying the record ends in
            // a rename cycle.
            const std::string target = pick(random() % 2 || files.empty() ? directories : files);
            if (!movable(target)) {
                return std::nullopt;
            }
            return rename(nodes, target, parent, name, path);
        }
        default: {
            // Three draws in four take a file, so that large subtrees do not vanish too quickly.
            const std::string target = pick(random() % 4 && !files.empty() ? files : directories);
            if (!movable(target)) {
                return std::nullopt;
            }
            return deletion(nodes, target);
        }
    }
}

}  // namespace node_map_application_tests
}  // namespace orvel::trusted_core
