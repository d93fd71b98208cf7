// The steps of ContentTestWorker's tree: the checks of an item, a name and
// a move, unused identifiers, the next change, and an item's listing.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorkerJsonText.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace orvel::sync_model::testing {

namespace {

// These steps read tree_ and take no lock, so the caller must already hold one that keeps the tree
// still. Checks report a problem by throwing Refusal and change nothing, which lets a caller run
// them all before it commits. Several steps return references or pointers into the tree, and these
// are good only while the caller keeps its lock.
constexpr std::string_view workingSet = ContentItem::workingSetContainerIdentifier;

}  // namespace

const ContentTestWorker::Node& ContentTestWorker::existing(const std::string& id) const {
    auto found = tree_.nodes.find(id);
    if (found == tree_.nodes.end()) throw Refusal("unknown_item: " + id);
    return found->second;
}

const ContentTestWorker::Node& ContentTestWorker::folder(const std::string& id) const {
    const Node& node = existing(id);
    if (!node.isDirectory) throw Refusal("conflict: " + id + " is not a folder");
    return node;
}

// Refuses a name that cannot be a single path component, then one that is taken in the parent. The
// item named by except may hold the name already, so moving an item to its own place and name
// passes. A parent without an entry in children has no names to clash with.
void ContentTestWorker::checkName(const std::string& parent, const std::string& name, const std::string* except) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || !platform::unicode::isValidUtf8(name)) {
        throw Refusal("invalid_name: \"" + name + "\"");
    }
    const auto folder = tree_.children.find(parent);
    if (folder == tree_.children.end()) return;
    const auto taken = folder->second.find(name);
    if (taken != folder->second.end() && (except == nullptr || *except != taken->second)) {
        throw Refusal("conflict: " + name + " already exists in " + parent);
    }
}

// The test goes by lastChange instead of the live nodes, so an identifier whose entry outlives its
// node is not given out again.
bool ContentTestWorker::everUsed(const std::string& id) const { return id == root || tree_.lastChange.contains(id); }

std::string ContentTestWorker::unusedIdentifier(std::string_view kind, Change& change) const {
    std::string id;
    do {
        // The count advances in the change and not in the tree, so two calls on one change give
        // different identifiers. If the count is 4 and the fifth identifier is in use, the sixth
        // is tried next.
        id = identifierOf(kind, ++change.mintedIds);
    } while (everUsed(id));
    return id;
}

ContentTestWorker::Change ContentTestWorker::nextChange() const {
    Change change;
    // Two changes prepared from the same tree would carry the same revision, so the caller keeps
    // its turn from here to the commit.
    change.revision = tree_.revision + 1;
    change.mintedIds = tree_.mintedIds;
    change.epoch = tree_.epoch;
    return change;
}

ContentTestWorker::Effect ContentTestWorker::putOf(const Node& node) const {
    Effect put;
    put.id = node.id;
    put.parent = node.parent;
    put.name = node.name;
    put.isDirectory = node.isDirectory;
    put.version = node.version;
    put.content = node.content;
    return put;
}

void ContentTestWorker::checkMove(const Node& node, const std::string& parent, const std::string& name) const {
    // Called for its refusals alone; it also makes sure that the walk below starts at a node that
    // exists.
    folder(parent);
    // Climbs from the new parent to the root. With a/b/c, moving a into c visits c, b and then a,
    // and is refused; moving a into a is refused at the first step.
    for (std::string at = parent; at != root; at = tree_.nodes.at(at).parent) {
        if (at == node.id) throw Refusal("conflict: " + node.id + " cannot move into itself");
    }
    checkName(parent, name, &node.id);
}

std::vector<std::string> ContentTestWorker::subtree(const std::string& id) const {
    std::vector<std::string> ids{id};
    // The list grows while it is walked, so it is read by index: push_back may move the elements
    // and would invalidate an iterator. Every parent comes before its children.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto folder = tree_.children.find(ids[i]);
        if (folder == tree_.children.end()) continue;
        for (const auto& [name, child] : folder->second) ids.push_back(child);
    }
    return ids;
}

ContentItem ContentTestWorker::itemOf(const Node& node) const {
    ContentItem item;
    item.identifier = node.id;
    item.parent = node.parent;
    item.filename = node.name;
    item.isDirectory = node.isDirectory;
    item.version = node.version;
    if (!node.isDirectory) {
        item.contentId = node.content.contentId;
        item.size = node.content.size;
    }
    return item;
}

// The working set yields every node but the root, at all depths; any other container yields its
// direct children. An unknown container or a file gives an empty list, not a refusal.
std::vector<const ContentTestWorker::Node*> ContentTestWorker::listing(const std::string& container) const {
    std::vector<const Node*> entries;
    if (container == workingSet) {
        for (const auto& [id, node] : tree_.nodes) {
            if (id != root) entries.push_back(&node);
        }
        return entries;
    }
    const auto folder = tree_.children.find(container);
    if (folder == tree_.children.end()) return entries;
    for (const auto& [name, id] : folder->second) entries.push_back(&tree_.nodes.at(id));
    return entries;
}

std::string ContentTestWorker::anchorLocked() const {
    return "epoch" + std::to_string(tree_.epoch) + ":" + std::to_string(tree_.revision);
}

}  // namespace orvel::sync_model::testing
