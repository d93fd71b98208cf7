#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"

#include <limits.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem/ReplicaRecords.hpp"
#include "Platform/FileProvider/Fuse/NumberedName.hpp"

// A node made here yields its name to an item of the extension's and moves on
// to the next free one; one whose create was refused goes again, a folder
// with what was made and moved into it.
namespace orvel::platform::file_provider::fuse {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using detail::QueuedChange;

namespace {

using Kind = QueuedChange::Kind;

}  // namespace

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
        const auto left = node(at.folder);
        for (const auto sequence : left ? removalsFrom(*left) : std::vector<std::uint64_t>()) {
            QueuedChange again = *queue.find(sequence);
            again.sequence = 0;
            again.attempts = 0;
            enqueue(std::move(again));
            dropQueued(sequence);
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

std::vector<std::uint64_t> State::removalsFrom(const Node& folder) const {
    std::vector<std::uint64_t> removals;
    for (auto left = node(folder.inode); left && left->inode != rootInode && !left->linked; left = parentOf(*left)) {
        const auto own = queue.ofNode(left->inode);
        if (own.empty()) break;
        const auto& removal = *queue.find(own.back());
        if (removal.kind != Kind::remove || removal.started) break;
        removals.push_back(removal.sequence);
    }
    return removals;
}

void State::queueAgain(std::uint64_t sequence) {
    const auto* change = queue.find(sequence);
    if (!change || change->started) return;
    QueuedChange again = *change;
    again.sequence = 0;
    const auto& added = *queue.find(queue.add(std::move(again)));
    countQueued(added, +1);
    recordChange(added);
    dropQueued(sequence);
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

}  // namespace orvel::platform::file_provider::fuse
