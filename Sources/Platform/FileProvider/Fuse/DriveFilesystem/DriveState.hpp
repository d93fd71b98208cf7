#pragma once

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveNode.hpp"
#include "Platform/FileProvider/Fuse/ServingHandOver.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/UploadQueue.hpp"
#include "Platform/FileProvider/Fuse/ReplicaJournal.hpp"

namespace orvel::platform::file_provider::fuse {

namespace detail {

// The size of a file of the host's store; 0 when it cannot be read.
inline std::int64_t fileSize(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

}  // namespace detail

// The replica, open handles, the sync anchor and the queue, behind one lock
// that is never held across a call to the extension. Shared with the
// completions of the queue's sends, which may come after the drive is gone.
struct DriveFilesystem::State : std::enable_shared_from_this<DriveFilesystem::State> {
    using MutationResult = detail::MutationResult;
    using QueuedChange = detail::QueuedChange;

    struct Handle {
        std::uint64_t inode = 0;
        int descriptor = -1;
        bool writable = false;
    };

    std::shared_ptr<ReplicatedExtension> extension;
    std::shared_ptr<system::Clock> clock;
    std::shared_ptr<HostFileStore> files;
    Options options;
    std::unique_ptr<ReplicaJournal> journal;
    // Whether a record was not written since the journal was last rewritten
    // whole: fsync and a written file's release then answer EIO, for what
    // they made durable does not outlive the host. Shared with the
    // journal's thread, which must not hold the state itself (the journal
    // would then be destroyed on its own thread).
    std::shared_ptr<std::atomic<bool>> journalIncomplete = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Node>> nodes;
    std::map<std::string, std::uint64_t> byIdentifier;
    std::map<std::pair<std::string, std::string>, std::uint64_t> byName;
    std::map<std::uint64_t, Handle> handles;
    std::uint64_t nextInode = rootInode + 1;
    // Inodes below this one may have been handed out by an earlier run.
    std::uint64_t reservedInodes = 0;
    std::uint64_t nextHandle = 1;
    std::optional<SyncAnchor> anchor;
    // Whether the root item holds a real answer; until one comes, the root
    // is asked for again, at most this often on reads.
    bool rootAnswered = false;
    std::int64_t rootAskedAgainAt = 0;
    static constexpr std::int64_t rootAskAgainMillis = 500;
    // Whether destruction leaves the files holding unsent changes in place.
    bool keepUnsentOnDestruction = false;
    std::function<void(const std::vector<KernelInvalidation>&)> invalidate;
    // Told when a fetch of a node's bytes ends (Node::fetching).
    std::condition_variable fetchEnded;

    // The queue.
    detail::UploadQueue queue{rootInode};
    std::condition_variable queueChanged;
    // Whether entries may start (those a journal kept not before start()),
    // and whether the drive ends.
    bool sending = true;
    bool stopping = false;
    // Listings started again because the worker's tree moved on: no entry
    // starts while one runs (see listAll).
    std::size_t listingsHoldingSends = 0;
    std::size_t inFlight = 0;
    // Of those, the ones the sender has chosen and not yet handed to the
    // extension: they go after the checks and listings it took with them.
    std::size_t chosenNotIssued = 0;
    std::uint64_t bytesInFlight = 0;
    // While the worker cannot be reached: no entry starts before this time,
    // and the next wait is this long.
    std::int64_t waitUntil = 0;
    std::int64_t nextWait = 0;
    std::thread sender;
    // What a started entry holds: the content bytes it counts against the
    // cap, the write count its content had, the file handed over.
    struct InFlightSend {
        std::uint64_t bytes = 0;
        std::uint64_t generation = 0;
        std::optional<std::filesystem::path> file;
    };
    std::map<std::uint64_t, InFlightSend> inFlightSends;
    // Refused entries whose earlier attempt may have arrived, checked
    // against the worker on the sender's thread; and items asked for again
    // after a refusal, or removed here and left by a host that ended.
    std::vector<std::uint64_t> checks;
    std::vector<std::string> rereads;
    std::vector<std::filesystem::path> discarded;
    // Folders listed again because a create in them was refused as a
    // conflict, each with the node refused (see Node::awaitsListing).
    struct Relist {
        std::string folder;
        std::uint64_t node = 0;
    };
    std::vector<Relist> relists;
    // Those whose listing failed, listed again at the next signal of the
    // working set (see DriveFilesystem::signalWorkingSet); what waits for
    // their nodes waits until then.
    std::vector<Relist> relistsFailed;
    // Puts them back with the relists, each node still refused, not created
    // and in the drive's tree; for the others what waited is judged now.
    void relistFailedAgain();
    // How many of those the sender has taken and not yet done: a check is
    // out of `checks` and not in flight while it asks the worker.
    std::size_t takenBySender = 0;
    // Counts accepted sends: a listing begun before an acceptance does not
    // take the accepted entry for one removed elsewhere.
    std::uint64_t acceptSerial = 0;

