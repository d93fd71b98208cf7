#include "Platform/Files/MoveWithoutReplacing.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/Files/FileOperationError.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::platform::files {

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renameExclusive(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0) {
        return;
    }
    const int error = errno;
    if (error == EEXIST) {
        throw FileOperationError::fileWriteFileExists();
    }
    if (error == ENOENT) {
        // ENOENT also names a missing destination directory; only a missing
        // source is the file manager's "no such file".
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) {
            throw FileOperationError::fileNoSuchFile();
        }
    }
    throw PosixError(PosixError::knownOrEio(error));
}

}  // namespace orvel::platform::files
