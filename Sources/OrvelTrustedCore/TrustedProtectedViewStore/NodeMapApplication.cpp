/*
 * Applies a persisted mutation to an in-memory node map and recomputes the item versions, which
 * chain from parent to child. The public `apply` checks that the index belongs to the map, tests
 * the preconditions if asked, and hands over to one function per kind; modify and rename meet in
 * `storeReversioned`. Those functions finish their checks before they write, so a refusal leaves
 * map and index as they were. The index answers questions about children, names and inodes and has
 * to follow each change of the map. A second route versions a complete list of nodes from the root
 * down.
 */
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace orvel::trusted_core {

namespace {

using NodeMap = TrustedNodeMapApplication::NodeMap;
using Index = TrustedNodeMapApplication::Index;
using Node = TrustedStoredGenerationNode;

// Upper bound for inodes and for both times. Up to this value a double holds each integer exactly.
constexpr std::int64_t kLargestExactInteger = 9007199254740991;  // 2^53 - 1
// Octal, so 511 in decimal: the nine read, write and execute bits. Anything above, such as 01000
// for the sticky bit, is refused.
constexpr std::uint32_t kLargestMode = 0777;

// A node off the tree: without a parent, below a missing node or a file,
// nameless, or in a loop of parents.
constexpr const char* kInvalidAncestry = "invalid authority ancestry";

// The root's path is empty, so a node directly below it has its bare name as path: "a", and then
// "a/b" one level down.
std::string childPath(const std::string& parentPath, const std::string& name) {
    return parentPath.empty() ? name : parentPath + "/" + name;
}

// The parent's version and the path both enter the result, so a change to a directory changes the
// versions of its whole subtree. The version already stored in `node` is not read, and a stale one
// does no harm.
std::string versionUnder(const Node& node, const std::string& parentLogicalID, const std::string& parentItemVersion,
                         const std::string& path) {
    return TrustedAuthorityIdentity::itemVersion(node.logicalID, parentLogicalID, parentItemVersion, path, node.name,
                                                 node.kind, node.contentDigest, node.metadata);
}

// The ID stored in the node must match as well as the map key it was found under.
bool isWellFormedRoot(const Node& node, std::string_view rootLogicalID) {
    return node.logicalID == rootLogicalID && node.kind == TrustedNodeKind::directory && !node.parentLogicalID &&
           node.name.empty();
}

// Needed beside `pathByParents`, which stops as soon as it meets the root's ID and does not look
// the root up. Without this check a missing or malformed root would go unnoticed.
void requireRoot(const NodeMap& nodes, std::string_view rootLogicalID) {
    const auto root = nodes.find(std::string(rootLogicalID));
    if (root == nodes.end() || !isWellFormedRoot(root->second, rootLogicalID)) {
        throw TrustedViewStoreError::invalidInput("invalid authority root");
    }
}

// The path of `logicalID` by walking up through the parents: at most one
// step per node, so a loop ends too. Every break is invalidInput(`reason`).
std::string pathByParents(const std::string& logicalID, const NodeMap& nodes, std::string_view rootLogicalID,
                          const char* reason) {
    // Pointers to names inside the map, to spare copies; the map does not change during the walk.
    std::vector<const std::string*> names;
    const std::string* current = &logicalID;
    // For the root itself the loop does not run and the path is empty. In a map of 3 nodes a
    // parent loop is refused once `steps` reaches 4, more than any sound path needs.
    for (std::size_t steps = 0; *current != rootLogicalID; ++steps) {
        const auto found = nodes.find(*current);
        if (steps > nodes.size() || found == nodes.end() || !found->second.parentLogicalID) {
            throw TrustedViewStoreError::invalidInput(reason);
        }
        names.push_back(&found->second.name);
        current = &*found->second.parentLogicalID;
    }
    std::string path;
    // The names were gathered from the bottom up, so they are joined in reverse: c, b, a becomes
    // "a/b/c".
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path = childPath(path, **name);
    }
    return path;
}

// Only the root goes without a name; re-versioning the whole tree would
// refuse any other nameless node.
void requireName(const Node& node) {
    if (node.name.empty()) {
        throw TrustedViewStoreError::invalidInput(kInvalidAncestry);
    }
}

// A plain scan that allocates nothing, which lets `descendantIDs` answer for a childless node
// without building an index. A node without a parent matches no ID.
bool hasChildren(const std::string& logicalID, const NodeMap& nodes) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const auto& entry) { return entry.second.parentLogicalID == logicalID; });
}

// Children by parent, each list in ascending logical ID order. Views into
// the map's keys, valid while the map is unchanged.
using ChildIndex = std::unordered_map<std::string_view, std::vector<const std::string*>>;

ChildIndex childrenByParent(const NodeMap& nodes) {
    ChildIndex children;
    for (const auto& [logicalID, node] : nodes) {
        if (node.parentLogicalID) {
            // The key is a view of the node's own parent field and the entry points at a map key,
            // so both depend on the map staying as it is. The map is walked in ascending order,
            // which gives the lists theirs.
            children[*node.parentLogicalID].push_back(&logicalID);
        }
    }
    return children;
}

// A node whose item version is recomputed, before the map takes it.
struct Reversioned {
    std::string logicalID;
    std::string itemVersion;
};

