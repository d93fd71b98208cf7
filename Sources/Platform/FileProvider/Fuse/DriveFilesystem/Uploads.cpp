#include "Platform/FileProvider/Fuse/DriveFilesystem/Uploads.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ReplicaRecords.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/SendHolds.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"

namespace orvel::platform::file_provider::fuse::detail {

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using Kind = QueuedChange::Kind;

// How often the sender looks at the injected clock while it waits.
constexpr std::chrono::milliseconds senderTick{20};
// A create refused because its logical identifier was used before gets a
// fresh one from the extension when it goes again, this many times.
constexpr int identityRetries = 3;

bool isUnreachable(const ExtensionError& error) {
    return error.domain() == ExtensionError::fileProviderDomain &&
           error.code() == ExtensionError::Code::serverUnreachable;
}
bool isNoSuchItem(const ExtensionError& error) {
    return error.domain() == ExtensionError::fileProviderDomain && error.code() == ExtensionError::Code::noSuchItem;
}
bool isConflict(const ExtensionError& error) {
    return error.localizedDescription() && error.localizedDescription()->starts_with(conflictRefusal);
}
bool isIdentityReuse(const ExtensionError& error) {
    return isConflict(error) && error.localizedDescription()->find("identity_reuse:") != std::string::npos;
}
std::string reasonOf(const ExtensionError& error) {
    if (error.localizedDescription() && !error.localizedDescription()->empty()) return *error.localizedDescription();
    return "error " + std::to_string(error.code());
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One started entry, as handed to the extension.
struct Send {
    std::uint64_t sequence = 0;
    Kind kind = Kind::content;
    std::uint64_t to = 0;
    std::shared_ptr<Node> node;
    std::string parentIdentifier;
    std::string name;
    std::optional<std::filesystem::path> file;
    bool readFolderVersion = false;
};

// Ends an entry in the replica, when it is still queued; its end is recorded
// by the caller, with what the entry's answer changed
// (State::persistEnding). The lock held.
bool finishUnrecorded(State& state, std::uint64_t sequence) {
    const auto* change = state.queue.find(sequence);
    if (!change) return false;
    state.countQueued(*change, -1);
    state.queue.finish(sequence);
    return true;
}

// Ends an entry (the lock held).
void finish(State& state, std::uint64_t sequence) {
    if (finishUnrecorded(state, sequence)) state.record(doneRecord(sequence));
}

void invalidateAfter(State& state, std::unique_lock<std::mutex>& lock, const std::vector<KernelInvalidation>& changes) {
    if (changes.empty() || !state.invalidate) return;
    auto invalidate = state.invalidate;
    lock.unlock();
    invalidate(changes);
    lock.lock();
}

// The entries that may go now, marked started (the lock held); what it
// moved here is told to the kernel (`invalidations`).
std::vector<Send> choose(State& state, std::vector<KernelInvalidation>* invalidations) {
    std::vector<Send> sends;
    if (!state.sending || state.stopping || state.clock->monotonicMillis() < state.waitUntil) return sends;
    std::vector<std::uint64_t> ended;
    std::vector<std::uint64_t> unneeded;
    std::vector<std::pair<std::uint64_t, Passing>> passed;
    std::vector<std::uint64_t> candidates;
    const auto capacity = std::max<std::size_t>(state.options.uploadsInFlight, 1);
    // Entries held until closed are passed over; a few more are looked at.
    std::size_t held = 0;
    state.queue.forEachReady([&](std::uint64_t sequence) {
        candidates.push_back(sequence);
        const auto& change = *state.queue.find(sequence);
        if (waits(holdOf(state, change, state.node(change.node).get()))) ++held;
        return candidates.size() < capacity + held + 64;
    });
    for (const auto sequence : candidates) {
        if (state.inFlight >= capacity) break;
        auto& change = *state.queue.find(sequence);
        auto node = state.node(change.node);
        const Hold hold = holdOf(state, change, node.get());
        if (hold == Hold::untilMovedOut) {
            auto passing = passingOf(state, sequence);
            if (passing.any()) passed.emplace_back(sequence, std::move(passing));
        }
        if (waits(hold)) continue;
        if (hold == Hold::never) {
            ended.push_back(sequence);
            continue;
        }
        if (change.kind == Kind::content && !node->dirty() && !node->sentBefore) {
            // Nothing was written since the content the worker took: the
            // file was opened for writing and closed unwritten while a send
            // of it was out.
            unneeded.push_back(sequence);
            continue;
        }
        const bool carriesContent = (change.kind == Kind::create && !node->isFolder) || change.kind == Kind::content;
        // An attempt that may have arrived goes again with what it sent; the
        // content written since follows it.
        const bool again = carriesContent && node->sentBefore.has_value();
        const auto& carried = again ? node->sentBefore : node->content;
        std::uint64_t bytes = 0;
        if (carriesContent && carried) {
            bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize(*carried), 0));
            if (state.bytesInFlight > 0 && state.bytesInFlight + bytes > state.options.uploadBytesInFlight) break;
        }
        Send send;
        send.sequence = sequence;
        send.kind = change.kind;
        send.to = change.to;
        send.node = node;
        send.name = change.name;
        if (change.kind == Kind::create || change.kind == Kind::move) {
            send.parentIdentifier = state.node(change.to)->identifier;
        }
        if (again) {
            node->sending = node->sentBefore;
            send.file = node->sentBefore;
        } else if (carriesContent) {
            if (!node->content) {
                // A file never written: its copy is made empty.
                try {
                    auto made = state.files->createFile();
                    ::close(made.descriptor);
                    node->content = made.path;
                    node->contentSize = 0;
                } catch (const HostFileStoreError& error) {
                    state.note(log::Level::error, std::string("'") + node->name + "' not sent: " + error.what());
                    continue;
                }
            }
            node->sending = node->content;
            send.file = node->content;
        }
        send.readFolderVersion = node->isFolder && node->versionMayHaveMoved &&
                                 (change.kind == Kind::move || change.kind == Kind::remove);
        change.started = true;
        ++change.attempts;
        ++state.inFlight;
        state.bytesInFlight += bytes;
        // Bytes sent again beside a writer's copy are not the written
        // content: accepted, they leave it to be sent.
        const bool beside = again && node->sentBefore != node->content;
        state.inFlightSends[sequence] =
            State::InFlightSend{bytes, beside ? node->sentGeneration : node->generation, send.file};
        sends.push_back(std::move(send));
    }
    for (const auto sequence : unneeded) finish(state, sequence);
    for (const auto sequence : ended) {
        const auto* change = state.queue.find(sequence);
        if (auto node = state.node(change->node); node && node->refusal.empty()) {
            node->refusal = change->kind == Kind::create || change->kind == Kind::move
                                ? folderNotCreated
                                : "the item was never created";
            state.persist(*node);
            state.note(log::Level::error, "'" + node->name + "' failed: " + node->refusal);
        }
        if (auto node = state.node(change->node); node && change->kind == Kind::move) {
            state.noteMovedOut(change->from, *node);
        }
        finish(state, sequence);
    }
    // A removal waiting for an item moved out of its folder goes again
    // behind what it held up, or what takes the name it frees moves on
    // (passingOf).
    for (const auto& [sequence, passing] : passed) {
        for (const auto create : passing.movingOn) {
            const auto* change = state.queue.find(create);
            const auto made = change ? state.node(change->node) : nullptr;
            if (made && !change->started) state.moveOn(*made, create, invalidations);
        }
        if (!passing.movingOn.empty()) continue;
        for (const auto removal : withRemovalsAbove(state, sequence)) state.queueAgain(removal);
    }
    return sends;
}