    ~State();

    // The deadline of a call made now: taken before the call, since the
    // extension may answer (or the clock move) before the call returns.
    std::int64_t deadline() const { return clock->monotonicMillis() + options.callTimeout.count(); }
    std::int64_t nowNanos() const { return clock->wallMillis() * 1'000'000; }

    // Waits for the extension's answer; a serving thread hands its turn at
    // the kernel's device over first.
    template <class T>
    std::optional<T> await(CompletionSlot<T>& slot, std::int64_t deadlineMillis) {
        handOverServing();
        return slot.wait(*clock, deadlineMillis);
    }

    void note(log::Level level, const std::string& message) const {
        if (options.logger) {
            options.logger->log(level, message);
        }
    }

    std::unique_lock<std::mutex> acquire() { return std::unique_lock(mutex); }

    // All below with the lock held.
    std::shared_ptr<Node> node(std::uint64_t inode) const {
        const auto found = nodes.find(inode);
        return found == nodes.end() ? nullptr : found->second;
    }
    std::shared_ptr<Node> child(const Node& parent, const std::string& name) const {
        const auto found = byName.find({parent.identifier, name});
        return found == byName.end() ? nullptr : node(found->second);
    }
    std::uint64_t inodeOf(const std::string& identifier) const {
        const auto found = byIdentifier.find(identifier);
        return found == byIdentifier.end() ? 0 : found->second;
    }
    std::shared_ptr<Node> parentOf(const Node& child) const { return node(inodeOf(child.parentIdentifier)); }
    bool hasChildren(const Node& folder) const {
        const auto found = byName.lower_bound({folder.identifier, std::string()});
        return found != byName.end() && found->first.first == folder.identifier;
    }
    std::vector<std::shared_ptr<Node>> childrenOf(const Node& folder) const;
    // Whether the node is in a folder made here that the extension has not
    // created, and that folder in the drive's tree: only the user can have
    // put it there, and it goes with that folder (sendFolderAgain), so an
    // answer or a listing that places it elsewhere does not move it. One
    // whose folder is no longer in the tree (a folder above it was removed
    // elsewhere) is placed where the extension keeps it, as any item is.
    bool inFolderNotCreated(const Node& child) const;
    // Whether the node and every folder above it are linked up to the top.
    bool inTree(const Node& node) const;
    // Whether the extension still keeps in that folder an item the user
    // moved out of it here (Node::movedOut), one whose move has not gone
    // or that has a change still queued.
    bool keepsMovedOut(const Node& folder) const;
    // Notes an item of the extension's that `from` keeps and that the user
    // has moved out of it here, its move failed or refused (Node::movedOut).
    void noteMovedOut(std::uint64_t from, const Node& moved);
    // The queued removal of a folder removed here that has not gone, then
    // those of the removed folders it is in, each waiting for the one
    // before: innermost first, until one is not removed or its removal is
    // not queued, or has gone.
    std::vector<std::uint64_t> removalsFrom(const Node& folder) const;
    // An entry that has not gone goes again at the end of the queue, as it
    // is; queued again before its old entry ends (a host that ends between
    // the two has it twice, never not at all).
    void queueAgain(std::uint64_t sequence);