// The new item versions of every node below `top`, given `top`'s new version
// and path; `top` itself is not listed.
std::vector<Reversioned> reversionedBelow(const std::string& top, const std::string& topVersion,
                                          const std::string& topPath, const NodeMap& nodes, const Index& index) {
    std::vector<Reversioned> changed;
    struct Pending {
        const std::string* logicalID;
        std::string version;
        std::string path;
    };
    // Breadth first, because a child's version needs the finished version and path of its parent.
    // The versions come from this queue and not from the map, which still holds the old ones.
    std::deque<Pending> queue{{&top, topVersion, topPath}};
    // Only nodes whose parents lead up to `top` are reached, so no node
    // comes twice.
    while (!queue.empty()) {
        // Moved out before the pop, which destroys the front element.
        const Pending parent = std::move(queue.front());
        queue.pop_front();
        // During a rename the index still shows the old place of `top`. That does not matter here,
        // as children hang on its ID and not on its path.
        for (const std::string_view childID : index.childrenOf(*parent.logicalID)) {
            // Listed by the index of this same map, so the lookup finds the node.
            const auto child = nodes.find(std::string(childID));
            std::string path = childPath(parent.path, child->second.name);
            std::string version = versionUnder(child->second, *parent.logicalID, parent.version, path);
            // The version is copied here and moved in the next statement; in the opposite order a
            // moved-from string would be recorded.
            changed.push_back({child->first, version});
            queue.push_back({&child->first, std::move(version), std::move(path)});
        }
    }
    return changed;
}

// Every node below `logicalID` as `descendantIDs` lists them, from the index.
std::vector<std::string> descendantsIn(const std::string& logicalID, const Index& index) {
    // Children are listed when their parent is taken from the stack, so the last child's subtree
    // comes first. With b and c below a, and x below b and y below c, the result is b, c, y, x.
    std::vector<std::string> result;
    std::vector<std::string_view> stack{logicalID};
    // A parent loop through `logicalID` or below must not list a node twice.
    std::unordered_set<std::string_view> seen{logicalID};
    while (!stack.empty()) {
        // Copied because `childrenOf` takes a string and not a view.
        const std::string current(stack.back());
        stack.pop_back();
        for (const std::string_view child : index.childrenOf(current)) {
            if (seen.insert(child).second) {
                result.emplace_back(child);
                stack.push_back(child);
            }
        }
    }
    return result;
}

// A record without a version passes. Create, modify and rename have refused such a record before
// they get here, so this leniency matters for delete, which passes no recomputed version and thus
// refuses a record that carries one.
void requireRecordedVersion(const TrustedPersistedMutation& mutation, const std::optional<std::string>& recomputed) {
    if (mutation.resultingItemVersion && mutation.resultingItemVersion != recomputed) {
        throw TrustedViewStoreError::corruptStore("mutation authority item version");
    }
}

// Inode, mode and creation time kept, modification time not moved back.
bool isMetadataSuccessor(const TrustedNodeMetadata& next, const TrustedNodeMetadata& current) {
    // An equal modification time is accepted: 100 after 100 is a successor, 99 is not.
    return next.inode == current.inode && next.mode == current.mode &&
           next.createdMilliseconds == current.createdMilliseconds &&
           next.modifiedMilliseconds >= current.modifiedMilliseconds;
}

void verifyObject(const TrustedContentReference& reference, bool verifyObjects,
                  const TrustedNodeMapApplication::Context& context) {
    if (!verifyObjects) {
        return;
    }
    // A missing verifier is a mistake of the calling code and not a state of the store, hence the
    // different exception type.
    if (!context.verifyComplete) {
        throw std::logic_error("node map application without an object verifier");
    }
    // Called before the map is written, so an exception from the verifier leaves the tree
    // unchanged.
    context.verifyComplete(reference);
}

void applyCreate(const TrustedPersistedMutation& mutation, NodeMap& nodes, Index& index, bool verifyObjects,
                 const TrustedNodeMapApplication::Context& context) {
    // One conflict reason serves a taken ID, name or inode, an unsuitable parent and a record
    // without parent, name, version or metadata. Contradictions about content further down are
    // reported as a corrupt store instead.
    const auto refuse = [] { return TrustedViewStoreError::conflict("create target exists"); };
    if (nodes.contains(mutation.logicalID) || !mutation.parentLogicalID || !mutation.name) {
        throw refuse();
    }
    const auto parent = nodes.find(*mutation.parentLogicalID);
    if (parent == nodes.end() || parent->second.kind != TrustedNodeKind::directory ||
        !mutation.resultingItemVersion || !mutation.metadata) {
        throw refuse();
    }
    // The inode must be unused in the whole map, the name just within the parent.
    if (index.placeOrInodeTaken(*mutation.parentLogicalID, *mutation.name, mutation.metadata->inode)) {
        throw refuse();
    }
    const bool isDirectory = mutation.kind == TrustedMutationKind::createDirectory;
    TrustedNodeMapApplication::validateNodeMetadata(
        *mutation.metadata, isDirectory ? TrustedNodeKind::directory : TrustedNodeKind::file);

    Node created;
    created.logicalID = mutation.logicalID;
    created.parentLogicalID = mutation.parentLogicalID;
    created.name = *mutation.name;
    created.metadata = *mutation.metadata;
    if (isDirectory) {
        // A directory that carries a digest or a reference contradicts its own kind.
        if (mutation.contentDigest || mutation.contentReference) {
            throw TrustedViewStoreError::corruptStore("directory mutation content");
        }
        created.kind = TrustedNodeKind::directory;
        created.size = mutation.size.value_or(0);
    } else {
        const auto& reference = mutation.contentReference;
        // The digest and length in the reference must repeat those of the record: a size of 10
        // with a logical length of 12 is refused. Presence is tested first, which makes the
        // dereferences valid.
        if (!mutation.contentDigest || !reference || !mutation.size ||
            reference->contentDigest != *mutation.contentDigest || reference->logicalLength != *mutation.size) {
            throw TrustedViewStoreError::corruptStore("file mutation object");
        }
        // Comes after the comparisons above, so an object is not verified for a record that
        // already contradicts itself.
        verifyObject(*reference, verifyObjects, context);
        created.kind = TrustedNodeKind::file;
        created.size = *mutation.size;
        created.contentDigest = mutation.contentDigest;
        created.contentReference = reference;
    }

    requireRoot(nodes, context.authoritativeRootLogicalID);
    requireName(created);
    const std::string parentPath =
        pathByParents(parent->first, nodes, context.authoritativeRootLogicalID, kInvalidAncestry);
    // Computed from the parent's version as it stands in the map now, and then compared with the
    // version the conversion recorded. A difference is refused before anything is inserted.
    created.itemVersion = versionUnder(created, parent->first, parent->second.itemVersion,
                                       childPath(parentPath, created.name));
    requireRecordedVersion(mutation, created.itemVersion);
    // The key is copied before the node is moved, since a pair builds its first member first. The
    // index then gets the key and node held by the map, so that a view of them lasts as long as
    // the entry.
    const auto inserted = nodes.emplace(created.logicalID, std::move(created)).first;
    index.add(inserted->first, inserted->second);
}

