// What the extension answered to a started entry, and the check of an entry
// refused after an attempt that may have arrived: what each leaves in the
// replica, its journal and the queue.

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/UploadSteps.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/Uploads.hpp"

namespace orvel::platform::file_provider::fuse::detail {

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using Kind = QueuedChange::Kind;

// A create refused because its logical identifier was used before gets a
// fresh one from the extension when it goes again, this many times.
constexpr int identityRetries = 3;

// A move refused as a conflict goes again at the item's newer version, when
// the item changed elsewhere without moving, this many times.
constexpr int newerBaseRetries = 3;
// A create or content change whose check cannot ask the worker goes again
// this many times before it counts as refused (see check()).
constexpr int uncheckedRetries = 5;

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The started entry is no longer with the extension (the lock held).
State::InFlightSend settleSend(State& state, std::uint64_t sequence) {
    State::InFlightSend send;
    if (const auto found = state.inFlightSends.find(sequence); found != state.inFlightSends.end()) {
        send = found->second;
        state.inFlightSends.erase(found);
    }
    if (state.inFlight > 0) --state.inFlight;
    state.bytesInFlight -= std::min(state.bytesInFlight, send.bytes);
    return send;
}

// Whether the send handed the extension bytes an earlier attempt sent
// (Node::sentBefore), which it no longer needs afterwards (the lock held).
bool settleSentBefore(Node& node, const State::InFlightSend& sent) {
    if (!sent.file || node.sentBefore != sent.file) return false;
    node.sentBefore.reset();
    return true;
}

// The node's content was accepted at `item`'s version, as it was when the
// send started (the lock held). Answers whether the bytes were those an
// earlier attempt sent: the content written since is still to go
// (sendWrittenAfter).
bool acceptContent(State& state, Node& node, const State::InFlightSend& sent, const ItemVersion& version) {
    const bool again = settleSentBefore(node, sent);
    // A writer's copy of the bytes sent that nothing wrote to since (the
    // file opened for writing and closed unwritten) holds what was accepted.
    const bool unwritten = sent.file && node.writerCopy && node.writerCopy->of == *sent.file &&
                           node.content == node.writerCopy->copy && node.generation == node.writerCopy->generation;
    node.writerCopy.reset();
    if (sent.file && node.content && *node.content != *sent.file) {
        // A writer made a copy of its own meanwhile: the sent file goes,
        // once the records that name it are replaced (State::discard).
        state.discard(*sent.file);
    } else if (node.generation == sent.generation) {
        node.contentVersion = version;
    }
    node.sentGeneration = sent.generation;
    if (unwritten) {
        node.contentVersion = version;
        node.sentGeneration = node.generation;
    }
    node.sending.reset();
    return again && !unwritten;
}

// After bytes sent again were accepted and the entry's end recorded: the
// content written since goes as a change of its own, when none is queued
// for it (the lock held).
void sendWrittenAfter(State& state, Node& node, bool again) {
    if (again && node.linked) state.enqueueContent(node);
}

// After a move that went: bytes written here that no change carries (the
// move's queuing cleared the refusal of the change that carried them) go
// again, and their answer says what they are (the lock held).
void sendUncarriedBytes(State& state, Node& node) {
    if (!node.linked || !node.dirty() || node.openWriters > 0) return;
    for (const auto sequence : state.queue.ofNode(node.inode)) {
        if (state.queue.find(sequence)->kind == Kind::content) return;
    }
    state.enqueueContent(node);
}

void releaseSending(State& state, Node& node, const State::InFlightSend& sent) {
    settleSentBefore(node, sent);
    if (sent.file && node.content && *node.content != *sent.file) state.discard(*sent.file);
    node.sending.reset();
}

// The send may have arrived and goes again with the bytes it sent
// (Node::sentBefore): a writer makes a copy of its own until it has gone. A
// copy made meanwhile is recorded with them, so that a host that ends goes
// again with them too (the lock held).
void keepSentBytes(State& state, Node& node, const State::InFlightSend& sent) {
    node.sending.reset();
    if (!sent.file) return;
    node.sentBefore = sent.file;
    if (node.content && *node.content != *sent.file) state.persist(node);
}

// A node made here whose create was refused moves on when an item of the
// extension's holds its name here. When none is known and the refusal was
// a conflict, the folder is listed again at once for the item that holds
// the name (made elsewhere, not yet seen here), and what goes into the node
// waits for that listing (the lock held). One the user renamed or moved
// while the create was out goes again from where it is now, whatever the
// refusal: the move queued behind the create could never go, the node not
// being created (see State::enqueueMove). A file still open for writing
// goes when it is closed. So does one refused as a conflict at a name that
// a queued move or removal of another item frees (the user moved that item
// away before making this one, and that move waits, as for a folder not
// created yet): its create goes again behind that change.
void moveOnOrListAgain(State& state, Node& node, bool conflict, std::vector<KernelInvalidation>* invalidations) {
    bool moved = false;
    bool createQueued = false;
    for (const auto sequence : state.queue.ofNode(node.inode)) {
        const auto kind = state.queue.find(sequence)->kind;
        moved = moved || kind == Kind::move;
        createQueued = createQueued || kind == Kind::create;
    }
    const bool freedLater =
        conflict && state.freedByAQueuedChange(state.inodeOf(node.parentIdentifier), node.name, node.inode);
    if (!node.created() && node.linked && (moved || freedLater) && !createQueued) {
        if (node.isFolder || node.openWriters == 0) state.sendAgain(node);
        return;
    }
    const std::string name = node.name;
    state.moveOnAfterRefusedCreate(node, invalidations);
    if (!conflict || node.name != name || node.created() || !node.linked) return;
    node.awaitsListing = true;
    state.relists.push_back({node.parentIdentifier, node.inode});
}

// Whether the extension's content of `item` is `bytes`, or nothing when its
// bytes could not be fetched; on the sender's thread.
std::optional<bool> holdsBytes(State& state, const ItemPointer& item, const std::string& bytes) {
    if (!item || item->isFolder() || (item->documentSize() && *item->documentSize() != static_cast<std::int64_t>(bytes.size()))) {
        return false;
    }
    auto files = state.files;
    CompletionSlot<FetchResult> slot([files](FetchResult& late) {
        if (late.contents) files->remove(*late.contents);
    });
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->fetchContents(item->itemIdentifier(), item->itemVersion(),
                                   [deliver](std::optional<std::filesystem::path> contents, ItemPointer answered,
                                             std::optional<ExtensionError> error) {
                                       deliver(FetchResult{std::move(contents), std::move(answered), std::move(error)});
                                   });
    auto answer = state.await(slot, deadline);
    if (!answer || !answer->contents) return std::nullopt;
    const bool same = !answer->error && slurp(*answer->contents) == bytes;
    files->remove(*answer->contents);
    return same;
}

// No entry starts for a while, growing with each time in a row (the lock
// held). The entries that were out together fail together: the wait grows
// once for them, not once each.
void waitBeforeGoingAgain(State& state, const std::string& why) {
    const auto now = state.clock->monotonicMillis();
    if (state.waitUntil > now) return;
    const auto first = std::max<std::int64_t>(state.options.firstRetryWait.count(), 1);
    state.nextWait = state.nextWait == 0
                         ? first
                         : std::min<std::int64_t>(state.nextWait * 2, state.options.longestRetryWait.count());
    state.waitUntil = now + state.nextWait;
    state.note(log::Level::notice, why + "; " + std::to_string(state.queue.size()) + " change(s) wait " +
                                       std::to_string(state.nextWait) + " ms before they go again");
}

// Whether another node holds the name the node's item has (the lock held):
// the user moved the file away and put another in its place, as an editor
// that keeps a backup by renaming saves. A change elsewhere is then one of
// the file at that name, and its move is no simple rename.
bool nameTakenHere(const State& state, const Node& node) {
    const auto held = state.byName.find({node.item->parentItemIdentifier(), node.item->filename()});
    return held != state.byName.end() && held->second != node.inode;
}

}  // namespace