    void link(const Node& node) {
        if (node.inode != rootInode && node.linked) {
            byName[{node.parentIdentifier, node.name}] = node.inode;
        }
    }
    void unlinkName(const Node& node) {
        const auto found = byName.find({node.parentIdentifier, node.name});
        if (found != byName.end() && found->second == node.inode) {
            byName.erase(found);
        }
    }

    // Whether the node's copy is its content now: its written content, the
    // content of the cached version, or a copy a program holds open for
    // writing, whatever version the drive heard of since (what it writes
    // goes into that copy, and out at the version it was made from).
    bool holdsContent(const Node& node) const;

    bool writable(const Node& node) const {
        return node.item ? (node.item->capabilities() & ItemCapabilities::allowsWriting) != 0
                         : node.inode != rootInode || rootAnswered;
    }
    EntryAttributes attributes(const Node& node) const;
    // The upload state attribute's text.
    std::string uploadState(const Node& node) const;

    std::shared_ptr<Node> newNode(std::uint64_t inode);
    std::uint64_t takeInode();
    // Gives a node made here the extension's identifier, moving its
    // children's names with it.
    void rename(Node& node, const std::string& identifier);

    // Records an item the extension gave: a known identifier updates its
    // node (moving its name when it moved, unless a queued change places it
    // itself or the user put it in a folder not created yet, see
    // inFolderNotCreated), an unknown one takes the node of `inodeHint` (an
    // item made here now named by the extension) or a new inode.
    // An unknown item at a name a create not answered yet went to (see
    // awaitsCreateAnswer) is that create's: nothing is kept of it, and
    // nullptr is answered.
    std::shared_ptr<Node> upsert(const ItemPointer& item, std::uint64_t inodeHint,
                                 std::vector<KernelInvalidation>* invalidations);
    // Two entries never share a name: the node of an item of the
    // extension's, about to take its place, moves a node made here that
    // holds that name and whose create has not gone on to the next free
    // name ("report 2.txt"), and its create takes that name. A create that
    // has gone, or may have arrived, is left to the extension's answer
    // (see moveOnAfterRefusedCreate).
    void makeRoomFor(const Node& item, std::vector<KernelInvalidation>* invalidations);
    // Moves a node made here to the next free name of its folder (neither an
    // entry there nor one a queued change names), with the queued change
    // that places it, when there is one; one whose create was refused goes
    // again there (sendAgain), queued before its new name is recorded.
    void moveOn(Node& holder, std::optional<std::uint64_t> placement, std::vector<KernelInvalidation>* invalidations);
    // A node made here whose create was refused after an item of the
    // extension's took its name here (the create had gone, or may have, so
    // makeRoomFor left it) moves on to the next free name; its create goes
    // again there.
    void moveOnAfterRefusedCreate(Node& node, std::vector<KernelInvalidation>* invalidations);
    // A node made here whose create was refused goes again, as it is now,
    // under the name it has now: a file with what was written since, a
    // folder with everything made in it (sendFolderAgain).
    void sendAgain(Node& node);
    // A folder made here goes again, and the creates of what was made in it
    // and the moves of what was moved into it, refused as "its folder was
    // not created" or still waiting for it, go again behind its new one (a
    // move behind what of the item is with the extension); in one write of
    // the journal that ends with the folder's create and node. The removal
    // of the folder such an item leaves (and of removed folders that one is
    // in), and a node made here that was refused at the name it frees, go
    // again behind its move.
    void sendFolderAgain(Node& folder);
    // Whether a queued move or removal of a node other than `except` frees
    // that name of that folder: an item of the extension's the user moved
    // away holds the name there until it goes.
    bool freedByAQueuedChange(std::uint64_t folder, const std::string& name, std::uint64_t except) const;
    // Whether a node made here is created at that name by an entry that is
    // with the extension, or may have reached it before an answer was lost
    // (the node may have moved since).
    bool awaitsCreateAnswer(const std::string& parentIdentifier, const std::string& name) const;
    void dropFiles(Node& node);
    // Removes a content file no entry holds any more on the sender's thread,
    // so that a kernel request does not wait for the disk to free it (a
    // host that ends first leaves it to the next start, which removes every
    // file the replica does not name).
    void discard(const std::filesystem::path& file);
    // Forgets a removed entry; its files go once no handle holds it.
    void remove(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations);
    // A node removed here and no longer needed (no handle, nothing queued)
    // is forgotten.
    void forgetIfUnused(const std::shared_ptr<Node>& node);
    // Forgets an entry the extension no longer has. A file holding written
    // changes it has not accepted stays, as a file made here: its queued
    // changes become a create with the user's bytes.
    void removeElsewhere(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations);
    // Whether the node holds bytes the extension never had: a file made here
    // and not created, or written since it was sent, or a folder holding
    // such a file.
    bool holdsUnsent(const Node& node) const;
    // An item of the extension's that is gone there, kept here as made here:
    // its identifier the host's own, no item, what was queued of it and has
    // not gone dropped; for a folder, what it holds of the extension's that
    // holds nothing unsent removed, and the rest kept the same way.
    void keepAsMadeHere(Node& node, std::vector<KernelInvalidation>* invalidations);