// Re-versions `changed` (the new form of the node at `target`) and its
// subtree, then stores them; nothing is stored when the version differs from
// the record's or the new metadata is out of range.
void storeReversioned(const TrustedPersistedMutation& mutation, NodeMap& nodes, Index& index, NodeMap::iterator target,
                      Node changed, const TrustedNodeMapApplication::Context& context,
                      const std::optional<std::string>& removedLogicalID) {
    requireRoot(nodes, context.authoritativeRootLogicalID);
    requireName(changed);
    // Callers must pass a node that has a parent: `applyModify` checks it on the target, and
    // `applyRename` sets it from a field it has tested.
    const auto parent = nodes.find(*changed.parentLogicalID);
    if (parent == nodes.end()) {
        throw TrustedViewStoreError::invalidInput(kInvalidAncestry);
    }
    const std::string path = childPath(
        pathByParents(parent->first, nodes, context.authoritativeRootLogicalID, kInvalidAncestry), changed.name);
    // The subtree versions below chain from this value, so it has to be final before
    // `reversionedBelow` runs.
    changed.itemVersion = versionUnder(changed, parent->first, parent->second.itemVersion, path);
    requireRecordedVersion(mutation, changed.itemVersion);
    // A successor keeps every field but the modification time, which must
    // still be a time a node can carry. Checked after every other refusal,
    // so a record refused for another reason keeps that reason.
    TrustedNodeMapApplication::validateNodeMetadata(changed.metadata, changed.kind);
    // Files have no children in a sound tree: only a directory's subtree
    // takes new versions from it.
    const std::vector<Reversioned> below = changed.kind == TrustedNodeKind::directory
                                               ? reversionedBelow(target->first, changed.itemVersion, path, nodes, index)
                                               : std::vector<Reversioned>{};

    // The index finds its entries by parent, name and inode, so the old form must be removed
    // before the node is overwritten and the new form added afterwards. Nothing in this function
    // refuses the mutation from here on.
    index.remove(target->first, target->second);
    target->second = std::move(changed);
    index.add(target->first, target->second);
    // The index holds no item versions, so for the subtree just the map needs the update.
    for (const Reversioned& node : below) {
        nodes.at(node.logicalID).itemVersion = node.itemVersion;
    }
    // Until now the moved and the replaced node share a parent and a name, which the index allows
    // because it keeps a list per name. The entry leaves the index before the map, as `remove`
    // reads the node that `erase` destroys.
    if (removedLogicalID) {
        if (const auto removed = nodes.find(*removedLogicalID); removed != nodes.end()) {
            index.remove(removed->first, removed->second);
            nodes.erase(removed);
        }
    }
}

void applyModify(const TrustedPersistedMutation& mutation, NodeMap& nodes, Index& index, bool verifyObjects,
                 const TrustedNodeMapApplication::Context& context) {
    const auto target = nodes.find(mutation.logicalID);
    // A target that is gone, is no longer a file or has newer metadata is a conflict; a record
    // with missing fields is reported the same way.
    if (target == nodes.end() || target->second.kind != TrustedNodeKind::file || !mutation.contentDigest ||
        !mutation.contentReference || !mutation.size || !mutation.resultingItemVersion || !mutation.metadata ||
        !isMetadataSuccessor(*mutation.metadata, target->second.metadata)) {
        throw TrustedViewStoreError::conflict("modify target changed");
    }
    const TrustedContentReference& reference = *mutation.contentReference;
    if (reference.contentDigest != *mutation.contentDigest || reference.logicalLength != *mutation.size) {
        throw TrustedViewStoreError::corruptStore("modify content binding");
    }
    verifyObject(reference, verifyObjects, context);
    // `storeReversioned` dereferences the parent ID without testing it.
    if (!target->second.parentLogicalID) {
        throw TrustedViewStoreError::invalidInput(kInvalidAncestry);
    }

    // The change is made on a copy, so that a refusal in `storeReversioned` leaves the node in the
    // map untouched.
    Node changed = target->second;
    changed.kind = TrustedNodeKind::file;
    changed.size = reference.logicalLength;
    changed.contentDigest = mutation.contentDigest;
    changed.contentReference = reference;
    changed.metadata = *mutation.metadata;
    // No node is replaced when content changes, so none is to be removed.
    storeReversioned(mutation, nodes, index, target, std::move(changed), context, std::nullopt);
}

