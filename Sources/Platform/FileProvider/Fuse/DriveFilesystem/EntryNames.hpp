#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

// The checks of an entry name every call on a folder's entry makes first.
namespace orvel::platform::file_provider::fuse::detail {

// ENAMETOOLONG for a name longer than any Linux file system takes, EINVAL
// for one that is not UTF-8, else 0.
int nameError(std::string_view name);

// Readies `parent` for a call on its entry `name`: the name's error, else
// the errno of listing the folder when it had to be listed; 0 when the call
// may go on. A change in the root asks for a root item only refused so far
// at once.
int readyEntryName(DriveFilesystem::State& state, std::uint64_t parent, std::string_view name, bool changes = false);

}  // namespace orvel::platform::file_provider::fuse::detail