void comeBack(State& state, const std::shared_ptr<Node>& node, const ItemPointer& item,
              std::vector<KernelInvalidation>* invalidations);

// A folder removed here that an item the extension keeps comes back into
// comes back too, as do the removed folders it is in (the lock held). Its
// removal waits behind its children's, so it has not gone: it is dropped,
// since the extension would take the kept item with it. So is one a host
// ended with (uncertain once it starts again), which waited behind the kept
// item's change as well, and one whose folder such a host still shows (it
// ended between the removal's record and the folder's). A removal that went
// in this run is left to the extension's answer, as is one behind a change
// of the kept node's that leaves the folder (the node was removed here
// again: that change's answer decides), one whose kept node has a removal
// or move queued since (it waits for that change, Node::movedOut, whatever
// else of the folder is queued before it), and a folder with other changes
// queued.
void keepFolderOfKeptItem(State& state, const std::shared_ptr<Node>& node, const std::string& identifier,
                          std::vector<KernelInvalidation>* invalidations) {
    auto folder = state.node(state.inodeOf(identifier));
    if (!folder || !folder->item || folder->inode == DriveFilesystem::rootInode) return;
    if (node) {
        for (const auto own : state.queue.ofNode(node->inode)) {
            const auto& change = *state.queue.find(own);
            if (change.from == folder->inode) return;
            // Removed or moved on here since: that change takes the item out
            // of the folder, and the folder's removal waits for its answer.
            if (change.kind == Kind::remove || change.kind == Kind::move) {
                state.noteMovedOut(folder->inode, *node);
                return;
            }
        }
    }
    const auto queued = state.queue.ofNode(folder->inode);
    if (queued.size() != 1) return;
    const auto sequence = queued.front();
    const auto* removal = state.queue.find(sequence);
    if (removal->kind != Kind::remove || removal->started || (removal->uncertain && removal->attempts > 0)) return;
    finishUnrecorded(state, sequence);
    comeBack(state, folder, folder->item, invalidations);
    state.persistEnding(*folder, sequence);
    state.note(log::Level::notice, "'" + folder->name + "' is kept: the worker keeps an item in it");
}