void applyRename(const TrustedPersistedMutation& mutation, NodeMap& nodes, Index& index,
                 const TrustedNodeMapApplication::Context& context) {
    const auto refuse = [] { return TrustedViewStoreError::conflict("rename target changed"); };
    const auto target = nodes.find(mutation.logicalID);
    if (target == nodes.end() || mutation.logicalID == context.authoritativeRootLogicalID ||
        !mutation.parentLogicalID || !mutation.name) {
        throw refuse();
    }
    const auto newParent = nodes.find(*mutation.parentLogicalID);
    if (newParent == nodes.end() || newParent->second.kind != TrustedNodeKind::directory ||
        !mutation.resultingItemVersion || !mutation.metadata ||
        !isMetadataSuccessor(*mutation.metadata, target->second.metadata)) {
        throw refuse();
    }
    // The node itself and the one it replaces do not count as holders of the name. Without a
    // replacement the node's own ID fills both places, so a rename to the current name and parent
    // is no collision.
    if (index.nameTaken(*mutation.parentLogicalID, *mutation.name, mutation.logicalID,
                        mutation.replacedLogicalID ? std::string_view(*mutation.replacedLogicalID)
                                                   : std::string_view(mutation.logicalID))) {
        throw refuse();
    }
    // A directory can be replaced only while it is empty; otherwise its children would be left
    // below a node that is gone.
    const bool replacedHasChildren =
        mutation.replacedLogicalID && !index.childrenOf(*mutation.replacedLogicalID).empty();
    if (mutation.replacedLogicalID) {
        const auto replaced = nodes.find(*mutation.replacedLogicalID);
        // Tested here even when `apply` was told not to check preconditions: the node that would
        // be removed must be pinned at the version it has now.
        const bool pinned =
            replaced != nodes.end() &&
            std::any_of(mutation.preconditions.begin(), mutation.preconditions.end(),
                        [&](const TrustedItemPrecondition& precondition) {
                            return precondition.logicalID == replaced->first &&
                                   precondition.expectedVersion == replaced->second.itemVersion;
                        });
        // `pinned` is false when the replaced node is missing, and being tested first it keeps the
        // later operands from dereferencing the end iterator.
        if (!pinned || replaced->first == mutation.logicalID ||
            replaced->second.parentLogicalID != mutation.parentLogicalID || replaced->second.name != *mutation.name ||
            replaced->second.kind != target->second.kind || replacedHasChildren) {
            throw TrustedViewStoreError::conflict("rename replacement changed");
        }
    }

    // Files have no children, so just a directory can end up below itself.
    if (target->second.kind == TrustedNodeKind::directory) {
        // Up from the new parent; reaching the target would detach its
        // subtree from the root. One step per node at most, so a damaged map
        // whose parents loop elsewhere ends as well.
        const std::string* current = &newParent->first;
        // The walk starts at the new parent, so a directory moved into itself is caught in the
        // first round. Moving a into a/b/c visits c, then b, then a, and is refused.
        for (std::size_t steps = 0;; ++steps) {
            if (*current == mutation.logicalID) {
                throw TrustedViewStoreError::conflict("rename cycle");
            }
            const auto found = nodes.find(*current);
            // The top of the walk, or a gap in it. Whether that top is the real root is left to
            // `pathByParents` in `storeReversioned`.
            if (found == nodes.end() || !found->second.parentLogicalID) {
                break;
            }
            if (steps > nodes.size()) {
                throw TrustedViewStoreError::invalidInput(kInvalidAncestry);
            }
            current = &*found->second.parentLogicalID;
        }
    }

    Node changed = target->second;
    changed.parentLogicalID = mutation.parentLogicalID;
    changed.name = *mutation.name;
    changed.metadata = *mutation.metadata;
    // The replaced node is removed there, after the new versions have been checked, so a refused
    // rename does not lose it.
    storeReversioned(mutation, nodes, index, target, std::move(changed), context, mutation.replacedLogicalID);
}

void applyDelete(const TrustedPersistedMutation& mutation, NodeMap& nodes, Index& index,
                 const TrustedNodeMapApplication::Context& context) {
    const auto target = nodes.find(mutation.logicalID);
    if (target == nodes.end() || mutation.logicalID == context.authoritativeRootLogicalID) {
        throw TrustedViewStoreError::conflict("delete target changed");
    }
    const bool isDirectory = target->second.kind == TrustedNodeKind::directory;
    // Collected as owned strings before anything is erased, since views would refer to the keys of
    // nodes removed below.
    const std::vector<std::string> descendants =
        isDirectory ? descendantsIn(mutation.logicalID, index) : std::vector<std::string>{};
    if (isDirectory) {
        std::set<std::string_view> named;
        for (const auto& precondition : mutation.preconditions) {
            named.insert(precondition.logicalID);
        }
        // Further names are tolerated here, whereas `persistedMutation` asks for exactly the
        // subtree. A descendant that is not named, such as a file added after the request was
        // converted, stops the delete. This holds with or without precondition checking, but
        // versions are not compared here.
        for (const std::string& descendant : descendants) {
            if (!named.contains(descendant)) {
                throw TrustedViewStoreError::conflict("recursive delete receipt incomplete");
            }
        }
    }
    // The last refusals stand before the first removal, so a delete is carried out in full or not
    // begun.
    requireRoot(nodes, context.authoritativeRootLogicalID);
    // The deleted item has no version left to match.
    requireRecordedVersion(mutation, std::nullopt);
    for (const std::string& descendant : descendants) {
        const auto removed = nodes.find(descendant);
        // Listed from the index, so in the map.
        index.remove(removed->first, removed->second);
        nodes.erase(removed);
    }
    // Index first, because `remove` needs the parent, name and inode of the node that `erase`
    // destroys.
    index.remove(target->first, target->second);
    nodes.erase(target);
}

}  // namespace