// What the extension answered to a started entry; on the extension's thread.
void answered(const std::weak_ptr<State>& weak, std::uint64_t sequence, ItemPointer item,
              std::optional<ExtensionError> error) {
    const auto state = weak.lock();
    if (!state) return;
    auto lock = state->acquire();
    auto* change = state->queue.find(sequence);
    if (!change || !change->started) return;
    const auto sent = settleSend(*state, sequence);
    auto node = state->node(change->node);
    std::vector<KernelInvalidation> invalidations;
    const auto accepted = [&] {
        state->waitUntil = 0;
        state->nextWait = 0;
        node->refusal.clear();
        node->acceptedSerial = ++state->acceptSerial;
    };
    if (!node) {
        finish(*state, sequence);
    } else if (!error && (item || change->kind == Kind::remove)) {
        accepted();
        const Kind kind = change->kind;
        // The folder the entry went into, wherever the node is now.
        const std::uint64_t into = change->to;
        if (kind == Kind::remove) {
            finish(*state, sequence);
            state->note(log::Level::notice, "'" + node->name + "' removed");
            state->forgetIfUnused(node);
        } else {
            // The answer's item is recorded with the entry's end, below,
            // before the upload is told of.
            finishUnrecorded(*state, sequence);
            bool again = false;
            if (kind == Kind::create || kind == Kind::content) {
                if (!node->isFolder) again = acceptContent(*state, *node, sent, item->itemVersion());
                node->base = item->itemVersion();
            } else if (node->item) {
                // A move leaves the content as it was, though the worker's
                // version moves with it: the copy and the written content
                // are of the new version too.
                const auto before = node->item->itemVersion();
                if (node->contentVersion == before) node->contentVersion = item->itemVersion();
                if (node->base == before) node->base = item->itemVersion();
            }
            // The times are the replica's own for what was accepted.
            node->timesVersion = item->itemVersion().contentVersion;
            if (const auto other = state->inodeOf(item->itemIdentifier()); other != 0 && other != node->inode) {
                // A listing brought the item meanwhile: one node stays.
                if (auto duplicate = state->node(other)) {
                    invalidations.push_back({state->inodeOf(duplicate->parentIdentifier), duplicate->name, other});
                    state->unlinkName(*duplicate);
                    state->byIdentifier.erase(duplicate->identifier);
                    state->dropFiles(*duplicate);
                    state->nodes.erase(other);
                    state->persistGone(other);
                }
            }
            state->upsert(item, node->inode, &invalidations);
            // The duplicate may have held the name.
            state->link(*node);
            state->persistEnding(*node, sequence);
            sendWrittenAfter(*state, *node, again);
            if (kind == Kind::move) sendUncarriedBytes(*state, *node);
            if (kind == Kind::create) {
                state->note(log::Level::notice, "'" + node->name + "' uploaded as " + item->itemIdentifier());
                // Its folder's version moved with it: the folder it was
                // made in, which the user may have moved it out of since.
                if (auto folder = state->node(into)) folder->versionMayHaveMoved = true;
            } else {
                state->note(log::Level::notice, "'" + node->name + "' uploaded");
            }
        }
    } else if (error && isUnreachable(*error)) {
        change->started = false;
        // Unreachable without a text: the request may have reached the
        // worker. With one, something answered that it was not taken (the
        // worker asks to retry, a lease was refused).
        if (!error->localizedDescription() || error->localizedDescription()->empty()) change->uncertain = true;
        if (change->uncertain) {
            keepSentBytes(*state, *node, sent);
        } else {
            releaseSending(*state, *node, sent);
        }
        waitBeforeGoingAgain(*state, "the worker could not be reached");
    } else if (error && isNoSuchItem(*error) && change->kind == Kind::remove) {
        finish(*state, sequence);
        state->forgetIfUnused(node);
    } else if (error && isNoSuchItem(*error) && change->kind == Kind::move && node->created()) {
        // What the worker no longer has may be the folder the item went
        // to: the check asks for the item itself.
        change->refusal = reasonOf(*error);
        state->checks.push_back(sequence);
    } else if (error && isNoSuchItem(*error) && change->kind != Kind::create) {
        // Gone elsewhere: a file with unsent changes is created again.
        releaseSending(*state, *node, sent);
        finish(*state, sequence);
        if (node->linked) state->removeElsewhere(node, &invalidations);
    } else if (error && change->kind == Kind::create && isIdentityReuse(*error) && !change->uncertain &&
               change->attempts < identityRetries) {
        // The extension proposes a fresh identifier next time.
        releaseSending(*state, *node, sent);
        change->started = false;
    } else if (error && change->uncertain && isConflict(*error) && change->kind != Kind::remove) {
        // An earlier attempt may have arrived: checked on the sender's
        // thread before it counts as refused.
        keepSentBytes(*state, *node, sent);
        state->inFlightSends[sequence] = sent;
        change->refusal.clear();
        state->checks.push_back(sequence);
    } else if (error && isConflict(*error) && change->kind == Kind::move && node->created() &&
               change->newerBases < newerBaseRetries) {
        // The item may have changed elsewhere where it was: checked on the
        // sender's thread, and moved again at its newer version.
        change->refusal = reasonOf(*error);
        state->checks.push_back(sequence);
    } else {
        releaseSending(*state, *node, sent);
        node->refusal = error ? reasonOf(*error) : "no item was answered";
        const Kind kind = change->kind;
        finishUnrecorded(*state, sequence);
        if ((kind == Kind::move || kind == Kind::remove) && node->created()) {
            // The extension keeps the item where it was: it is back there
            // at once, before a change that takes its name here can go,
            // and asked for again.
            comeBack(*state, node, node->item, &invalidations);
            state->rereads.push_back(node->identifier);
        }
        const std::string failed = "'" + node->name + "' failed: " + node->refusal;
        if (kind == Kind::create) moveOnOrListAgain(*state, *node, error && isConflict(*error), &invalidations);
        state->persistEnding(*node, sequence);
        state->note(log::Level::error, failed);
    }
    state->wakeSender();
    invalidateAfter(*state, lock, invalidations);
}

