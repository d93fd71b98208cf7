/*
 * Builds the error's message from a fixed identifier and the path, adding the errno name only for
 * a file-system failure, and keeps the parts for callers that branch on them.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/DirectoryRemovalError.hpp"

#include "Platform/Files/PosixError.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// For the path /a/b, otherOwner gives "directory-removal-other-owner: /a/b".
std::string describeRemovalError(DirectoryRemovalError::Case c, const std::string& path, int code) {
    std::string message = DirectoryRemovalError::text(c) + ": " + path;
    if (c == DirectoryRemovalError::Case::fileSystemFailure) {
        message += " (" + platform::files::PosixError::name(code) + ")";
    }
    return message;
}

}  // namespace

// The base class is initialized before the members, so the message is made from the arguments.
DirectoryRemovalError::DirectoryRemovalError(Case c, const std::string& path, int code)
    : std::runtime_error(describeRemovalError(c, path, code)), case_(c), path_(path), code_(code) {}

std::string DirectoryRemovalError::text(Case c) {
    switch (c) {
        case Case::relativePath: return "directory-removal-relative-path";
        case Case::fileSystemRoot: return "directory-removal-file-system-root";
        case Case::homeFolderOrAncestor: return "directory-removal-home-folder-or-ancestor";
        case Case::symbolicLink: return "directory-removal-symbolic-link";
        case Case::dotComponent: return "directory-removal-dot-component";
        case Case::homeFolderUnknown: return "directory-removal-home-folder-unknown";
        case Case::otherFileSystem: return "directory-removal-other-file-system";
        case Case::otherOwner: return "directory-removal-other-owner";
        case Case::trashFailed: return "directory-removal-trash-failed";
        case Case::fileSystemFailure: return "directory-removal-file-system-failure";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new case lacks its text.
    return "directory-removal-error";
}

}  // namespace orvel::orvel_menu_bar
