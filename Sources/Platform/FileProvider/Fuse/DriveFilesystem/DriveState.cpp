#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "Platform/FileProvider/Fuse/DriveFilesystem/ReplicaRecords.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/Uploads.hpp"
#include "Platform/FileProvider/Fuse/NumberedName.hpp"

namespace orvel::platform::file_provider::fuse {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using detail::QueuedChange;

namespace {

using Kind = QueuedChange::Kind;

// Inodes are handed out from a block recorded in the journal, so that none
// is handed out twice across restarts.
constexpr std::uint64_t inodeBlock = 4096;
// A journal is rewritten once it holds this many more records than the
// replica has nodes and entries (and at least this many).
constexpr std::size_t compactionSlack = 20'000;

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

bool State::inFolderNotCreated(const Node& child) const {
    const auto folder = child.parentIdentifier.empty() ? nullptr : node(inodeOf(child.parentIdentifier));
    if (!folder || folder->inode == rootInode || folder->created()) return false;
    auto at = folder;
    for (int depth = 0; at && depth < 4096; ++depth) {
        if (at->inode == rootInode) return true;
        if (!at->linked) return false;
        at = parentOf(*at);
    }
    return false;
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
        const bool current = node.content && (node.dirty() || !node.item ||
                                              node.contentVersion.contentVersion ==
                                                  node.item->itemVersion().contentVersion);
        if (current) {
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

std::string State::uploadState(const Node& node) const {
    if (!node.refusal.empty()) return "failed: " + node.refusal;
    if (node.queued > 0 || node.dirty() || (!node.created() && node.inode != rootInode)) return "pending";
    // Its content accepted, its move still to go with the folder.
    if (inFolderNotCreated(node)) return "failed: " + std::string(detail::folderNotCreated);
    return "uploaded";
}

std::uint64_t State::takeInode() {
    const std::uint64_t inode = nextInode++;
    if (journal && nextInode >= reservedInodes) {
        reservedInodes = nextInode + inodeBlock;
        record(detail::reservationRecord(reservedInodes));
    }
    return inode;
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

void State::makeRoomFor(const Node& item, std::vector<KernelInvalidation>* invalidations) {
    const auto held = byName.find({item.parentIdentifier, item.name});
    if (held == byName.end() || held->second == item.inode) return;
    auto holder = node(held->second);
    if (!holder || holder->created() || holder->inode == rootInode) return;
    const std::uint64_t folder = inodeOf(item.parentIdentifier);
    // What places the holder at the name: its create (or a move after it),
    // queued and not gone; none while a file made here is still written
    // (its create, queued when it is closed, takes the place it has then).
    std::optional<std::uint64_t> placement;
    for (const auto sequence : queue.ofNode(holder->inode)) {
        const auto& change = *queue.find(sequence);
        if (change.kind == Kind::create || change.kind == Kind::move) placement = sequence;
    }
    if (placement) {
        const auto& change = *queue.find(*placement);
        // One that has gone, or may have arrived, is the extension's to
        // answer: the node moves on once it is refused
        // (moveOnAfterRefusedCreate).
        if (change.started || change.uncertain || change.to != folder || change.name != holder->name) return;
    }
    moveOn(*holder, placement, invalidations);
}

void State::moveOn(Node& holder, std::optional<std::uint64_t> placement,
                   std::vector<KernelInvalidation>* invalidations) {
    const std::uint64_t folder = inodeOf(holder.parentIdentifier);
    // A node whose create was refused goes again (below): its own entries,
    // when none of them has gone, are dropped for the new one, and the
    // names they take are free.
    const bool goesAgain = !placement && !holder.refusal.empty();
    bool ownDropped = goesAgain;
    for (const auto sequence : queue.ofNode(holder.inode)) {
        if (queue.find(sequence)->started) ownDropped = false;
    }
    const auto namedByAChange = [&](const std::string& name) {
        for (const auto sequence : queue.touchingName(folder, name)) {
            if (!ownDropped || queue.find(sequence)->node != holder.inode) return true;
        }
        return false;
    };
    // The next name that neither an entry here nor a queued change names.
    std::string free;
    for (int n = 2;; ++n) {
        free = numberedName(holder.name, n, NAME_MAX);
        if (!byName.contains({holder.parentIdentifier, free}) && !namedByAChange(free)) break;
    }
    const std::string taken = holder.name;
    unlinkName(holder);
    if (invalidations) invalidations->push_back({folder, taken, holder.inode});
    holder.name = free;
    holder.changedNanos = nowNanos();
    link(holder);
    if (invalidations) invalidations->push_back({folder, free, holder.inode});
    if (placement) {
        queue.retarget(*placement, folder, free);
        recordChange(*queue.find(*placement));
    } else if (goesAgain) {
        // Its create was refused (at the name it had, as like as not): it
        // goes again under the new one, recorded before the new name is. A
        // host that ends between the two has the create at the new name
        // (whose answer names the node there), or the node refused at the
        // old name, which moves on again; never the node at the new name
        // with nothing to send it.
        sendAgain(holder);
    }
    persist(holder);
    note(log::Level::notice, "'" + taken + "', made here, is now '" + free +
                                 "': the extension has an item of that name there");
}

void State::moveOnAfterRefusedCreate(Node& node, std::vector<KernelInvalidation>* invalidations) {
    if (node.created() || !node.linked || node.inode == rootInode) return;
    const auto held = byName.find({node.parentIdentifier, node.name});
    if (held == byName.end() || held->second == node.inode) return;
    // The node holds the refusal: moveOn sends it again.
    moveOn(node, std::nullopt, invalidations);
}

void State::sendAgain(Node& node) {
    if (node.isFolder) {
        sendFolderAgain(node);
        return;
    }
    // Content entries queued behind the refused create are carried by the
    // new one. A create at the name it goes to now that a host that ended
    // may have sent may have arrived: so may the new one.
    const std::uint64_t folder = inodeOf(node.parentIdentifier);
    bool mayHaveArrived = false;
    for (const auto sequence : queue.ofNode(node.inode)) {
        const auto& change = *queue.find(sequence);
        if (change.started) continue;
        if (change.kind == Kind::create && change.to == folder && change.name == node.name && change.uncertain) {
            mayHaveArrived = true;
        }
        dropQueued(sequence);
    }
    enqueueContent(node);
    for (const auto sequence : queue.ofNode(node.inode)) {
        auto& change = *queue.find(sequence);
        if (change.kind == Kind::create && !change.started) change.uncertain = change.uncertain || mayHaveArrived;
    }
}

void State::sendFolderAgain(Node& folder) {
    const auto started = [this](const Node& node) {
        for (const auto sequence : queue.ofNode(node.inode)) {
            if (queue.find(sequence)->started) return true;
        }
        return false;
    };
    if (started(folder)) return;
    // An entry that has gone, or a create that may have arrived: unanswered
    // (or sent by a host that ended) into a folder the extension has. It is
    // left to its answer, and what follows it goes behind it. (A create into
    // a folder not created has not arrived, whatever a restart says of it.)
    const auto left = [this](const QueuedChange& change) {
        if (change.started) return true;
        if (change.kind != Kind::create || !change.uncertain) return false;
        const auto into = node(change.to);
        return change.to == rootInode || (into && into->created());
    };
    // The folder and what was made in it, folders before what they hold,
    // and what was moved into them: the items of the extension's, and nodes
    // made elsewhere here whose create has gone or may have arrived (what
    // waits for such a folder waits for its create, not for this one).
    const auto createGone = [this, &left](const Node& node) {
        for (const auto sequence : queue.ofNode(node.inode)) {
            const auto& change = *queue.find(sequence);
            if (change.kind == Kind::create && left(change)) return true;
        }
        return false;
    };
    std::vector<Node*> made{&folder};
    std::vector<Node*> movedIn;
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (!made[i]->isFolder) continue;
        for (const auto& child : childrenOf(*made[i])) {
            if (!child->linked) continue;
            (child->created() || createGone(*child) ? movedIn : made).push_back(child.get());
        }
    }
    // What waits for the folder goes again behind its new create, in that
    // order (nothing of it can have gone: a change waits for the folder it
    // goes into): the creates, then the moves into it and what was written
    // since. What of an item moved in has gone elsewhere (its create, a
    // move, its content) is left to its answer, and the move goes behind
    // it. All of it is
    // one write of the journal, in which the folder's new create and its
    // node come last: a write torn before them leaves the folder as it was,
    // refused at the old name (or its refused create queued still), and a
    // host started on it moves the folder on again, dropping what it finds
    // queued of the rest; once they are in, all of the rest is. The moves
    // come first: an item whose move is not in goes back where the
    // extension keeps it at the next listing.
    const std::uint64_t parent = inodeOf(folder.parentIdentifier);
    bool mayHaveArrived = false;
    // Where each item moved in is when what of it has gone is answered (the
    // place the last of that takes, else where the extension keeps it), and
    // whether what was written since goes with it: a content entry not gone
    // goes again (one whose earlier attempt may have arrived keeps that
    // uncertainty), and written content that no entry carries.
    struct Placed {
        std::uint64_t folder = 0;
        std::string name;
        bool carried = false;
        bool content = false;
        bool uncertain = false;
    };
    std::vector<Placed> placed(movedIn.size());
    for (std::size_t i = 0; i < movedIn.size(); ++i) {
        if (const auto& item = movedIn[i]->item) {
            placed[i].folder = inodeOf(item->parentItemIdentifier());
            placed[i].name = item->filename();
        }
    }
    std::vector<ReplicaJournal::Record> ended;
    const auto drop = [&](Node& node, Placed* at) {
        for (const auto sequence : queue.ofNode(node.inode)) {
            const auto& change = *queue.find(sequence);
            // (The folder's own create goes again in any case, below.)
            if (at ? left(change) : change.started) {
                if (at && (change.kind == Kind::create || change.kind == Kind::move)) {
                    at->folder = change.to;
                    at->name = change.name;
                }
                if (at && (change.kind == Kind::create || change.kind == Kind::content)) at->carried = true;
                continue;
            }
            // A create of the folder at the name it goes to now, which a
            // host that ended may have sent: the new one may find it
            // arrived.
            if (&node == &folder && change.kind == Kind::create && change.to == parent && change.name == folder.name &&
                change.uncertain) {
                mayHaveArrived = true;
            }
            if (at && change.kind == Kind::content) {
                at->content = true;
                at->uncertain = at->uncertain || change.uncertain;
            }
            countQueued(change, -1);
            queue.finish(sequence);
            ended.push_back(detail::doneRecord(sequence));
        }
    };
    for (Node* node : made) drop(*node, nullptr);
    for (std::size_t i = 0; i < movedIn.size(); ++i) drop(*movedIn[i], &placed[i]);
    std::vector<ReplicaJournal::Record> moves;
    std::vector<ReplicaJournal::Record> creates;
    const auto add = [&](QueuedChange change, std::vector<ReplicaJournal::Record>& into) {
        const auto& added = *queue.find(queue.add(std::move(change)));
        countQueued(added, +1);
        into.push_back(detail::changeRecord(added));
    };
    for (Node* node : made) {
        QueuedChange create;
        create.kind = Kind::create;
        create.node = node->inode;
        create.to = inodeOf(node->parentIdentifier);
        create.name = node->name;
        create.uncertain = node == &folder && mayHaveArrived;
        add(std::move(create), creates);
    }
    for (std::size_t i = 0; i < movedIn.size(); ++i) {
        Node* node = movedIn[i];
        QueuedChange move;
        move.kind = Kind::move;
        move.node = node->inode;
        move.from = placed[i].folder;
        move.fromName = placed[i].name;
        move.to = inodeOf(node->parentIdentifier);
        move.name = node->name;
        add(std::move(move), moves);
        if (!node->isFolder && node->dirty() && (placed[i].content || !placed[i].carried)) {
            QueuedChange content;
            content.kind = Kind::content;
            content.node = node->inode;
            content.uncertain = placed[i].uncertain;
            add(std::move(content), moves);
        }
    }
    std::vector<ReplicaJournal::Record> records = std::move(moves);
    records.insert(records.end(), std::next(creates.begin()), creates.end());
    records.insert(records.end(), ended.begin(), ended.end());
    for (const auto* group : {&made, &movedIn}) {
        for (Node* node : *group) {
            node->refusal.clear();
            node->unsaved = false;
            if (node != &folder) records.push_back(detail::nodeRecord(*node));
        }
    }
    records.push_back(creates.front());
    records.push_back(detail::nodeRecord(folder));
    if (journal) record(records);
    // The extension keeps each item moved in where it was until its move
    // goes. The removal of the folder it leaves, removed here since, waited
    // for the move; queued again, it waits for the new one (the extension
    // does not remove a folder that holds an item), and so do the removals
    // of removed folders that folder is in, innermost first. Each is queued
    // again before its old entry ends: a host that ends between the two
    // has it twice, never not at all.
    for (const auto& at : placed) {
        for (auto left = node(at.folder); left && left->inode != rootInode && !left->linked; left = parentOf(*left)) {
            const auto own = queue.ofNode(left->inode);
            if (own.empty()) break;
            const auto& removal = *queue.find(own.back());
            if (removal.kind != Kind::remove || removal.started) break;
            QueuedChange again = removal;
            again.sequence = 0;
            again.attempts = 0;
            enqueue(std::move(again));
            dropQueued(own.back());
        }
    }
    // A node made here at the name an item moved in leaves, refused while
    // the item held it there, goes again behind the move.
    for (const auto& at : placed) {
        const auto in = node(at.folder);
        const auto held = in ? byName.find({in->identifier, at.name}) : byName.end();
        const auto holder = held != byName.end() ? node(held->second) : nullptr;
        if (holder && holder.get() != &folder && !holder->created() && holder->linked && holder->queued == 0 &&
            !holder->refusal.empty() && (holder->isFolder || holder->openWriters == 0)) {
            sendAgain(*holder);
        }
    }
    wakeSender();
}

void State::relistFailedAgain() {
    for (auto& failed : relistsFailed) {
        const auto refused = node(failed.node);
        if (!refused || !refused->linked || refused->created() || refused->refusal.empty()) continue;
        refused->awaitsListing = true;
        relists.push_back(std::move(failed));
    }
    relistsFailed.clear();
    wakeSender();
}

bool State::freedByAQueuedChange(std::uint64_t folder, const std::string& name, std::uint64_t except) const {
    for (const auto sequence : queue.touchingName(folder, name)) {
        const auto* change = queue.find(sequence);
        if (change && change->node != except && (change->kind == Kind::move || change->kind == Kind::remove) &&
            change->from == folder && change->fromName == name) {
            return true;
        }
    }
    return false;
}

bool State::awaitsCreateAnswer(const std::string& parentIdentifier, const std::string& name) const {
    const std::uint64_t folder = inodeOf(parentIdentifier);
    if (folder == 0) return false;
    for (const auto sequence : queue.touchingName(folder, name)) {
        const auto* change = queue.find(sequence);
        if (!change || change->kind != QueuedChange::Kind::create || change->to != folder || change->name != name ||
            !(change->started || change->uncertain)) {
            continue;
        }
        if (const auto made = node(change->node); made && !made->created()) return true;
    }
    return false;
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
    node->content.reset();
    node->sending.reset();
    nodes.erase(node->inode);
    persistGone(node->inode);
}

void State::removeElsewhere(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations) {
    if (gone->inode == rootInode || !gone->linked) {
        return;
    }
    if (gone->isFolder || !gone->dirty()) {
        for (const auto sequence : queue.ofNode(gone->inode)) {
            if (!queue.find(sequence)->started) dropQueued(sequence);
        }
        remove(gone, invalidations);
        return;
    }
    for (const auto sequence : queue.ofNode(gone->inode)) {
        if (!queue.find(sequence)->started) dropQueued(sequence);
    }
    rename(*gone, localItemIdentifier(gone->inode));
    gone->item.reset();
    gone->base = ItemVersion{};
    gone->contentVersion = ItemVersion{};
    if (invalidations) {
        invalidations->push_back({0, std::string(), gone->inode});
    }
    enqueueContent(*gone);
    persist(*gone);
    note(log::Level::notice, "'" + gone->name +
                                 "' was removed elsewhere while it held changes not yet sent; it is kept and "
                                 "will be created again");
}

// ---- The journal ----

namespace {

// Appends one record or several in one write; a failure marks the journal
// incomplete and is logged.
template <typename Records>
void appendToJournal(State& state, const Records& records) {
    if (!state.journal) return;
    try {
        state.journal->append(records);
    } catch (const ReplicaJournalError& error) {
        *state.journalIncomplete = true;
        state.note(log::Level::error, std::string("the drive's journal was not written: ") + error.what());
    }
}

}  // namespace

void State::record(const ReplicaJournal::Record& record) { appendToJournal(*this, record); }

void State::record(const std::vector<ReplicaJournal::Record>& records) { appendToJournal(*this, records); }

void State::persist(Node& node) {
    node.unsaved = false;
    if (journal) record(detail::nodeRecord(node));
}

void State::persistEnding(Node& node, std::uint64_t sequence) {
    node.unsaved = false;
    if (journal) record(std::vector<ReplicaJournal::Record>{detail::nodeRecord(node), detail::doneRecord(sequence)});
}

void State::persistGone(std::uint64_t inode) {
    if (journal) record(detail::goneRecord(inode));
}

void State::recordChange(const QueuedChange& change) {
    if (journal) record(detail::changeRecord(change));
}

void State::compactIfDue() {
    if (!journal) return;
    const std::size_t live = nodes.size() + queue.size();
    if (!*journalIncomplete && journal->appended() < live + compactionSlack) return;
    std::vector<ReplicaJournal::Record> records;
    records.reserve(live + 1);
    records.push_back(detail::reservationRecord(reservedInodes));
    for (const auto& [inode, node] : nodes) {
        records.push_back(detail::nodeRecord(*node));
    }
    for (const auto& [sequence, change] : queue.entries()) {
        records.push_back(detail::changeRecord(change));
    }
    try {
        journal->compact(records);
        *journalIncomplete = false;
    } catch (const ReplicaJournalError& error) {
        note(log::Level::error, std::string("the drive's journal was not rewritten: ") + error.what());
    }
}

void State::recover() {
    if (!journal) return;
    auto recovered = detail::readReplica(journal->takeRecovered(), files->folder());
    if (recovered.empty) {
        // A new replica: its local identifiers must not be those an earlier
        // replica of the domain handed the extension (they stay in its alias
        // store), so its inodes start where a clock puts them.
        nextInode = std::max<std::uint64_t>(nextInode, static_cast<std::uint64_t>(clock->wallMillis() / 1000) << 20);
        reservedInodes = nextInode + inodeBlock;
        record(detail::reservationRecord(reservedInodes));
        return;
    }
    std::uint64_t highest = rootInode;
    for (auto& restored : recovered.nodes) {
        highest = std::max(highest, restored->inode);
        if (restored->inode == rootInode) {
            auto root = nodes.at(rootInode);
            root->modifiedNanos = restored->modifiedNanos;
            root->accessedNanos = restored->accessedNanos;
            root->changedNanos = restored->changedNanos;
            root->mode = restored->mode;
            root->listed = restored->listed;
            continue;
        }
        if (restored->content && !std::filesystem::exists(*restored->content)) {
            if (restored->dirty()) {
                restored->refusal = "its written content was lost";
            }
            restored->content.reset();
        }
        if (!restored->dirty() && restored->content && restored->item &&
            restored->contentVersion.contentVersion != restored->item->itemVersion().contentVersion) {
            files->remove(*restored->content);
            restored->content.reset();
        }
        nodes[restored->inode] = restored;
        byIdentifier[restored->identifier] = restored->inode;
    }
    // Two entries at one name are a node made here whose create had gone and
    // an item of the extension's that took the name meanwhile (makeRoomFor
    // left the node to the create's answer): the item holds the name, as it
    // did before the host ended, and the node moves on once its create is
    // refused (moveOnAfterRefusedCreate).
    for (const bool created : {false, true}) {
        for (const auto& [inode, restored] : nodes) {
            if (restored->created() == created) link(*restored);
        }
    }
    for (auto& change : recovered.changes) {
        auto target = node(change.node);
        if (!target) continue;
        // Any of them may have reached the worker: even one behind another,
        // which went only once the other's end was recorded, when a power
        // loss can have taken that record and kept none after it.
        change.uncertain = true;
        queue.add(change);
        countQueued(change, +1);
    }
    // A node the user removed that no change waits on any more, kept because
    // the host ended before it forgot the node or asked for it again (its
    // removal accepted or refused, its create dropped, or the file still
    // open). One the extension never had is forgotten here, its content with
    // the files no node names. One it had is asked for again: it comes back
    // where the extension keeps it, or is forgotten when the extension has
    // no such item (reread).
    for (auto entry = nodes.begin(); entry != nodes.end();) {
        const auto& restored = entry->second;
        if (entry->first == rootInode || restored->linked || restored->queued > 0) {
            ++entry;
        } else if (restored->created()) {
            rereads.push_back(restored->identifier);
            ++entry;
        } else {
            byIdentifier.erase(restored->identifier);
            entry = nodes.erase(entry);
        }
    }
    // A folder made here that no change sends and that was not refused: the
    // host ended between the folder's record and its create's. It goes now,
    // with what was made and moved into it (sendFolderAgain).
    for (const auto& [inode, restored] : nodes) {
        if (inode != rootInode && restored->isFolder && restored->linked && !restored->created() &&
            restored->queued == 0 && restored->refusal.empty()) {
            sendFolderAgain(*restored);
        }
    }
    // Written content a host that ended never queued (it ended before the
    // file was closed, or before it answered the close) is queued now.
    for (const auto& [inode, restored] : nodes) {
        if (restored->linked && restored->dirty() && restored->content && restored->queued == 0 &&
            restored->refusal.empty()) {
            enqueueContent(*restored);
        }
    }
    // Files of the store the replica does not name are copies of what the
    // extension has (downloads, sends) that a host that ended left behind.
    std::set<std::filesystem::path> named;
    for (const auto& [inode, restored] : nodes) {
        if (restored->content) named.insert(*restored->content);
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(files->folder(), ignored)) {
        if (!named.contains(entry.path())) files->remove(entry.path());
    }
    nextInode = std::max({nextInode, highest + 1, recovered.reserved});
    reservedInodes = nextInode + inodeBlock;
    std::vector<ReplicaJournal::Record> records;
    records.push_back(detail::reservationRecord(reservedInodes));
    for (const auto& [inode, restored] : nodes) records.push_back(detail::nodeRecord(*restored));
    for (const auto& [sequence, change] : queue.entries()) records.push_back(detail::changeRecord(change));
    try {
        journal->compact(records);
    } catch (const ReplicaJournalError& error) {
        note(log::Level::error, std::string("the drive's journal was not rewritten: ") + error.what());
    }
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