// A refused entry whose earlier attempt may have arrived, or a move refused
// as a conflict or as one of an item the worker does not have (the folder
// it went to may be what is gone). When the worker holds exactly the bytes
// sent, at the place sent, the entry was accepted. A move of an item the
// worker no longer has is of one removed elsewhere. A move refused because
// the item changed elsewhere while it stayed where this drive knew it (a new
// content, say, which a new name does not conflict with) goes again at the
// version the worker has; bytes written here stay a conflict of their own.
// A create or content change that cannot be checked (its folder's listing,
// its item's read or its bytes' fetch fails) goes again after a pause, a
// few times. Else it is refused. On the sender's thread.
void check(State& state, std::uint64_t sequence) {
    Kind kind = Kind::content;
    std::shared_ptr<Node> node;
    std::string parentIdentifier;
    std::string name;
    std::optional<std::filesystem::path> file;
    ItemVersion base;
    // The item the replica had when the check began.
    ItemPointer known;
    {
        auto lock = state.acquire();
        const auto* change = state.queue.find(sequence);
        if (!change) return;
        node = state.node(change->node);
        if (!node) return;
        kind = change->kind;
        name = change->name;
        if (kind == Kind::create || kind == Kind::move) {
            if (const auto to = state.node(change->to)) parentIdentifier = to->identifier;
        }
        known = node->item;
        const auto sent = state.inFlightSends.find(sequence);
        if (sent != state.inFlightSends.end()) file = sent->second.file;
        base = node->base;
    }
    const std::string bytes = file ? slurp(*file) : std::string();
    ItemPointer arrived;
    // Where the extension keeps an item whose move did not arrive, and
    // whether it answered that it has no such item.
    ItemPointer kept;
    bool gone = false;
    // What the worker could not be asked (a listing or an item read that
    // failed, bytes that could not be fetched): the check cannot tell, and
    // the entry goes again rather than count as refused.
    std::string unanswered;
    if (kind == Kind::content) {
        bool noSuchItem = false;
        auto now = itemNow(state, node->identifier, &noSuchItem);
        if (!now && !noSuchItem) unanswered = "its item could not be read";
        if (now && now->itemVersion() != base) {
            const auto holds = holdsBytes(state, now, bytes);
            if (!holds) unanswered = "its bytes could not be fetched";
            if (holds.value_or(false)) arrived = now;
        }
    } else if (kind == Kind::move) {
        kept = itemNow(state, node->identifier, &gone);
        if (kept && kept->parentItemIdentifier() == parentIdentifier && kept->filename() == name) {
            arrived = std::exchange(kept, nullptr);
        }
    } else {
        std::vector<ItemPointer> children;
        if (const int error = listAll(state, parentIdentifier, children); error == 0) {
            for (const auto& child : children) {
                if (child->filename() != name || child->isFolder() != node->isFolder) continue;
                const auto holds = node->isFolder ? std::optional<bool>(true) : holdsBytes(state, child, bytes);
                if (!holds) unanswered = "its bytes could not be fetched";
                if (holds.value_or(false)) arrived = child;
            }
        } else if (error != ENOENT) {
            // A folder the worker no longer has holds nothing.
            unanswered = "its folder could not be listed (error " + std::to_string(error) + ")";
        }
    }
    auto lock = state.acquire();
    auto* change = state.queue.find(sequence);
    if (!change) return;
    const auto found = state.inFlightSends.find(sequence);
    const auto sent = found != state.inFlightSends.end() ? found->second : State::InFlightSend{};
    if (found != state.inFlightSends.end()) state.inFlightSends.erase(found);
    std::vector<KernelInvalidation> invalidations;
    if (arrived && state.inodeOf(arrived->itemIdentifier()) != 0 &&
        state.inodeOf(arrived->itemIdentifier()) != node->inode) {
        arrived = nullptr;
    }
    if (!arrived && !unanswered.empty() && change->unchecked < uncheckedRetries) {
        // Still uncertain, with the bytes it sent.
        keepSentBytes(state, *node, sent);
        change->started = false;
        ++change->unchecked;
        waitBeforeGoingAgain(state, "'" + node->name + "' may have arrived, but " + unanswered);
        state.wakeSender();
        return;
    }
    if (!arrived && !kept && gone) {
        // Removed elsewhere: a file with unsent changes is created again.
        releaseSending(state, *node, sent);
        finish(state, sequence);
        if (node->linked) state.removeElsewhere(node, &invalidations);
        state.wakeSender();
        invalidateAfter(state, lock, invalidations);
        return;
    }
    // Heard of meanwhile, a newer item than the one the check began with
    // is judged by the next answer instead.
    const bool unchangedHere = known && node->item && node->item->itemVersion() == known->itemVersion();
    const bool changedWhereItWas = kept && kept->itemIdentifier() == node->identifier && node->item &&
                                   kept->itemVersion() != node->item->itemVersion() &&
                                   kept->parentItemIdentifier() == node->item->parentItemIdentifier() &&
                                   kept->filename() == node->item->filename();
    if (!arrived && unchangedHere && changedWhereItWas && node->created() && node->linked &&
        change->newerBases < newerBaseRetries && !nameTakenHere(state, *node)) {
        // The move queued keeps the node where the user put it.
        state.upsert(kept, node->inode, &invalidations);
        ++change->newerBases;
        change->started = false;
        change->uncertain = false;
        change->refusal.clear();
        state.note(log::Level::notice,
                   "'" + node->name + "' changed elsewhere; its move goes again at the newer version");
        state.wakeSender();
        invalidateAfter(state, lock, invalidations);
        return;
    }
    const std::string refusal = change->refusal.empty() ? "refused as a conflict by the worker" : change->refusal;
    const auto* checked = state.queue.find(sequence);
    const std::uint64_t folder = checked->kind == Kind::create ? checked->to : 0;
    // The entry's end is recorded with what the check found, below, before
    // the upload or the refusal is told of.
    finishUnrecorded(state, sequence);
    if (arrived) {
        node->refusal.clear();
        node->acceptedSerial = ++state.acceptSerial;
        node->timesVersion = arrived->itemVersion().contentVersion;
        bool again = false;
        if (kind != Kind::move) {
            if (!node->isFolder) again = acceptContent(state, *node, sent, arrived->itemVersion());
            node->base = arrived->itemVersion();
        }
        // The extension never heard the answer: the version it keeps of
        // the folder the create went into, or of the folder moved, is old.
        // Recorded before the entry's end, so that a host that ends in
        // between still reads that version before the next create in it.
        if (auto moved = folder != 0 ? state.node(folder) : (node->isFolder ? node : nullptr); moved && moved->inode != DriveFilesystem::rootInode) {
            moved->receiptMayBeStale = true;
            moved->versionMayHaveMoved = true;
            if (moved != node) state.persist(*moved);
        }
        state.upsert(arrived, node->inode, &invalidations);
        state.persistEnding(*node, sequence);
        sendWrittenAfter(state, *node, again);
        if (kind == Kind::move) sendUncarriedBytes(state, *node);
        state.note(log::Level::notice, "'" + node->name + "' had arrived before the worker went away; it is uploaded");
    } else {
        releaseSending(state, *node, sent);
        node->refusal = refusal;
        if (kind == Kind::move && node->created()) {
            // Back where the extension keeps it, as after any refused move;
            // asked for again when the check could not tell where.
            comeBack(state, node, kept ? kept : node->item, &invalidations);
            if (!kept) state.rereads.push_back(node->identifier);
        }
        const std::string failed = "'" + node->name + "' failed: " + node->refusal;
        if (kind == Kind::create) moveOnOrListAgain(state, *node, true, &invalidations);
        state.persistEnding(*node, sequence);
        state.note(log::Level::error, failed);
    }
    state.wakeSender();
    invalidateAfter(state, lock, invalidations);
}

}  // namespace orvel::platform::file_provider::fuse::detail
