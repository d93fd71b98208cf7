#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveNode.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/UploadQueue.hpp"
#include "Platform/FileProvider/Fuse/ReplicaJournal.hpp"

// The records of the replica's journal, each one JSON object:
//   {"node": inode, ...}      an entry as it stands now (the last one counts)
//   {"gone": inode}           an entry forgotten
//   {"change": sequence, ...} a queued change as it stands now
//   {"done": sequence}        a queued change finished
//   {"inodes": n}             inodes below n may have been handed out
// Versions are written in hexadecimal (they are opaque bytes); content files
// by their name in the host's store.
namespace orvel::platform::file_provider::fuse::detail {

ReplicaJournal::Record nodeRecord(const DriveFilesystem::Node& node);
ReplicaJournal::Record goneRecord(std::uint64_t inode);
ReplicaJournal::Record changeRecord(const QueuedChange& change);
ReplicaJournal::Record doneRecord(std::uint64_t sequence);
ReplicaJournal::Record reservationRecord(std::uint64_t inodes);

// What of an item the journal keeps, as one text, to tell whether it changed.
std::string itemSignature(const FileProviderItem* item);

// The replica a journal's records describe. A record that cannot be read
// is skipped (what it described is gone from the replica).
struct RecoveredReplica {
    bool empty = true;
    std::vector<std::shared_ptr<DriveFilesystem::Node>> nodes;
    std::vector<QueuedChange> changes;
    std::uint64_t reserved = 0;
};
RecoveredReplica readReplica(const std::vector<ReplicaJournal::Record>& records, const std::filesystem::path& store);

}  // namespace orvel::platform::file_provider::fuse::detail
