#include "Platform/FileProvider/Fuse/DriveFilesystem/EntryNames.hpp"

#include <cerrno>

#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider::fuse::detail {

// ENAMETOOLONG for a name longer than any Linux file system takes, EINVAL
// for one that is not UTF-8, else 0.
int nameError(std::string_view name) {
    if (name.size() > DriveFilesystem::maximumNameBytes) {
        return ENAMETOOLONG;
    }
    return unicode::isValidUtf8(name) ? 0 : EINVAL;
}

// Readies `parent` for a call on its entry `name`: the name's error, else
// the errno of listing the folder when it had to be listed; 0 when the call
// may go on. A change in the root asks for a root item only refused so far
// at once.
int readyEntryName(DriveFilesystem::State& state, std::uint64_t parent, std::string_view name, bool changes) {
    if (const int error = nameError(name)) {
        return error;
    }
    if (changes && parent == DriveFilesystem::rootInode) {
        askForRootAgain(state, true);
    }
    return ensureListed(state, parent);
}

}  // namespace orvel::platform::file_provider::fuse::detail
