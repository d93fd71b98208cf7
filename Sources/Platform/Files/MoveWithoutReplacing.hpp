#pragma once

#include <filesystem>

namespace orvel::platform::files {

// Moves the item at `from` to `to` in one renameat2(RENAME_NOREPLACE): an
// existing destination, even an empty directory, is never replaced.
// Throws FileOperationError(fileWriteFileExists) when `to` exists,
// FileOperationError(fileNoSuchFile) when `from` does not, PosixError otherwise.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvel::platform::files