// The verifier holds a reference to the content authority, which must therefore outlive the
// context and its copies.
TrustedNodeMapApplication::Context TrustedNodeMapApplication::Context::over(
    std::string authoritativeRootLogicalID, const TrustedChunkedContentAuthority& contentAuthority) {
    return {std::move(authoritativeRootLogicalID),
            [&contentAuthority](const TrustedContentReference& reference) {
                contentAuthority.verifyComplete(reference);
            }};
}

// Here the session is held by reference too, and one session serves the verifications made through
// this context; it must live as long as the context does.
TrustedNodeMapApplication::Context TrustedNodeMapApplication::Context::over(
    std::string authoritativeRootLogicalID, const TrustedChunkedContentAuthority& contentAuthority,
    TrustedChunkedContentAuthority::VerificationSession& session) {
    return {std::move(authoritativeRootLogicalID),
            [&contentAuthority, &session](const TrustedContentReference& reference) {
                contentAuthority.verifyComplete(reference, session);
            }};
}

// Keeps the address of the map and reads nothing yet: the tables are built by the first question
// that needs them. The map must stay where it is while the index is used.
TrustedNodeMapApplication::Index::Index(const NodeMap& nodes) : nodes_(&nodes) {}

// An index for a single mutation. Name and inode questions are answered by scanning, and the child
// lists, once built, are not updated by `add` or `remove`; after a change of the map such an index
// may give outdated children and should be dropped.
TrustedNodeMapApplication::Index TrustedNodeMapApplication::Index::forOneApplication(const NodeMap& nodes) {
    Index index(nodes);
    index.keeps_ = false;
    return index;
}

// Parent "ab" with name "c" gives "2:abc", while parent "a" with name "bc" gives "1:abc".
std::string TrustedNodeMapApplication::Index::nameKey(const std::string& parentLogicalID, const std::string& name) {
    // Length-prefixed, so that no parent and name pair reads as another.
    return std::to_string(parentLogicalID.size()) + ":" + parentLogicalID + name;
}

// Called from a const question, yet it fills the stored tables, so threads that share an index
// need outside ordering even for lookups.
void TrustedNodeMapApplication::Index::buildChildren() const {
    children_.clear();
    for (const auto& [logicalID, node] : *nodes_) {
        if (node.parentLogicalID) {
            children_[*node.parentLogicalID].insert(logicalID);
        }
    }
    childrenBuilt_ = true;
}

// Names and inodes are filled in one pass and share one flag. The root has no parent, so it
// appears among the inodes but not among the names.
void TrustedNodeMapApplication::Index::buildNames() const {
    named_.clear();
    inodeUses_.clear();
    named_.reserve(nodes_->size());
    inodeUses_.reserve(nodes_->size());
    for (const auto& [logicalID, node] : *nodes_) {
        // Counted and not merely noted: if two nodes carry inode 7 and one is removed, the count
        // falls to 1 and the inode remains in use.
        ++inodeUses_[node.metadata.inode];
        if (node.parentLogicalID) {
            named_[nameKey(*node.parentLogicalID, node.name)].push_back(logicalID);
        }
    }
    namesBuilt_ = true;
}

// The result is a fresh list, but its entries are views, so a caller that goes on to change the
// map must copy the IDs first. An unknown or childless parent gives an empty list. Both kinds of
// index use `childrenBuilt_`, each for its own table, which works because `keeps_` is fixed before
// the first question.
std::vector<std::string_view> TrustedNodeMapApplication::Index::childrenOf(const std::string& parentLogicalID) const {
    if (!keeps_) {
        if (!childrenBuilt_) {
            // The map's order is ascending, so each list is too.
            for (const auto& [logicalID, node] : *nodes_) {
                if (node.parentLogicalID) {
                    oneCallChildren_[*node.parentLogicalID].push_back(logicalID);
                }
            }
            childrenBuilt_ = true;
        }
        const auto found = oneCallChildren_.find(parentLogicalID);
        return found == oneCallChildren_.end() ? std::vector<std::string_view>{} : found->second;
    }
    if (!childrenBuilt_) {
        buildChildren();
    }
    const auto found = children_.find(parentLogicalID);
    if (found == children_.end()) {
        return {};
    }
    return {found->second.begin(), found->second.end()};
}

