/*
 * Maps each case to its text, which also becomes the exception's message, and to its number.
 */
#include "Platform/Files/FileOperationError.hpp"

#include <string>

namespace orvel::platform::files {

FileOperationError::FileOperationError(Case c) : std::runtime_error(std::string(text(c))), case_(c) {}

int FileOperationError::code() const noexcept { return case_ == Case::fileWriteFileExists ? 516 : 4; }

std::string_view FileOperationError::text(Case c) noexcept {
    switch (c) {
        case Case::fileWriteFileExists:
            return "fileWriteFileExists";
        case Case::fileNoSuchFile:
            return "fileNoSuchFile";
    }
    // Reached only by a value outside the enumerators; code() likewise gives 4 for it.
    return "fileNoSuchFile";
}

}  // namespace orvel::platform::files
