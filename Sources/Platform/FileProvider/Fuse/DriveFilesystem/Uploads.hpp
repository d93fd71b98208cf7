#pragma once

#include <chrono>
#include <memory>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

// Sending the replica's queue to the extension: the sender's thread starts
// the entries that may go, the extension's completions record what it
// answered.
namespace orvel::platform::file_provider::fuse::detail {

// Why a change into a folder made here failed: the folder's create was
// refused, so the change could not go.
inline constexpr const char* folderNotCreated = "its folder was not created";

// Starts the sender's thread; it sends nothing until the state says so.
void startSender(DriveFilesystem::State& state);
// Ends it (the lock must not be held); answers arriving later are ignored.
void stopSender(DriveFilesystem::State& state);

// Whether an entry could start now or is with the extension, or the
// sender's thread has other work left (the lock held).
bool sendsPending(const DriveFilesystem::State& state);

// Reads a folder's item again before its version is sent, when a create in
// it may have moved it (see Node::versionMayHaveMoved); runs without the
// lock, waiting for the extension.
void readMovedFolderVersion(DriveFilesystem::State& state, const std::shared_ptr<DriveFilesystem::Node>& node);

}  // namespace orvel::platform::file_provider::fuse::detail
