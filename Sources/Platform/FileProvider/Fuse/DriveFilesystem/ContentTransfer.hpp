#pragma once

#include <filesystem>
#include <memory>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

// Moving a file's content between the extension and the host's store: the
// fetch of the cached version, the copy a writer writes, and its send.
namespace orvel::platform::file_provider::fuse::detail {

// A file holding a node's content, and the version that content is of.
struct Readable {
    std::filesystem::path path;
    ItemVersion version;
};

// The file to read the node's content from: the copy being written, else
// the materialised content of the cached version, fetched when missing.
HostReply<Readable> ensureReadable(DriveFilesystem::State& state, const std::shared_ptr<DriveFilesystem::Node>& node);

// Makes the node's copy for writing (empty when truncating); 0 or an errno.
int ensureWorking(DriveFilesystem::State& state, const std::shared_ptr<DriveFilesystem::Node>& node, bool truncate);

// Sends the written copy when it holds unsent changes; 0 or an errno.
int send(DriveFilesystem::State& state, const std::shared_ptr<DriveFilesystem::Node>& node);

}  // namespace orvel::platform::file_provider::fuse::detail
