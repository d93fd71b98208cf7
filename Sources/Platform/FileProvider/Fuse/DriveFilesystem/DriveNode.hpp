#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

namespace orvel::platform::file_provider::fuse {

// One entry of the drive's local replica: an item the extension gave, or one
// made here and not yet created by it. Its inode never names another entry,
// across restarts too, and is its key in the journal.
struct DriveFilesystem::Node {
    std::uint64_t inode = 0;
    // The extension's identifier, or localItemIdentifier(inode) until the
    // extension has created the item.
    std::string identifier;
    // Where the replica has it, which a change not yet sent may have moved
    // from where the extension has it.
    std::string parentIdentifier;
    std::string name;
    bool isFolder = false;
    // The item as the extension last gave it; absent until it created it.
    ItemPointer item;
    // False once removed; the node stays while handles are open.
    bool linked = true;
    // Whether the folder's children are known.
    bool listed = false;

    // The file holding the content, and the version it is the content of
    // (when it holds no written change).
    std::optional<std::filesystem::path> content;
    ItemVersion contentVersion;
    // The size of `content`, once known (kept as it is written, so that a
    // stat or a listing asks no file system).
    mutable std::optional<std::uint64_t> contentSize;
    // Writes count up `generation`; `sentGeneration` is the count the last
    // accepted send (or the fetch) held. A node whose counts differ holds
    // written changes the extension does not have.
    std::uint64_t generation = 0;
    std::uint64_t sentGeneration = 0;
    // The version the written content was made from (then the version each
    // accepted send answered): a modification goes out at this version, so
    // a newer version seen since is a conflict, never overwritten.
    ItemVersion base;
    // The file a send in flight hands the extension: a writer opening the
    // node meanwhile writes to a copy of its own.
    std::optional<std::filesystem::path> sending;
    // The file an attempt of the change in flight handed the extension, kept
    // when that attempt may have arrived and a writer made a copy of its own
    // meanwhile (the worker went away without answering, or the host
    // ended): the change goes again with these bytes, so that what arrived
    // of it is told from what did not (see check in Uploads.cpp), and the
    // written content follows as a change of its own.
    std::optional<std::filesystem::path> sentBefore;
    // The copy a writer made of a file a send held (`of`), and the write
    // count then: while the count stands, the copy holds the bytes sent, so
    // their acceptance leaves nothing to send after them. Not kept across
    // restarts.
    struct WriterCopy {
        std::filesystem::path of;
        std::filesystem::path copy;
        std::uint64_t generation = 0;
    };
    std::optional<WriterCopy> writerCopy;
    // Whether its bytes are being fetched: another open waits for that
    // fetch (State::fetchEnded) rather than fetching them again, and meets
    // its failure: the errno the last fetch ended with, and how many ended.
    // Not kept across restarts.
    bool fetching = false;
    int fetchError = 0;
    std::uint64_t fetchesEnded = 0;

    // A folder in which a create was accepted since its item was last read:
    // such a create may move the folder's version on the worker (its parent
    // receipt), which the create's answer does not name.
    bool versionMayHaveMoved = false;
    // A folder whose version the extension may hold stale: a change of its
    // (or a create in it) arrived at the worker while the answer was lost,
    // so the extension never recorded the version it answered. Kept in the
    // node's record until the version is read again.
    bool receiptMayBeStale = false;

    // Times in nanoseconds since 1970 and permission bits, the replica's
    // own; `timesVersion` is the content version the times belong to, so a
    // content changed elsewhere takes the time it was seen.
    std::int64_t modifiedNanos = 0;
    std::int64_t accessedNanos = 0;
    std::int64_t changedNanos = 0;
    // The permission bits the user gave it; none: a folder's 0755, a
    // file's 0644.
    std::optional<std::uint32_t> mode;
    std::string timesVersion;
    // Times moved since the node's record was last written (a folder's by
    // its children, a file's by writes): written with its next record, at
    // the latest when the drive ends.
    bool unsaved = false;

    // Why the extension refused the last change of this node, until a later
    // one is accepted.
    std::string refusal;
    // A node made here whose create was refused as a conflict, until its
    // folder has been listed again: the item found there at its name moves
    // it on, and what waits for it (what goes into it) waits for that
    // listing instead of failing. Not kept across restarts: a start lists
    // the working set before anything is sent.
    bool awaitsListing = false;
    // Of a folder of the extension's: the items it keeps in it that the
    // user moved out of it here, each noted when its move did not go (its
    // new folder was not created), or when its move was refused after the
    // user had removed it or moved it on. Its removal waits while the
    // extension still keeps one of them in it (State::keepsMovedOut): the
    // extension does not remove a folder that holds an item, and a refused
    // removal brings the folder back here. Meanwhile what waits behind it
    // goes first (passingOf, SendHolds.cpp). Not kept across restarts: a
    // start notes them again (State::recover).
    std::vector<std::uint64_t> movedOut;

    // acceptSerial when a send of this node was last accepted.
    std::uint64_t acceptedSerial = 0;

    int openHandles = 0;
    int openWriters = 0;
    // Changes of this node in the queue, and of those the creates and moves
    // (which make the replica's name and place the node's own).
    int queued = 0;
    int queuedPlacements = 0;

    bool dirty() const { return generation != sentGeneration; }
    bool created() const { return static_cast<bool>(item); }
};

}  // namespace orvel::platform::file_provider::fuse
