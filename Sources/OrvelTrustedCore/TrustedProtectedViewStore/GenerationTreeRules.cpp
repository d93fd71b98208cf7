#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The tree rules every generation and every materialised view keeps, on a
// node list, on a node map, and on a map one mutation changed.

namespace {

constexpr std::int64_t kMaximumDepth = 128;
constexpr std::uint64_t kRootInode = 2;

using Node = TrustedStoredGenerationNode;

// A parent's position and a child's name, hashed together.
struct SiblingKeyHash {
    std::size_t operator()(const std::pair<std::size_t, std::string_view>& key) const noexcept {
        const std::size_t first = std::hash<std::size_t>{}(key.first);
        return first ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};

// The tree rules over `count` nodes, the one at each position given by
// `nodeAt`: unique identities and inodes, metadata in range, one root
// directory, every other node below a directory with a name unique among
// its siblings, no cycle and no path deeper than the supported depth.
template <typename NodeAt>
void validateTreeShape(std::size_t count, const NodeAt& nodeAt, std::string_view rootLogicalID,
                       std::int64_t maximumEntries) {
    if (static_cast<std::int64_t>(count) > maximumEntries) {
        throw TrustedViewStoreError::limitExceeded("generation entries");
    }
    // Where each node is, by logical ID; a repeated ID is refused at once.
    std::unordered_map<std::string_view, std::size_t> index;
    {
        std::unordered_set<std::uint64_t> inodes;
        index.reserve(count);
        inodes.reserve(count);
        for (std::size_t position = 0; position < count; ++position) {
            const Node& node = nodeAt(position);
            if (!index.emplace(node.logicalID, position).second) {
                throw TrustedViewStoreError::corruptStore("duplicate generation identity");
            }
            if (!node.metadata.inSupportedRange()) {
                throw TrustedViewStoreError::invalidInput("node metadata");
            }
            if (!inodes.insert(node.metadata.inode).second) {
                throw TrustedViewStoreError::corruptStore("duplicate inode");
            }
        }
    }
    const auto rootFound = index.find(rootLogicalID);
    if (rootFound == index.end() || nodeAt(rootFound->second).parentLogicalID ||
        nodeAt(rootFound->second).kind != TrustedNodeKind::directory || !nodeAt(rootFound->second).name.empty() ||
        nodeAt(rootFound->second).metadata.inode != kRootInode) {
        throw TrustedViewStoreError::corruptStore("invalid generation root");
    }
    const std::size_t root = rootFound->second;

    // Depth below the root, each node resolved once: the unresolved part of
    // a node's ancestry is collected, then numbered from its known end.
    constexpr std::int64_t unresolved = -1;
    constexpr std::int64_t inProgress = -2;
    constexpr std::size_t kNoPosition = SIZE_MAX;
    std::vector<std::int64_t> depth(count, unresolved);
    std::vector<std::size_t> parentPosition(count, kNoPosition);
    depth[root] = 0;
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < count; ++start) {
        std::size_t current = start;
        while (depth[current] == unresolved) {
            depth[current] = inProgress;
            chain.push_back(current);
            const auto& parent = nodeAt(current).parentLogicalID;
            const auto found = parent ? index.find(*parent) : index.end();
            if (found == index.end()) {
                for (const std::size_t position : chain) depth[position] = unresolved;
                throw TrustedViewStoreError::invalidInput("generation cycle");
            }
            parentPosition[current] = found->second;
            current = found->second;
        }
        if (depth[current] == inProgress) {
            for (const std::size_t position : chain) depth[position] = unresolved;
            throw TrustedViewStoreError::invalidInput("generation cycle");
        }
        std::int64_t known = depth[current];
        for (auto position = chain.rbegin(); position != chain.rend(); ++position) {
            depth[*position] = ++known;
            if (known > kMaximumDepth) {
                throw TrustedViewStoreError::limitExceeded("supported namespace depth");
            }
        }
        chain.clear();
    }

    // Every node but the root was resolved above, its parent found by its
    // logical ID: siblings are told apart by their parent's position, so
    // no ID is hashed again.
    std::unordered_set<std::pair<std::size_t, std::string_view>, SiblingKeyHash> siblings;
    siblings.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
        if (position == root) {
            continue;
        }
        const Node& node = nodeAt(position);
        const std::size_t parent = parentPosition[position];
        if (parent == kNoPosition || nodeAt(parent).kind != TrustedNodeKind::directory) {
            throw TrustedViewStoreError::invalidInput("disconnected generation");
        }
        if (!siblings.emplace(parent, node.name).second) {
            throw TrustedViewStoreError::invalidInput("duplicate sibling name");
        }
        // Walks the ancestry up to the root; a walk longer than the list
        // went round a cycle.
        std::size_t ancestor = parent;
        for (std::size_t steps = 1; ancestor != root; ++steps) {
            if (ancestor == position || steps > count || parentPosition[ancestor] == kNoPosition) {
                throw TrustedViewStoreError::invalidInput("generation cycle");
            }
            ancestor = parentPosition[ancestor];
        }
    }
}

}  // namespace

// --- Tree rules ------------------------------------------------------------------------------------

void TrustedProtectedViewStore::GenerationRecords::validateTree(const NodeMap& nodes) const {
    // The map's nodes in key order, checked in place rather than copied.
    std::vector<const Node*> positions;
    positions.reserve(nodes.size());
    for (const auto& [logicalID, node] : nodes) {
        positions.push_back(&node);
    }
    validateTreeShape(
        positions.size(), [&positions](std::size_t position) -> const Node& { return *positions[position]; },
        store_.authoritativeRootLogicalID_, store_.limits_.maximumGenerationEntries);
}