bool TrustedNodeMapApplication::Index::nameTaken(const std::string& parentLogicalID, const std::string& name,
                                                 std::string_view except, std::string_view alsoExcept) const {
    // The two excepted IDs may be the same, as in a rename without replacement.
    const auto other = [&](std::string_view logicalID) { return logicalID != except && logicalID != alsoExcept; };
    if (!keeps_) {
        // Reads the map as it is, so this answer is current even in an index that keeps no tables.
        return std::any_of(nodes_->begin(), nodes_->end(), [&](const auto& entry) {
            return entry.second.parentLogicalID == parentLogicalID && entry.second.name == name && other(entry.first);
        });
    }
    if (!namesBuilt_) {
        buildNames();
    }
    const auto named = named_.find(nameKey(parentLogicalID, name));
    // The list may hold the excepted nodes as well, so finding the name is not enough: some other
    // holder must be in it.
    return named != named_.end() && std::any_of(named->second.begin(), named->second.end(), other);
}

bool TrustedNodeMapApplication::Index::inodeInUse(std::uint64_t inode) const {
    if (!keeps_) {
        return std::any_of(nodes_->begin(), nodes_->end(),
                           [&](const auto& entry) { return entry.second.metadata.inode == inode; });
    }
    if (!namesBuilt_) {
        buildNames();
    }
    // Presence alone decides, which is why `remove` drops an inode whose count has reached zero.
    return inodeUses_.contains(inode);
}

bool TrustedNodeMapApplication::Index::placeOrInodeTaken(const std::string& parentLogicalID, const std::string& name,
                                                         std::uint64_t inode) const {
    // Without tables both questions are answered in one pass over the map instead of two.
    if (!keeps_) {
        return std::any_of(nodes_->begin(), nodes_->end(), [&](const auto& entry) {
            const Node& node = entry.second;
            return (node.parentLogicalID == parentLogicalID && node.name == name) || node.metadata.inode == inode;
        });
    }
    return nameTaken(parentLogicalID, name) || inodeInUse(inode);
}

// To be called once the map holds the node. A table that is not built yet is left alone: when it
// is built later it reads the map and finds the node there, whereas filling it here would leave it
// with this one entry.
void TrustedNodeMapApplication::Index::add(const std::string& logicalID, const TrustedStoredGenerationNode& node) {
    if (!keeps_) {
        return;
    }
    if (namesBuilt_) {
        ++inodeUses_[node.metadata.inode];
        if (node.parentLogicalID) {
            named_[nameKey(*node.parentLogicalID, node.name)].push_back(logicalID);
        }
    }
    if (childrenBuilt_ && node.parentLogicalID) {
        children_[*node.parentLogicalID].insert(logicalID);
    }
}

// To be called while the node still has the parent, name and inode it was added with, as these
// lead to its entries. After a change of the node the old entries would stay behind.
void TrustedNodeMapApplication::Index::remove(const std::string& logicalID,
                                              const TrustedStoredGenerationNode& node) {
    if (!keeps_) {
        return;
    }
    if (namesBuilt_) {
        // The count is lowered within the condition, and just when the inode was found. A count of
        // 2 becomes 1 and stays; a count of 1 becomes 0 and the entry goes.
        if (const auto uses = inodeUses_.find(node.metadata.inode); uses != inodeUses_.end() && --uses->second == 0) {
            inodeUses_.erase(uses);
        }
        if (node.parentLogicalID) {
            if (const auto named = named_.find(nameKey(*node.parentLogicalID, node.name)); named != named_.end()) {
                std::erase(named->second, std::string_view(logicalID));
                // Empty lists are dropped so that the table does not grow with each name that was
                // once in use.
                if (named->second.empty()) {
                    named_.erase(named);
                }
            }
        }
    }
    // A table that was not built needs no removal, since it will be read from the map after the
    // change.
    if (childrenBuilt_ && node.parentLogicalID) {
        if (const auto listed = children_.find(*node.parentLogicalID); listed != children_.end()) {
            listed->second.erase(logicalID);
            if (listed->second.empty()) {
                children_.erase(listed);
            }
        }
    }
}

void TrustedNodeMapApplication::apply(const TrustedPersistedMutation& mutation, NodeMap& nodes,
                                      bool checkingPreconditions, bool verifyObjects, const Context& context) {
    // Made anew for this call and discarded with it, so the missing upkeep of its child lists has
    // no effect. A caller with many mutations can pass a lasting index to the other overload.
    Index index = Index::forOneApplication(nodes);
    apply(mutation, nodes, index, checkingPreconditions, verifyObjects, context);
}

void TrustedNodeMapApplication::apply(const TrustedPersistedMutation& mutation, NodeMap& nodes, Index& index,
                                      bool checkingPreconditions, bool verifyObjects, const Context& context) {
    // An index of another map would give wrong answers about names and children; the mix-up is an
    // error of the calling code, hence no store error.
    if (!index.describes(nodes)) {
        throw std::logic_error("node map application with the index of another map");
    }
    // Tested against the map before any change, once for the whole mutation. When it is switched
    // off, the pin of a replaced node and the named descendants of a deleted directory are still
    // checked by their own functions.
    if (checkingPreconditions) {
        validatePreconditions(mutation.preconditions, nodes);
    }
    switch (mutation.kind) {
        case TrustedMutationKind::createDirectory:
        case TrustedMutationKind::createFile:
            applyCreate(mutation, nodes, index, verifyObjects, context);
            return;
        case TrustedMutationKind::modifyFile:
            applyModify(mutation, nodes, index, verifyObjects, context);
            return;
        case TrustedMutationKind::rename:
            applyRename(mutation, nodes, index, context);
            return;
        case TrustedMutationKind::delete_:
            applyDelete(mutation, nodes, index, context);
            return;
    }
    // Reached when the kind matches none of the cases; the map has not been changed.
    throw TrustedViewStoreError::invalidInput("mutation kind");
}

