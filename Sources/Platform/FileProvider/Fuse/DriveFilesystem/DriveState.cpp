#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"

#include <algorithm>

#include "Platform/FileProvider/Fuse/DriveFilesystem/ReplicaRecords.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/Uploads.hpp"

namespace orvel::platform::file_provider::fuse {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using detail::QueuedChange;

namespace {

using Kind = QueuedChange::Kind;

}  // namespace

State::~State() {
    for (auto& [handle, opened] : handles) {
        ::close(opened.descriptor);
    }
    for (auto& [inode, node] : nodes) {
        if (node->unsaved) persist(*node);
    }
    for (auto& [inode, node] : nodes) {
        if (keepUnsentOnDestruction && node->content && (node->dirty() || node->queued > 0 || !node->created())) {
            continue;
        }
        if (!journal || !node->dirty()) {
            // Downloaded copies go; the journal says they are gone.
            dropFiles(*node);
        }
    }
}

std::vector<std::shared_ptr<Node>> State::childrenOf(const Node& folder) const {
    std::vector<std::shared_ptr<Node>> children;
    for (auto it = byName.lower_bound({folder.identifier, std::string()});
         it != byName.end() && it->first.first == folder.identifier; ++it) {
        if (auto found = node(it->second)) children.push_back(found);
    }
    return children;
}

bool State::inTree(const Node& start) const {
    const Node* at = &start;
    for (int depth = 0; at && depth < 4096; ++depth) {
        if (at->inode == rootInode) return true;
        if (!at->linked) return false;
        const auto parent = parentOf(*at);
        at = parent.get();
    }
    return false;
}

bool State::inFolderNotCreated(const Node& child) const {
    const auto folder = child.parentIdentifier.empty() ? nullptr : node(inodeOf(child.parentIdentifier));
    return folder && folder->inode != rootInode && !folder->created() && inTree(*folder);
}

bool State::keepsMovedOut(const Node& folder) const {
    for (const auto inode : folder.movedOut) {
        const auto moved = node(inode);
        if (!moved || !moved->item || inodeOf(moved->item->parentItemIdentifier()) != folder.inode) continue;
        if (moved->queued > 0 || (moved->linked && moved->parentIdentifier != folder.identifier)) return true;
    }
    return false;
}

void State::noteMovedOut(std::uint64_t from, const Node& moved) {
    const auto folder = from == rootInode ? nullptr : node(from);
    if (!folder || !moved.item || inodeOf(moved.item->parentItemIdentifier()) != from) return;
    auto& noted = folder->movedOut;
    if (std::find(noted.begin(), noted.end(), moved.inode) == noted.end()) noted.push_back(moved.inode);
}

void State::relistFailedAgain() {
    for (auto& failed : relistsFailed) {
        const auto refused = node(failed.node);
        if (!refused) continue;
        if (!inTree(*refused) || refused->created() || refused->refusal.empty()) {
            // Gone, answered or sent again since: what waited is judged now.
            refused->awaitsListing = false;
            continue;
        }
        relists.push_back(std::move(failed));
    }
    relistsFailed.clear();
    wakeSender();
}

EntryAttributes State::attributes(const Node& node) const {
    EntryAttributes attributes;
    attributes.inode = node.inode;
    attributes.isFolder = node.isFolder;
    std::uint32_t mode = node.mode.value_or(node.isFolder ? 0755 : 0644);
    // The top folder before its item is known keeps its write bits: a write
    // there asks for the item again and is judged by its answer. Shown
    // without them, the kernel would refuse the write before it came here.
    const bool judgedAtTheWrite = node.inode == rootInode && !node.item;
    if (!writable(node) && !judgedAtTheWrite) mode &= ~0222u;
    attributes.permissions = mode & 07777;
    if (!node.isFolder) {
        if (holdsContent(node)) {
            if (!node.contentSize) {
                node.contentSize = static_cast<std::uint64_t>(std::max<std::int64_t>(detail::fileSize(*node.content), 0));
            }
            attributes.size = *node.contentSize;
        } else if (node.item && node.item->documentSize()) {
            attributes.size = static_cast<std::uint64_t>(std::max<std::int64_t>(*node.item->documentSize(), 0));
        }
    }
    attributes.modifiedNanos = node.modifiedNanos;
    attributes.accessedNanos = node.accessedNanos;
    attributes.changedNanos = node.changedNanos;
    return attributes;
}

bool State::holdsContent(const Node& node) const {
    if (!node.content) return false;
    if (node.dirty() || !node.item) return true;
    if (node.contentVersion.contentVersion == node.item->itemVersion().contentVersion) return true;
    for (const auto& [handle, open] : handles) {
        if (open.inode == node.inode && open.writable) return true;
    }
    return false;
}

std::string State::uploadState(const Node& node) const {
    if (!node.refusal.empty()) return "failed: " + node.refusal;
    if (node.queued > 0 || node.dirty() || (!node.created() && node.inode != rootInode)) return "pending";
    // Its content accepted, its move still to go with the folder.
    if (inFolderNotCreated(node)) return "failed: " + std::string(detail::folderNotCreated);
    return "uploaded";
}

std::shared_ptr<Node> State::newNode(std::uint64_t inode) {
    auto made = std::make_shared<Node>();
    made->inode = inode;
    made->modifiedNanos = made->accessedNanos = made->changedNanos = nowNanos();
    nodes[inode] = made;
    return made;
}

void State::rename(Node& node, const std::string& identifier) {
    if (node.identifier == identifier) return;
    const std::string old = node.identifier;
    std::vector<std::shared_ptr<Node>> children = childrenOf(node);
    byIdentifier.erase(old);
    node.identifier = identifier;
    byIdentifier[identifier] = node.inode;
    for (const auto& child : children) {
        unlinkName(*child);
        child->parentIdentifier = identifier;
        link(*child);
        persist(*child);
    }
}

std::shared_ptr<Node> State::upsert(const ItemPointer& item, std::uint64_t inodeHint,
                                    std::vector<KernelInvalidation>* invalidations) {
    const std::string identifier = item->itemIdentifier();
    std::shared_ptr<Node> target;
    if (const std::uint64_t known = inodeOf(identifier)) {
        target = node(known);
    }
    if (!target && inodeHint != 0) {
        target = node(inodeHint);
        if (!target) {
            target = newNode(inodeHint);
        }
        rename(*target, identifier);
    }
    bool fresh = false;
    if (!target && awaitsCreateAnswer(item->parentItemIdentifier(), item->filename())) {
        // The item of a create the extension has not answered yet (or whose
        // answer a stop lost): its answer, or the check after it, names the
        // node made here. A node of its own now would take the name from
        // the one the user holds.
        return nullptr;
    }
    if (!target) {
        target = newNode(takeInode());
        target->identifier = identifier;
        byIdentifier[identifier] = target->inode;
        fresh = true;
    }
    const auto before = detail::itemSignature(target->item.get());
    const std::string newContent = item->itemVersion().contentVersion;
    const bool contentChanged = target->item && target->item->itemVersion().contentVersion != newContent;
    if (target->item && target->item->itemVersion() != item->itemVersion()) {
        target->versionMayHaveMoved = false;
    }
    target->item = item;
    target->isFolder = item->isFolder() || target->inode == rootInode;
    bool changed = before != detail::itemSignature(item.get());
    if (fresh) {
        target->timesVersion = newContent;
    }
    if (target->inode != rootInode && target->linked &&
        (fresh || (target->queuedPlacements == 0 && !inFolderNotCreated(*target)))) {
        const std::string parentIdentifier = item->parentItemIdentifier();
        const std::string name = item->filename();
        if (fresh || parentIdentifier != target->parentIdentifier || name != target->name) {
            if (!fresh && invalidations && !target->name.empty()) {
                invalidations->push_back({inodeOf(target->parentIdentifier), target->name, target->inode});
            }
            unlinkName(*target);
            target->parentIdentifier = parentIdentifier;
            target->name = name;
            makeRoomFor(*target, invalidations);
            link(*target);
            if (invalidations) {
                invalidations->push_back({inodeOf(parentIdentifier), name, target->inode});
            }
            target->changedNanos = nowNanos();
            changed = true;
        }
    }
    // A folder's version moves with its children's creates: its times are
    // the replica's alone.
    if (contentChanged && !target->isFolder && !target->dirty() && target->timesVersion != newContent) {
        // Changed elsewhere: the times are those of when it was seen.
        target->modifiedNanos = target->changedNanos = nowNanos();
        target->timesVersion = newContent;
        if (invalidations) {
            invalidations->push_back({0, std::string(), target->inode});
        }
        changed = true;
    }
    if (changed) persist(*target);
    return target;
}

void State::dropFiles(Node& node) {
    node.contentSize.reset();
    if (node.content) {
        files->remove(*node.content);
        node.content.reset();
    }
    if (node.sending) {
        files->remove(*node.sending);
        node.sending.reset();
    }
    if (node.sentBefore) {
        files->remove(*node.sentBefore);
        node.sentBefore.reset();
    }
}

void State::remove(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations) {
    if (gone->inode == rootInode || !gone->linked) {
        return;
    }
    if (invalidations) {
        invalidations->push_back({inodeOf(gone->parentIdentifier), gone->name, gone->inode});
    }
    unlinkName(*gone);
    gone->linked = false;
    if (gone->openHandles == 0 && gone->queued == 0) {
        forgetIfUnused(gone);
    } else {
        persist(*gone);
    }
}

void State::discard(const std::filesystem::path& file) {
    if (stopping) {
        files->remove(file);
        return;
    }
    discarded.push_back(file);
    wakeSender();
}

void State::forgetIfUnused(const std::shared_ptr<Node>& node) {
    if (node->linked || node->openHandles > 0 || node->queued > 0 || node->inode == rootInode) return;
    byIdentifier.erase(node->identifier);
    if (node->content) discard(*node->content);
    if (node->sending && node->sending != node->content) discard(*node->sending);
    if (node->sentBefore && node->sentBefore != node->sending) discard(*node->sentBefore);
    node->sentBefore.reset();
    node->content.reset();
    node->sending.reset();
    nodes.erase(node->inode);
    persistGone(node->inode);
}

bool State::holdsUnsent(const Node& node) const {
    if (!node.linked) return false;
    if (!node.isFolder) return !node.created() || node.dirty();
    for (const auto& child : childrenOf(node)) {
        if (holdsUnsent(*child)) return true;
    }
    return false;
}

void State::keepAsMadeHere(Node& node, std::vector<KernelInvalidation>* invalidations) {
    for (const auto sequence : queue.ofNode(node.inode)) {
        if (!queue.find(sequence)->started) dropQueued(sequence);
    }
    const std::string kept = node.identifier;
    rename(node, localItemIdentifier(node.inode));
    node.item.reset();
    node.base = ItemVersion{};
    node.contentVersion = ItemVersion{};
    if (invalidations) {
        invalidations->push_back({0, std::string(), node.inode});
    }
    persist(node);
    if (!node.isFolder) return;
    // What the folder held that was the extension's went with it; what was
    // made or written here stays in it, and a folder of the extension's
    // holding some of that is kept the same way.
    for (const auto& child : childrenOf(node)) {
        // Made here, or moved in here from where the extension keeps it: its
        // move goes again behind the folder's create (sendFolderAgain).
        if (!child->created() || child->item->parentItemIdentifier() != kept) continue;
        if (holdsUnsent(*child)) {
            keepAsMadeHere(*child, invalidations);
        } else {
            for (const auto sequence : queue.ofNode(child->inode)) {
                if (!queue.find(sequence)->started) dropQueued(sequence);
            }
            remove(child, invalidations);
        }
    }
}

void State::removeElsewhere(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations) {
    if (gone->inode == rootInode || !gone->linked) {
        return;
    }
    if (!holdsUnsent(*gone)) {
        for (const auto sequence : queue.ofNode(gone->inode)) {
            if (!queue.find(sequence)->started) dropQueued(sequence);
        }
        remove(gone, invalidations);
        return;
    }
    // Removed elsewhere while it held bytes not yet sent (a file written
    // here, or a folder with such a file at any depth): it is kept as made
    // here, and created again with them. All of it is one write of the
    // journal: a host that ends meanwhile never keeps the children of a
    // folder renamed to its own identifier without the folder.
    RecordBatch batch(*this);
    keepAsMadeHere(*gone, invalidations);
    if (gone->isFolder) {
        // Its create, then what was made and written in it, in order.
        sendFolderAgain(*gone);
    } else {
        enqueueContent(*gone);
    }
    persist(*gone);
    note(log::Level::notice, "'" + gone->name +
                                 "' was removed elsewhere while it held changes not yet sent; it is kept and "
                                 "will be created again");
}

// ---- The queue ----

void State::countQueued(const QueuedChange& change, int by) {
    if (auto target = node(change.node)) {
        target->queued += by;
        if (change.kind == Kind::create || change.kind == Kind::move) target->queuedPlacements += by;
    }
}

void State::enqueue(QueuedChange change) {
    const auto sequence = queue.add(std::move(change));
    const auto& added = *queue.find(sequence);
    countQueued(added, +1);
    recordChange(added);
    if (auto target = node(added.node)) target->refusal.clear();
    wakeSender();
}

void State::dropQueued(std::uint64_t sequence) {
    const auto* change = queue.find(sequence);
    if (!change) return;
    const QueuedChange dropped = *change;
    countQueued(dropped, -1);
    queue.finish(sequence);
    if (journal) record(detail::doneRecord(sequence));
    wakeSender();
}

void State::enqueueContent(Node& node) {
    if (node.isFolder || !node.dirty()) return;
    const auto queued = queue.ofNode(node.inode);
    bool createQueued = false;
    for (const auto sequence : queued) {
        if (queue.find(sequence)->kind == Kind::create) createQueued = true;
    }
    if (!queued.empty()) {
        const auto& last = *queue.find(queued.back());
        if (!last.started && (last.kind == Kind::content || last.kind == Kind::create)) {
            // It sends the content as it is when it goes.
            return;
        }
    }
    QueuedChange change;
    change.node = node.inode;
    if (!node.created() && !createQueued) {
        change.kind = Kind::create;
        change.to = inodeOf(node.parentIdentifier);
        change.name = node.name;
    } else {
        change.kind = Kind::content;
    }
    enqueue(std::move(change));
}

void State::enqueueRemoval(Node& node, std::uint64_t fromFolder, const std::string& fromName) {
    const auto queued = queue.ofNode(node.inode);
    if (!queued.empty()) {
        const auto& first = *queue.find(queued.front());
        if (first.kind == Kind::create && !first.started && !first.uncertain &&
            !(node.isFolder && queue.othersInFolder(node.inode))) {
            // Nothing of it reached the extension.
            for (const auto sequence : queued) dropQueued(sequence);
            return;
        }
    }
    bool createQueued = false;
    for (const auto sequence : queue.ofNode(node.inode)) {
        const auto* change = queue.find(sequence);
        if (change->kind == Kind::create) createQueued = true;
        if (change->kind == Kind::content && !change->started) dropQueued(sequence);
    }
    if (!node.created() && !createQueued) return;
    QueuedChange change;
    change.kind = Kind::remove;
    change.node = node.inode;
    change.from = fromFolder;
    change.fromName = fromName;
    enqueue(std::move(change));
}

void State::enqueueMove(Node& node, std::uint64_t fromFolder, const std::string& fromName) {
    const std::uint64_t to = inodeOf(node.parentIdentifier);
    const auto queued = queue.ofNode(node.inode);
    bool createQueued = false;
    for (const auto sequence : queued) {
        if (queue.find(sequence)->kind == Kind::create) createQueued = true;
    }
    if (queued.size() == 1) {
        const auto& create = *queue.find(queued.front());
        auto folder = this->node(to);
        const bool folderFirst = to == rootInode || (folder && folder->created()) ||
                                 [&] {
                                     const auto ofFolder = queue.ofNode(to);
                                     return !ofFolder.empty() && queue.find(ofFolder.front())->kind == Kind::create &&
                                            ofFolder.front() < create.sequence;
                                 }();
        // One that may have arrived (a host that ended may have sent it) is
        // left to go where it went before, and the move goes behind it: sent
        // to the new place, it would leave what arrived at the old one.
        if (create.kind == Kind::create && !create.started && !create.uncertain && folderFirst &&
            !queue.touchesName(to, node.name) && (to == rootInode || !queue.othersInFolder(to))) {
            queue.retarget(create.sequence, to, node.name);
            recordChange(*queue.find(create.sequence));
            return;
        }
    }
    if (!node.created() && !createQueued) {
        // A node made here whose create was refused goes again from its new
        // place, a folder with what it holds; else its create, queued when
        // it is closed, takes the new place.
        if (!node.refusal.empty() && (node.isFolder || node.openWriters == 0)) sendAgain(node);
        return;
    }
    QueuedChange change;
    change.kind = Kind::move;
    change.node = node.inode;
    change.from = fromFolder;
    change.fromName = fromName;
    change.to = to;
    change.name = node.name;
    enqueue(std::move(change));
}

}  // namespace orvel::platform::file_provider::fuse
