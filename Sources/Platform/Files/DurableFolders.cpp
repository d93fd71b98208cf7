/*
 * Builds a folder path level by level, syncing a parent before the next level down is made, so
 * that a deeper folder is not begun until the entries above it that need syncing are on disk. The
 * first failure throws and leaves the levels already made in place.
 */
#include "Platform/Files/DurableFolders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/Files/UniqueFd.hpp"

namespace orvel::platform::files {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Makes `folder` when it is missing: true when it was made now.
bool makeFolder(const std::filesystem::path& folder) {
    // Tries to make the folder first and looks only on EEXIST, so a folder another process makes
    // at the same moment counts as existing instead of failing.
    if (::mkdir(folder.c_str(), 0777) == 0) return true;
    const int error = errno;
    if (error != EEXIST) fail("cannot make the folder", folder, error);
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0) fail("cannot make the folder", folder, errno);
    if (!S_ISDIR(info.st_mode)) fail("cannot make the folder", folder, ENOTDIR);
    return false;
}

void syncParent(const std::filesystem::path& parent, const SyncCall& sync) {
    // The parent is empty for the first part of a relative path, whose entry lies in the working
    // directory.
    if (const int error = syncFolder(parent.empty() ? std::filesystem::path(".") : parent, sync); error != 0) {
        fail("cannot sync the folder", parent.empty() ? std::filesystem::path(".") : parent, error);
    }
}

}  // namespace

int syncFolder(const std::filesystem::path& folder, const SyncCall& sync) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    // errno is read into the return value before the descriptor closes, so closing cannot change
    // it.
    return (sync ? sync(fd.get()) : fullSync(fd.get())) == 0 ? 0 : errno;
}

void makeDurableFolders(const std::filesystem::path& base, const std::filesystem::path& below,
                        const SyncCall& sync) {
    // Checked before anything is made, so a refused path leaves no folders behind.
    const bool leaves = below.is_absolute() || std::any_of(below.begin(), below.end(), [](const auto& part) { return part == ".."; });
    if (leaves) fail("cannot make the folder", below, EINVAL);
    std::filesystem::path made;
    // For base /var/lib and below a/b, with the base present, nothing is synced in this loop; the
    // next one syncs /var/lib after a and /var/lib/a after b.
    for (const auto& part : base) {
        const std::filesystem::path parent = made;
        made /= part;
        if (makeFolder(made)) syncParent(parent, sync);
    }
    for (const auto& part : below) {
        const std::filesystem::path parent = made;
        made /= part;
        makeFolder(made);
        syncParent(parent, sync);
    }
}

}  // namespace orvel::platform::files