    // The journal: each kept change of the replica is a record, written
    // before the kernel is answered. A failure is logged and marks the
    // journal incomplete: the replica goes on in memory, and the journal is
    // rewritten whole at the sender's next pause.
    void persist(Node& node);
    // The node and, in the same write after it, the end of the queued
    // change whose answer changed it: a host that ends meanwhile never keeps
    // the change ended without what its answer changed (a torn write keeps
    // the node alone, and the change goes again).
    void persistEnding(Node& node, std::uint64_t sequence);
    void persistGone(std::uint64_t inode);
    void record(const ReplicaJournal::Record& record);
    void record(const std::vector<ReplicaJournal::Record>& records);
    // While one lives (the lock held throughout), the records of the
    // replica's changes are gathered and written in one append when it
    // ends: a host killed meanwhile keeps all of one operation or none of
    // it (a rename over a file never keeps the replaced file's removal
    // without the move that replaced it).
    class RecordBatch {
    public:
        explicit RecordBatch(State& state);
        ~RecordBatch();
        RecordBatch(const RecordBatch&) = delete;
        RecordBatch& operator=(const RecordBatch&) = delete;

    private:
        State& state_;
        bool outermost_ = false;
        std::vector<ReplicaJournal::Record> records_;
    };
    std::vector<ReplicaJournal::Record>* batch = nullptr;
    // Rewrites the journal with the live replica once it holds many more
    // records than that.
    void compactIfDue();
    // Builds the replica the journal holds.
    void recover();

    // The queue. enqueue() adds an entry (or finds the queued one that will
    // carry the change); the others keep the nodes' counts.
    void enqueue(QueuedChange change);
    // The written content of a node is queued: as its create when the
    // extension has no item for it, else as a content entry, unless one not
    // started yet will carry it.
    void enqueueContent(Node& node);
    void dropQueued(std::uint64_t sequence);
    void recordChange(const QueuedChange& change);
    void countQueued(const QueuedChange& change, int by);
    // The node is removed here: its queued changes that have not gone are
    // dropped when nothing else needs them, and a remove is queued when the
    // extension has (or may have) the item.
    void enqueueRemoval(Node& node, std::uint64_t fromFolder, const std::string& fromName);
    // The node moved here: queued as a move, or carried by its create when
    // that has not gone and nothing stands in the way; a node made here
    // whose create was refused goes again (sendAgain).
    void enqueueMove(Node& node, std::uint64_t fromFolder, const std::string& fromName);
    void wakeSender() { queueChanged.notify_all(); }
};

}  // namespace orvel::platform::file_provider::fuse
