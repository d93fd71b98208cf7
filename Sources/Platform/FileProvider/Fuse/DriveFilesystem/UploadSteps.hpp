#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"

// The steps the sender (Uploads.cpp) and the handling of the extension's
// answers (UploadAnswers.cpp) share.
namespace orvel::platform::file_provider::fuse::detail {

// What an answer of the extension's says.
bool isUnreachable(const ExtensionError& error);
bool isNoSuchItem(const ExtensionError& error);
bool isConflict(const ExtensionError& error);
bool isIdentityReuse(const ExtensionError& error);
std::string reasonOf(const ExtensionError& error);

// Ends an entry in the replica, when it is still queued; its end is recorded
// by the caller, with what the entry's answer changed
// (State::persistEnding). The lock held.
bool finishUnrecorded(DriveFilesystem::State& state, std::uint64_t sequence);
// Ends an entry and records its end (the lock held).
void finish(DriveFilesystem::State& state, std::uint64_t sequence);
// Tells the kernel of `changes` with the lock let go meanwhile.
void invalidateAfter(DriveFilesystem::State& state, std::unique_lock<std::mutex>& lock,
                     const std::vector<KernelInvalidation>& changes);

// The item the extension keeps, as it gave it, takes its place in the
// replica (the lock held); see Uploads.cpp.
void comeBack(DriveFilesystem::State& state, const std::shared_ptr<DriveFilesystem::Node>& node,
              const ItemPointer& item, std::vector<KernelInvalidation>* invalidations);

// The item the extension has now, and whether it answered that it has no
// such item; on the sender's thread.
ItemPointer itemNow(DriveFilesystem::State& state, const std::string& identifier, bool* noSuchItem = nullptr);

// What the extension answered to a started entry; on the extension's
// thread.
void answered(const std::weak_ptr<DriveFilesystem::State>& weak, std::uint64_t sequence, ItemPointer item,
              std::optional<ExtensionError> error);

// A refused entry whose earlier attempt may have arrived, checked against
// what the extension has; on the sender's thread.
void check(DriveFilesystem::State& state, std::uint64_t sequence);

}  // namespace orvel::platform::file_provider::fuse::detail