// The item the extension keeps, as it gave it, takes its place in the
// replica (the lock held): a node removed here is linked again, into its
// folder brought back if that was removed here too (keepFolderOfKeptItem),
// a node moved here goes back unless a queued move places it, and a node
// made here that holds the name moves on (see makeRoomFor). A node removed
// here with a change queued since stays removed.
void comeBack(State& state, const std::shared_ptr<Node>& node, const ItemPointer& item,
              std::vector<KernelInvalidation>* invalidations) {
    if (!item) return;
    keepFolderOfKeptItem(state, node, item->parentItemIdentifier(), invalidations);
    if (node && !node->linked && node->queued == 0) {
        node->linked = true;
        node->parentIdentifier.clear();
        node->name.clear();
    }
    state.upsert(item, 0, invalidations);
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
        // The entries that were out together fail together: the wait grows
        // once for them, not once each.
        const auto now = state->clock->monotonicMillis();
        if (state->waitUntil <= now) {
            const auto first = std::max<std::int64_t>(state->options.firstRetryWait.count(), 1);
            state->nextWait = state->nextWait == 0 ? first
                                                   : std::min<std::int64_t>(state->nextWait * 2,
                                                                            state->options.longestRetryWait.count());
            state->waitUntil = now + state->nextWait;
            state->note(log::Level::notice, "the worker could not be reached; " +
                                                std::to_string(state->queue.size()) + " change(s) wait " +
                                                std::to_string(state->nextWait) + " ms before they go again");
        }
    } else if (error && isNoSuchItem(*error) && change->kind == Kind::remove) {
        finish(*state, sequence);
        state->forgetIfUnused(node);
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

void refreshFolderReceipt(State& state, std::uint64_t inode);

// Hands a started entry to the extension; on the sender's thread.
void issue(State& state, const Send& send) {
    if (send.readFolderVersion) readMovedFolderVersion(state, send.node);
    if (send.kind == Kind::create && send.to != DriveFilesystem::rootInode) refreshFolderReceipt(state, send.to);
    ItemPointer item;
    ItemVersion base;
    std::string identifier;
    std::uint64_t inode = 0;
    bool folder = false;
    {
        auto lock = state.acquire();
        item = send.node->item;
        base = send.node->base;
        identifier = send.node->identifier;
        inode = send.node->inode;
        folder = send.node->isFolder;
    }
    std::weak_ptr<State> weak = state.shared_from_this();
    const auto sequence = send.sequence;
    if (send.kind != Kind::create && !item) {
        // Gone meanwhile.
        answered(weak, sequence, nullptr, ExtensionError::fileProvider(ExtensionError::Code::noSuchItem));
        return;
    }
    auto mutation = [weak, sequence](ItemPointer answer, std::uint32_t, bool, std::optional<ExtensionError> error) {
        answered(weak, sequence, std::move(answer), std::move(error));
    };
    const auto size = send.file ? std::optional<std::int64_t>(fileSize(*send.file)) : std::nullopt;
    switch (send.kind) {
        case Kind::create: {
            auto made = std::make_shared<BasicFileProviderItem>();
            made->identifier = localItemIdentifier(inode);
            made->parentIdentifier = send.parentIdentifier;
            made->name = send.name;
            made->type = std::string(folder ? ItemContentType::folder : ItemContentType::data);
            made->size = size;
            std::uint32_t fields = ItemFields::filename | ItemFields::parentItemIdentifier;
            if (!folder) fields |= ItemFields::contents;
            state.extension->createItem(made, fields, folder ? std::nullopt : send.file, mutation);
            break;
        }
        case Kind::content: {
            auto changed = std::make_shared<BasicFileProviderItem>(BasicFileProviderItem::copyOf(*item));
            changed->size = size;
            if (base.contentVersion.empty() && base.metadataVersion.empty()) base = item->itemVersion();
            state.extension->modifyItem(changed, base, ItemFields::contents, send.file, mutation);
            break;
        }
        case Kind::move: {
            auto moved = std::make_shared<BasicFileProviderItem>(BasicFileProviderItem::copyOf(*item));
            std::uint32_t fields = 0;
            if (moved->name != send.name) {
                fields |= ItemFields::filename;
                moved->name = send.name;
            }
            if (moved->parentIdentifier != send.parentIdentifier) {
                fields |= ItemFields::parentItemIdentifier;
                moved->parentIdentifier = send.parentIdentifier;
            }
            if (fields == 0) {
                answered(weak, sequence, item, std::nullopt);
                break;
            }
            state.extension->modifyItem(moved, item->itemVersion(), fields, std::nullopt, mutation);
            break;
        }
        case Kind::remove:
            state.extension->deleteItem(identifier, item->itemVersion(), 0,
                                        [weak, sequence, item](std::optional<ExtensionError> error) {
                                            answered(weak, sequence, error ? nullptr : item, std::move(error));
                                        });
            break;
    }
}

// The item the extension has now, and whether it answered that it has no
// such item; on the sender's thread.
ItemPointer itemNow(State& state, const std::string& identifier, bool* noSuchItem = nullptr) {
    CompletionSlot<std::pair<ItemPointer, std::optional<ExtensionError>>> slot;
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->item(identifier, [deliver](ItemPointer item, std::optional<ExtensionError> error) {
        deliver({std::move(item), std::move(error)});
    });
    auto answer = state.await(slot, deadline);
    if (noSuchItem) *noSuchItem = answer && answer->second && isNoSuchItem(*answer->second);
    return answer && !answer->second ? answer->first : nullptr;
}

// The extension sends the version it last heard of a folder with each
// create in it; when that may be old (Node::receiptMayBeStale), the folder
// is renamed to its own name through the extension first, which records the
// version the worker answers. On the sender's thread.
void refreshFolderReceipt(State& state, std::uint64_t inode) {
    std::string identifier;
    {
        auto lock = state.acquire();
        auto folder = state.node(inode);
        if (!folder || !folder->receiptMayBeStale || !folder->item) return;
        identifier = folder->identifier;
    }
    auto now = itemNow(state, identifier);
    if (!now) return;
    auto same = std::make_shared<BasicFileProviderItem>(BasicFileProviderItem::copyOf(*now));
    CompletionSlot<MutationResult> slot;
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->modifyItem(same, now->itemVersion(), ItemFields::filename, std::nullopt,
                                [deliver](ItemPointer item, std::uint32_t, bool, std::optional<ExtensionError> error) {
                                    deliver(MutationResult{std::move(item), false, std::move(error)});
                                });
    auto answer = state.await(slot, deadline);
    auto lock = state.acquire();
    auto folder = state.node(inode);
    if (folder && answer && !answer->error && answer->item) {
        folder->item = answer->item;
        folder->receiptMayBeStale = false;
        folder->versionMayHaveMoved = false;
        folder->acceptedSerial = ++state.acceptSerial;
        state.persist(*folder);
    }
}

// Whether the extension's content of `item` is `bytes`; on the sender's
// thread.
bool holdsBytes(State& state, const ItemPointer& item, const std::string& bytes) {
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
    if (!answer || !answer->contents) return false;
    const bool same = !answer->error && slurp(*answer->contents) == bytes;
    files->remove(*answer->contents);
    return same;
}

// A refused entry whose earlier attempt may have arrived: when the worker
// holds exactly the bytes sent, at the place sent, the entry was accepted;
// else it is refused. On the sender's thread.
void check(State& state, std::uint64_t sequence) {
    Kind kind = Kind::content;
    std::shared_ptr<Node> node;
    std::string parentIdentifier;
    std::string name;
    std::optional<std::filesystem::path> file;
    ItemVersion base;
    {
        auto lock = state.acquire();
        const auto* change = state.queue.find(sequence);
        if (!change) return;
        node = state.node(change->node);
        if (!node) return;
        kind = change->kind;
        name = change->name;
        if (kind == Kind::create || kind == Kind::move) parentIdentifier = state.node(change->to)->identifier;
        const auto sent = state.inFlightSends.find(sequence);
        if (sent != state.inFlightSends.end()) file = sent->second.file;
        base = node->base;
    }
    const std::string bytes = file ? slurp(*file) : std::string();
    ItemPointer arrived;
    // Where the extension keeps an item whose move did not arrive.
    ItemPointer kept;
    if (kind == Kind::content) {
        auto now = itemNow(state, node->identifier);
        if (now && now->itemVersion() != base && holdsBytes(state, now, bytes)) arrived = now;
    } else if (kind == Kind::move) {
        kept = itemNow(state, node->identifier);
        if (kept && kept->parentItemIdentifier() == parentIdentifier && kept->filename() == name) {
            arrived = std::exchange(kept, nullptr);
        }
    } else {
        std::vector<ItemPointer> children;
        if (listAll(state, parentIdentifier, children) == 0) {
            for (const auto& child : children) {
                if (child->filename() == name && child->isFolder() == node->isFolder &&
                    (node->isFolder || holdsBytes(state, child, bytes))) {
                    arrived = child;
                }
            }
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
        state.note(log::Level::notice, "'" + node->name + "' had arrived before the worker went away; it is uploaded");
    } else {
        releaseSending(state, *node, sent);
        node->refusal = "refused as a conflict by the worker";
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

// An item refused a move or removal, or removed here and left by a host
// that ended, is asked for again: the replica takes the extension's place
// for it. A node removed here whose item the extension no longer has is
// forgotten; one it does not answer for stays. On the sender's thread.
void reread(State& state, const std::string& identifier) {
    bool noSuchItem = false;
    auto item = itemNow(state, identifier, &noSuchItem);
    if (!item) {
        if (!noSuchItem) return;
        // Removed here and gone there too.
        auto lock = state.acquire();
        auto node = state.node(state.inodeOf(identifier));
        if (node && !node->linked && node->queued == 0) state.forgetIfUnused(node);
        return;
    }
    auto lock = state.acquire();
    std::vector<KernelInvalidation> invalidations;
    comeBack(state, state.node(state.inodeOf(identifier)), item, &invalidations);
    invalidateAfter(state, lock, invalidations);
}

// The folder of a node made here whose create was refused as a conflict is
// listed again: the item of the extension's found at the node's name moves
// it on (State::makeRoomFor), and what goes into it goes again behind its
// new create. Once listed, what still waits for the node is judged as it
// is. After a listing that fails it keeps waiting, and the folder is
// listed again at the next signal of the working set (the worker is back
// then), which goes on to send it all when it finds the item. On the
// sender's thread.
void relist(State& state, const State::Relist& relist) {
    std::vector<KernelInvalidation> invalidations;
    const int error = listAgain(state, relist.folder, &invalidations);
    auto lock = state.acquire();
    auto node = state.node(relist.node);
    if (error != 0 && node && state.inTree(*node)) {
        // What waits for it keeps waiting (a removal of the folder an item
        // left, behind that item's move, would otherwise go and be refused).
        state.note(log::Level::error, "the folder of a refused create was not listed again: error " +
                                          std::to_string(error) + "; it is listed at the next signal");
        const bool known = std::any_of(state.relistsFailed.begin(), state.relistsFailed.end(),
                                       [&](const State::Relist& failed) { return failed.node == relist.node; });
        if (!known) state.relistsFailed.push_back(relist);
    } else if (node) {
        node->awaitsListing = false;
    }
    state.wakeSender();
    invalidateAfter(state, lock, invalidations);
}

void runSender(State* state) {
    for (;;) {
        std::vector<Send> sends;
        std::vector<std::uint64_t> checks;
        std::vector<std::string> rereads;
        std::vector<State::Relist> relists;
        std::vector<std::filesystem::path> discarded;
        std::vector<KernelInvalidation> invalidations;
        std::function<void(const std::vector<KernelInvalidation>&)> invalidate;
        {
            auto lock = state->acquire();
            // What the sender took last time is done.
            state->takenBySender = 0;
            for (;;) {
                if (state->stopping) {
                    for (const auto& file : state->discarded) state->files->remove(file);
                    state->discarded.clear();
                    return;
                }
                checks.swap(state->checks);
                rereads.swap(state->rereads);
                relists.swap(state->relists);
                discarded.swap(state->discarded);
                state->takenBySender = checks.size() + rereads.size() + relists.size() + discarded.size();
                sends = choose(*state, &invalidations);
                if (!sends.empty() || !checks.empty() || !rereads.empty() || !relists.empty() || !discarded.empty() ||
                    !invalidations.empty()) {
                    invalidate = state->invalidate;
                    break;
                }
                state->compactIfDue();
                state->queueChanged.wait_for(lock, senderTick);
            }
        }
        if (!invalidations.empty() && invalidate) invalidate(invalidations);
        for (const auto& file : discarded) state->files->remove(file);
        for (const auto sequence : checks) check(*state, sequence);
        for (const auto& identifier : rereads) reread(*state, identifier);
        for (const auto& listing : relists) relist(*state, listing);
        for (const auto& send : sends) issue(*state, send);
    }
}

}  // namespace

void startSender(State& state) { state.sender = std::thread([raw = &state] { runSender(raw); }); }

void stopSender(State& state) {
    {
        auto lock = state.acquire();
        state.stopping = true;
    }
    state.wakeSender();
    if (state.sender.joinable()) state.sender.join();
}

bool sendsPending(const State& state) {
    if (state.inFlight > 0 || state.takenBySender > 0 || !state.checks.empty() || !state.rereads.empty() ||
        !state.relists.empty() || !state.discarded.empty()) {
        return true;
    }
    if (!state.sending || state.clock->monotonicMillis() < state.waitUntil) return false;
    bool pending = false;
    state.queue.forEachReady([&](std::uint64_t sequence) {
        const auto& change = *state.queue.find(sequence);
        const Hold hold = holdOf(state, change, state.node(change.node).get());
        pending = !waits(hold) || (hold == Hold::untilMovedOut && passingOf(state, sequence).any());
        return !pending;
    });
    return pending;
}

void readMovedFolderVersion(State& state, const std::shared_ptr<Node>& node) {
    std::string identifier;
    {
        auto lock = state.acquire();
        if (!node->isFolder || !node->versionMayHaveMoved || !node->item) {
            return;
        }
        identifier = node->identifier;
    }
    auto read = itemNow(state, identifier);
    if (!read) return;
    auto lock = state.acquire();
    if (node->item && node->identifier == identifier && read->itemIdentifier() == identifier &&
        read->parentItemIdentifier() == node->item->parentItemIdentifier() &&
        read->filename() == node->item->filename()) {
        node->item = read;
        node->versionMayHaveMoved = false;
        state.persist(*node);
    }
}

}  // namespace orvel::platform::file_provider::fuse::detail