// --- Tree rules after one mutation ------------------------------------------------------------------
//
// The base keeps every rule, and `apply` changed nothing but what its
// mutation names, having refused (before any change) a create or move onto a
// name taken in the parent or an inode in use, a parent missing or not a
// directory, a directory moved below itself, and a delete or move of the
// root. A rule can then break only where a node arrived, changed or moved:
//
// - modifyFile changes one file's content, version and modification time;
//   its parent, name, kind and inode stay, so only its metadata is new.
// - a create adds one leaf (no node of a sound base names an absent parent)
//   below an existing directory, under a name and inode found free: the
//   count, the new node's metadata and its depth are new.
// - delete removes a node with every node below it: a node left keeps its
//   whole chain of parents (a chain through the deleted node would make it
//   a descendant), its name among fewer siblings and its inode.
// - renaming a file moves a leaf (files have no children in a sound tree)
//   below an existing directory under a name found free: no other chain
//   changes and no loop can form, so its metadata and its depth are new; a
//   replaced item has no children and goes as in a delete.
// - renaming a directory changes the depth of its whole subtree: that is
//   left to the whole-tree check.
// The root and the count are checked whatever the kind.

namespace {

// The depth of `logicalID` below the root by its chain of parents in
// `nodes`; none when the chain leaves the map or passes the supported depth.
std::optional<std::int64_t> depthBelowRoot(const std::string& logicalID, const TrustedNodeMapApplication::NodeMap& nodes,
                                           std::string_view rootLogicalID) {
    const std::string* current = &logicalID;
    for (std::int64_t depth = 0; depth <= kMaximumDepth; ++depth) {
        if (*current == rootLogicalID) {
            return depth;
        }
        const auto found = nodes.find(*current);
        if (found == nodes.end() || !found->second.parentLogicalID) {
            return std::nullopt;
        }
        current = &*found->second.parentLogicalID;
    }
    return std::nullopt;
}

}  // namespace

bool TrustedProtectedViewStore::GenerationRecords::treeRulesKeptBy(const NodeMap& base,
                                                                   const TrustedPersistedMutation& mutation,
                                                                   const NodeMap& applied) const {
    const std::string& rootLogicalID = store_.authoritativeRootLogicalID_;
    if (static_cast<std::int64_t>(applied.size()) > store_.limits_.maximumGenerationEntries ||
        mutation.logicalID == rootLogicalID) {
        return false;
    }
    const auto root = applied.find(rootLogicalID);
    if (root == applied.end() || root->second.logicalID != rootLogicalID || root->second.parentLogicalID ||
        root->second.kind != TrustedNodeKind::directory || !root->second.name.empty() ||
        root->second.metadata.inode != kRootInode) {
        return false;
    }
    const auto before = base.find(mutation.logicalID);
    const auto after = applied.find(mutation.logicalID);
    const bool stays = before != base.end() && after != applied.end() && after->second.logicalID == after->first &&
                       after->second.kind == before->second.kind &&
                       after->second.metadata.inode == before->second.metadata.inode;
    // The changed node below a directory of the map, with metadata in range,
    // at a supported depth.
    const auto placed = [&] {
        const Node& node = after->second;
        if (!node.parentLogicalID || !node.metadata.inSupportedRange()) {
            return false;
        }
        const auto parent = applied.find(*node.parentLogicalID);
        if (parent == applied.end() || parent->second.kind != TrustedNodeKind::directory) {
            return false;
        }
        const auto depth = depthBelowRoot(parent->first, applied, rootLogicalID);
        return depth && *depth + 1 <= kMaximumDepth;
    };
    switch (mutation.kind) {
        case TrustedMutationKind::modifyFile:
            return stays && applied.size() == base.size() && after->second.kind == TrustedNodeKind::file &&
                   after->second.parentLogicalID == before->second.parentLogicalID &&
                   after->second.name == before->second.name && after->second.metadata.inSupportedRange();
        case TrustedMutationKind::createDirectory:
        case TrustedMutationKind::createFile:
            return before == base.end() && after != applied.end() && after->second.logicalID == after->first &&
                   applied.size() == base.size() + 1 && placed();
        case TrustedMutationKind::delete_:
            return before != base.end() && after == applied.end() && applied.size() < base.size();
        case TrustedMutationKind::rename: {
            if (!stays || after->second.kind != TrustedNodeKind::file) {
                return false;
            }
            const std::size_t removed = mutation.replacedLogicalID ? 1 : 0;
            if (removed == 1 && applied.contains(*mutation.replacedLogicalID)) {
                return false;
            }
            return applied.size() + removed == base.size() && placed();
        }
    }
    return false;
}

void TrustedProtectedViewStore::GenerationRecords::validateTreeAfter(const NodeMap& base,
                                                                     const TrustedPersistedMutation& mutation,
                                                                     const NodeMap& applied) const {
    if (!treeRulesKeptBy(base, mutation, applied)) {
        validateTree(applied);
    }
}

void TrustedProtectedViewStore::GenerationRecords::validateTree(const GenerationNodes& nodes,
                                                                bool checkingItemVersions) const {
    validateTreeShape(
        nodes.size(), [&nodes](std::size_t position) -> const Node& { return nodes[position]; },
        store_.authoritativeRootLogicalID_, store_.limits_.maximumGenerationEntries);
    if (!checkingItemVersions) {
        return;
    }
    const auto versions = TrustedNodeMapApplication::authorityItemVersions(nodes, store_.authoritativeRootLogicalID_);
    for (std::size_t position = 0; position < nodes.size(); ++position) {
        if (versions[position] != nodes[position].itemVersion) {
            throw TrustedViewStoreError::corruptStore("non-canonical authority item version");
        }
    }
}

}  // namespace orvel::trusted_core