void TrustedNodeMapApplication::validatePreconditions(const std::vector<TrustedItemPrecondition>& preconditions,
                                                      const NodeMap& nodes) {
    std::set<std::string_view> seen;
    for (const TrustedItemPrecondition& precondition : preconditions) {
        // One ID listed twice is refused even if the entries agree, as two entries could also
        // contradict each other, one asking for a version and one for absence.
        if (!seen.insert(precondition.logicalID).second) {
            throw TrustedViewStoreError::invalidInput("duplicate precondition");
        }
        const auto found = nodes.find(precondition.logicalID);
        // With a version the node must exist at exactly that version, so a missing node fails as
        // well. Without one the node must not exist.
        if (precondition.expectedVersion) {
            if (found == nodes.end() || found->second.itemVersion != *precondition.expectedVersion) {
                throw TrustedViewStoreError::conflict("precondition failed for " + precondition.logicalID);
            }
        } else if (found != nodes.end()) {
            throw TrustedViewStoreError::conflict("absence precondition failed for " + precondition.logicalID);
        }
    }
}

void TrustedNodeMapApplication::validateNodeMetadata(const TrustedNodeMetadata& metadata, TrustedNodeKind) {
    // The modification time needs no lower bound of its own: it may not precede the creation time,
    // which is at least 0. Created 100 with modified 100 passes, modified 99 is refused. The kind
    // does not enter into it.
    const bool valid = metadata.inode >= 2 && metadata.inode <= static_cast<std::uint64_t>(kLargestExactInteger) &&
                       metadata.mode <= kLargestMode && metadata.createdMilliseconds >= 0 &&
                       metadata.createdMilliseconds <= kLargestExactInteger &&
                       metadata.modifiedMilliseconds <= kLargestExactInteger &&
                       metadata.modifiedMilliseconds >= metadata.createdMilliseconds;
    if (!valid) {
        throw TrustedViewStoreError::invalidInput("node metadata");
    }
}

// The node itself is not in the result, not even when a loop of parents leads back to it;
// `persistedMutation` adds it before comparing. An ID without children, or one the map does not
// hold, gives an empty list.
std::vector<std::string> TrustedNodeMapApplication::descendantIDs(const std::string& logicalID,
                                                                  const NodeMap& nodes) {
    std::vector<std::string> result;
    if (!hasChildren(logicalID, nodes)) {
        return result;
    }
    const ChildIndex children = childrenByParent(nodes);
    std::vector<std::string_view> stack{logicalID};
    // A parent loop through `logicalID` or below must not list a node twice.
    std::unordered_set<std::string_view> seen{logicalID};
    while (!stack.empty()) {
        const std::string_view current = stack.back();
        stack.pop_back();
        const auto listed = children.find(current);
        if (listed == children.end()) {
            continue;
        }
        // A child is marked when it is listed and not when it is visited, so it can get onto the
        // stack once at most.
        for (const std::string* child : listed->second) {
            if (seen.insert(*child).second) {
                result.push_back(*child);
                stack.push_back(*child);
            }
        }
    }
    return result;
}

// Returns a copy, for a caller that needs the reference beyond the life of the node.
TrustedContentReference TrustedNodeMapApplication::requiredContentReference(const TrustedStoredGenerationNode& node) {
    return requiredContentReferenceOf(node);
}

// The result refers into `node` and must not outlive it.
const TrustedContentReference& TrustedNodeMapApplication::requiredContentReferenceOf(
    const TrustedStoredGenerationNode& node) {
    // Directories are refused along with files whose parts disagree. Digest and reference are
    // tested for presence before they are dereferenced.
    if (node.kind != TrustedNodeKind::file || !node.contentDigest || !node.contentReference ||
        node.contentReference->contentDigest != *node.contentDigest ||
        node.contentReference->logicalLength != node.size) {
        throw TrustedViewStoreError::corruptStore("chunked content migration incomplete");
    }
    return *node.contentReference;
}

// The root's own path is empty. A node that does not lead up to the root is refused with a reason
// that differs from the one used while applying a mutation.
std::string TrustedNodeMapApplication::authorityPath(const std::string& logicalID, const NodeMap& nodes,
                                                     std::string_view authoritativeRootLogicalID) {
    std::string path = pathByParents(logicalID, nodes, authoritativeRootLogicalID, "invalid authority path");
    // The walk reached the root (or started there); it must be in the map.
    if (!nodes.contains(std::string(authoritativeRootLogicalID))) {
        throw TrustedViewStoreError::invalidInput("missing authority root");
    }
    return path;
}

// Every node's item version chains to its parent's, so the versions are
// computed from the root downwards. The walk goes depth first over the
// children of each directory and keeps only the path of the current branch,
// so memory stays linear in the number of nodes however long the paths are.
std::vector<TrustedStoredGenerationNode> TrustedNodeMapApplication::authorityVersionedNodes(
    const std::vector<Node>& nodes, std::string_view authoritativeRootLogicalID) {
    // Versions come back by position, so entry i belongs to node i. The versions the input nodes
    // carry are not read.
    std::vector<std::string> versions = authorityItemVersions(nodes, authoritativeRootLogicalID);
    std::vector<Node> result = nodes;
    for (std::size_t position = 0; position < result.size(); ++position) {
        result[position].itemVersion = std::move(versions[position]);
    }
    return result;
}

