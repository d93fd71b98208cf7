#pragma once

#include <filesystem>
#include <memory>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

// A file's content in the host's store: fetched at the cached version when
// the replica has none, and the copy a writer writes.
namespace orvel::platform::file_provider::fuse::detail {

// Makes sure the node's content is in the store: its written content, else
// the content of the cached version, fetched when missing. 0 or an errno.
int ensureContent(DriveFilesystem::State& state, const std::shared_ptr<DriveFilesystem::Node>& node);

// Makes the node's content ready to be written: fetched first unless
// truncating, and copied when a send holds the file. When truncating, the
// content is emptied and the node written (written()) in one hold of the
// lock, so that a fetch ending meanwhile never puts the old bytes back.
// 0 or an errno.
int ensureWritable(DriveFilesystem::State& state, const std::shared_ptr<DriveFilesystem::Node>& node, bool truncate);

// The node was written: its times move, and the journal hears of the first
// write after a send, which also fixes the version the written content goes
// out at: the one it was made from, which for a file emptied and written
// whole is the version the drive knows (the lock held).
void written(DriveFilesystem::State& state, DriveFilesystem::Node& node, bool emptied = false);

}  // namespace orvel::platform::file_provider::fuse::detail
