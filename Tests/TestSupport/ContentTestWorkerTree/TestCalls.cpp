// The tree from the test's side: the calls that add, write, move and
// remove items, expire anchors, and read items, contents and listings.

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

// The calls that change the tree hold commit_ from their first look at it until the commit is
// made, so what a check found still stands when the change is applied. A check that refuses does
// so by throwing, and the wrapper below turns that into std::invalid_argument for the test. The
// reading calls take state_ shared instead and return copies, so a result stays usable after the
// lock is gone.
constexpr std::string_view workingSet = ContentItem::workingSetContainerIdentifier;

// Runs the body and passes its result on, void included. Any std::runtime_error is translated, not
// just a refusal, and only the message survives; std::logic_error types such as std::out_of_range
// pass through unchanged.
template <class Body>
auto unlessRefused(Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::runtime_error& refusal) {
        throw std::invalid_argument(refusal.what());
    }
}

}  // namespace

std::string ContentTestWorker::addFolder(const std::string& parent, const std::string& name) {
    std::lock_guard turn(commit_);
    return unlessRefused([&] {
        checkName(folder(parent).id, name, nullptr);
        return commitMade(folder(parent), name, true, std::nullopt, "folder", std::nullopt, false);
    });
}

std::string ContentTestWorker::addFile(const std::string& parent, const std::string& name, std::string bytes) {
    // The bytes are taken in before commit_ is locked, so a large file does not hold up other
    // changes. This also lies outside unlessRefused, so an error of the intake reaches the test
    // with its own type.
    TestWorkerContents::Intake intake = contents_->receive();
    intake.write(bytes);
    intake.finish();
    std::lock_guard turn(commit_);
    return unlessRefused([&] {
        // folder() refuses an unknown parent or a file before the name is looked at; checkName
        // itself does not notice either.
        checkName(folder(parent).id, name, nullptr);
        return commitMade(folder(parent), name, false, std::nullopt, "file", std::move(intake), false);
    });
}

void ContentTestWorker::writeFile(const std::string& id, std::string bytes) {
    TestWorkerContents::Intake intake = contents_->receive();
    intake.write(bytes);
    intake.finish();
    std::lock_guard turn(commit_);
    unlessRefused([&] {
        const Node& node = existing(id);
        if (node.isDirectory) throw Refusal(id + " is a folder");
        commitWritten(node, std::move(intake));
    });
}

void ContentTestWorker::moveItem(const std::string& id, const std::string& newParent, const std::string& newName) {
    std::lock_guard turn(commit_);
    unlessRefused([&] {
        const Node& node = existing(id);
        // This has to be refused here: the walk in checkMove stops at the root without comparing
        // it, so it would not catch the root being moved below itself.
        if (node.id == root) throw Refusal("the root cannot move");
        checkMove(node, newParent, newName);
        commitMoved(node, newParent, newName);
    });
}

void ContentTestWorker::removeItem(const std::string& id) {
    std::lock_guard turn(commit_);
    unlessRefused([&] {
        // existing() also refuses an unknown id, which subtree() would simply return as a list of
        // one.
        if (existing(id).id == root) throw Refusal("the root cannot be deleted");
        commitRemoved(subtree(id));
    });
}

void ContentTestWorker::expireAnchors() {
    std::lock_guard turn(commit_);
    Change change = nextChange();
    // nextChange() has already counted the revision up, and this puts it back because no item
    // changes. Only the epoch moves, so an anchor "epoch1:5" becomes "epoch2:5" and no longer
    // equals the one handed out before.
    change.revision = tree_.revision;
    ++change.epoch;
    commit(change);
}

std::optional<ContentItem> ContentTestWorker::item(const std::string& id) const {
    std::shared_lock lock(state_);
    auto found = tree_.nodes.find(id);
    if (found == tree_.nodes.end()) return std::nullopt;
    return itemOf(found->second);
}

std::optional<std::string> ContentTestWorker::contents(const std::string& id) const {
    StoredContent content;
    {
        std::shared_lock lock(state_);
        auto found = tree_.nodes.find(id);
        if (found == tree_.nodes.end() || found->second.isDirectory) return std::nullopt;
        // The content record is copied under the lock and its bytes are fetched after the lock is
        // released, so a long read does not block a commit.
        content = found->second.content;
    }
    return contents_->bytes(content);
}

std::vector<ContentItem> ContentTestWorker::children(const std::string& parent) const {
    std::shared_lock lock(state_);
    std::vector<ContentItem> out;
    for (const Node* node : listing(parent)) out.push_back(itemOf(*node));
    return out;
}

std::optional<std::string> ContentTestWorker::find(const std::string& parent, const std::string& name) const {
    std::shared_lock lock(state_);
    const auto folder = tree_.children.find(parent);
    if (folder == tree_.children.end()) return std::nullopt;
    const auto child = folder->second.find(name);
    if (child == folder->second.end()) return std::nullopt;
    return child->second;
}

// Walks from the root one name at a time and skips empty names, so "/a//b/" finds the same item as
// "a/b", and an empty path gives the root. It takes no lock itself because find() locks state_ for
// each step; a change may therefore land between two steps.
std::optional<std::string> ContentTestWorker::findPath(std::string_view path) const {
    std::string at(root);
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string name(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty()) continue;
        auto next = find(at, name);
        if (!next) return std::nullopt;
        at = *next;
    }
    return at;
}

std::vector<ContentItem> ContentTestWorker::allItems() const {
    std::shared_lock lock(state_);
    std::vector<ContentItem> out;
    for (const Node* node : listing(std::string(workingSet))) out.push_back(itemOf(*node));
    return out;
}

bool ContentTestWorker::empty() const {
    std::shared_lock lock(state_);
    // The root is itself a node, so a tree without items has a size of one.
    return tree_.nodes.size() == 1;
}

std::string ContentTestWorker::anchor() const {
    std::shared_lock lock(state_);
    return anchorLocked();
}

std::int64_t ContentTestWorker::revision() const {
    std::shared_lock lock(state_);
    return tree_.revision;
}

}  // namespace orvel::sync_model::testing
