#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem/ReplicaRecords.hpp"

// The replica's journal: every kept change of a node or of the queue is a
// record, inodes are handed out from blocks it records, and a host started
// again builds the replica it holds.
namespace orvel::platform::file_provider::fuse {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using detail::QueuedChange;

namespace {

// Inodes are handed out from a block recorded in the journal, so that none
// is handed out twice across restarts.
constexpr std::uint64_t inodeBlock = 4096;
// A journal is rewritten once it holds this many more records than the
// replica has nodes and entries (and at least this many).
constexpr std::size_t compactionSlack = 20'000;

}  // namespace

std::uint64_t State::takeInode() {
    const std::uint64_t inode = nextInode++;
    if (journal && nextInode >= reservedInodes) {
        reservedInodes = nextInode + inodeBlock;
        record(detail::reservationRecord(reservedInodes));
    }
    return inode;
}

namespace {

// Appends one record or several in one write (or to the open batch); a
// failure marks the journal incomplete and is logged.
void gather(std::vector<ReplicaJournal::Record>& batch, const ReplicaJournal::Record& record) {
    batch.push_back(record);
}
void gather(std::vector<ReplicaJournal::Record>& batch, const std::vector<ReplicaJournal::Record>& records) {
    batch.insert(batch.end(), records.begin(), records.end());
}

template <typename Records>
void appendToJournal(State& state, const Records& records) {
    if (!state.journal) return;
    if (state.batch) {
        gather(*state.batch, records);
        return;
    }
    try {
        state.journal->append(records);
    } catch (const ReplicaJournalError& error) {
        *state.journalIncomplete = true;
        state.note(log::Level::error, std::string("the drive's journal was not written: ") + error.what());
    }
}

}  // namespace

void State::record(const ReplicaJournal::Record& record) { appendToJournal(*this, record); }

State::RecordBatch::RecordBatch(State& state) : state_(state) {
    if (state_.batch) return;
    outermost_ = true;
    state_.batch = &records_;
}

State::RecordBatch::~RecordBatch() {
    if (!outermost_) return;
    state_.batch = nullptr;
    if (!records_.empty()) appendToJournal(state_, records_);
}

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
        if (restored->sentBefore && !std::filesystem::exists(*restored->sentBefore)) restored->sentBefore.reset();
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
    // The node's first content change may have arrived: it goes again with
    // the bytes it sent, those a send in flight held when a writer made a
    // copy of its own, else the content as it is (a writer makes a copy of
    // its own until it has gone). With none queued, nothing goes with them.
    for (const auto& [inode, restored] : nodes) {
        bool carried = false;
        for (const auto sequence : queue.ofNode(inode)) {
            const auto kind = queue.find(sequence)->kind;
            if (kind == QueuedChange::Kind::create || kind == QueuedChange::Kind::content) carried = true;
        }
        if (carried && !restored->sentBefore) {
            restored->sentBefore = restored->content;
        } else if (!carried && restored->sentBefore) {
            files->remove(*restored->sentBefore);
            restored->sentBefore.reset();
        }
    }
    // An item of the extension's that the user has here out of the folder
    // the extension keeps it in (its move failed for a folder not created,
    // or it was removed or moved on after a refused move): that folder's
    // removal waits for it (Node::movedOut).
    for (const auto& [inode, restored] : nodes) {
        if ((restored->linked || restored->queued > 0) && restored->item) {
            const auto kept = inodeOf(restored->item->parentItemIdentifier());
            if (const auto folder = node(kept); folder && folder->identifier != restored->parentIdentifier) {
                noteMovedOut(kept, *restored);
            }
        }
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
        if (restored->sentBefore) named.insert(*restored->sentBefore);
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

}  // namespace orvel::platform::file_provider::fuse
