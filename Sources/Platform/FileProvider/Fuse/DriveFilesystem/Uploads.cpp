#include "Platform/FileProvider/Fuse/DriveFilesystem/Uploads.hpp"

#include <algorithm>
#include <utility>

#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ReplicaRecords.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/SendHolds.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/UploadSteps.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"

namespace orvel::platform::file_provider::fuse::detail {

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using Kind = QueuedChange::Kind;

// How often the sender looks at the injected clock while it waits.
constexpr std::chrono::milliseconds senderTick{20};

}  // namespace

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

namespace {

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

// The entries that may go now, marked started (the lock held); what it
// moved here is told to the kernel (`invalidations`).
std::vector<Send> choose(State& state, std::vector<KernelInvalidation>* invalidations) {
    std::vector<Send> sends;
    if (!state.sending || state.stopping || state.listingsHoldingSends > 0 ||
        state.clock->monotonicMillis() < state.waitUntil) {
        return sends;
    }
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

}  // namespace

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

namespace {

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
        if (state.chosenNotIssued > 0) --state.chosenNotIssued;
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

}  // namespace

// The item the extension has now, and whether it answered that it has no
// such item; on the sender's thread.
ItemPointer itemNow(State& state, const std::string& identifier, bool* noSuchItem) {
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

namespace {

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
                state->chosenNotIssued = sends.size();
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