std::vector<std::string> TrustedNodeMapApplication::authorityItemVersions(
    const std::vector<Node>& nodes, std::string_view authoritativeRootLogicalID) {
    // The keys are views into `nodes`, which stays unchanged for the whole call.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(nodes.size());
    for (std::size_t position = 0; position < nodes.size(); ++position) {
        if (!index.emplace(nodes[position].logicalID, position).second) {
            throw TrustedViewStoreError::invalidInput("duplicate authority identity");
        }
    }
    const auto rootFound = index.find(authoritativeRootLogicalID);
    if (rootFound == index.end() || nodes[rootFound->second].parentLogicalID ||
        nodes[rootFound->second].kind != TrustedNodeKind::directory || !nodes[rootFound->second].name.empty()) {
        throw TrustedViewStoreError::invalidInput("invalid authority root");
    }
    const std::size_t root = rootFound->second;

    // Ancestry: every node reaches the root through directories, without a
    // cycle, and has a name. Each node is resolved once.
    enum class State : unsigned char { unresolved, inProgress, resolved };
    std::vector<State> state(nodes.size(), State::unresolved);
    // Prefilled with the root's position; the ancestry walk below sets the real parent of each
    // other node.
    std::vector<std::size_t> parentOf(nodes.size(), root);
    // Resolved in advance, which exempts the root from the parent and name rules and gives the
    // walks a place to end.
    state[root] = State::resolved;
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        std::size_t current = start;
        // Climbs until it meets a node already dealt with. For c below b below a, starting at c
        // marks c, b and a and stops at the root; a later start at b does nothing. The work thus
        // stays linear in the number of nodes.
        while (state[current] == State::unresolved) {
            const Node& node = nodes[current];
            state[current] = State::inProgress;
            chain.push_back(current);
            if (!node.parentLogicalID || node.name.empty()) {
                throw TrustedViewStoreError::invalidInput("invalid authority ancestry");
            }
            const auto parent = index.find(*node.parentLogicalID);
            if (parent == index.end() || nodes[parent->second].kind != TrustedNodeKind::directory) {
                throw TrustedViewStoreError::invalidInput("invalid authority ancestry");
            }
            parentOf[current] = parent->second;
            current = parent->second;
        }
        // The chain of an earlier start has been resolved by now, so a node still in progress
        // belongs to this climb: a below b below a ends here.
        if (state[current] == State::inProgress) {
            throw TrustedViewStoreError::invalidInput("invalid authority ancestry");
        }
        for (const std::size_t resolved : chain) {
            state[resolved] = State::resolved;
        }
        chain.clear();
    }

    // Children in input order, then the walk from the root.
    std::vector<std::vector<std::size_t>> children(nodes.size());
    // Sibling order does not affect the versions, as each depends on the node, its parent and its
    // path.
    for (std::size_t position = 0; position < nodes.size(); ++position) {
        if (position != root) {
            children[parentOf[position]].push_back(position);
        }
    }
    // The ancestry check has shown that each node leads up to the root, so the walk down from
    // there fills each entry.
    std::vector<std::string> versions(nodes.size());
    struct Frame {
        std::size_t node;
        std::size_t nextChild;
        std::size_t pathLength;  // of `path` while this node's children are visited
    };
    std::string path;
    // Needs `path` set to this node's path and the parent's version already computed. The root
    // passes null for both parent values and an empty path.
    const auto assign = [&](std::size_t position) {
        const Node& node = nodes[position];
        const bool isRoot = position == root;
        const std::string* parentLogicalID = isRoot || !node.parentLogicalID ? nullptr : &*node.parentLogicalID;
        versions[position] = TrustedAuthorityIdentity::itemVersionOf(
            node.logicalID, parentLogicalID, isRoot ? nullptr : &versions[parentOf[position]], path, node.name,
            node.kind, node.contentDigest ? &*node.contentDigest : nullptr, node.metadata);
    };
    assign(root);
    std::vector<Frame> stack{{root, 0, 0}};
    while (!stack.empty()) {
        // A reference into the stack, which the push at the end of the round may invalidate; it is
        // not used after that push.
        Frame& frame = stack.back();
        if (frame.nextChild == children[frame.node].size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t child = children[frame.node][frame.nextChild++];
        // Cuts the path back to this directory before the next name is added. Below "a" the length
        // is 1, so after "a/b/x" it returns to "a" and then becomes "a/c". At the root the length
        // is 0, and no slash is added.
        path.resize(frame.pathLength);
        if (!path.empty()) {
            path += '/';
        }
        path += nodes[child].name;
        assign(child);
        // A node without children gets no frame, as its version is already assigned.
        if (!children[child].empty()) {
            stack.push_back({child, 0, path.size()});
        }
    }
    return versions;
}

TrustedNodeMapApplication::NodeMap TrustedNodeMapApplication::authorityVersionedNodes(
    const NodeMap& nodes, std::string_view authoritativeRootLogicalID) {
    // The computation works by position, so the nodes are copied into a list first; the map passed
    // in stays unchanged.
    std::vector<Node> listed;
    listed.reserve(nodes.size());
    for (const auto& entry : nodes) {
        listed.push_back(entry.second);
    }
    NodeMap versioned;
    for (auto& node : authorityVersionedNodes(listed, authoritativeRootLogicalID)) {
        // Copied out first, because the node that holds the ID is moved in the next statement. The
        // result is keyed by the ID in each node and not by the key of the input map.
        std::string logicalID = node.logicalID;
        versioned.emplace(std::move(logicalID), std::move(node));
    }
    return versioned;
}

}  // namespace orvel::trusted_core
