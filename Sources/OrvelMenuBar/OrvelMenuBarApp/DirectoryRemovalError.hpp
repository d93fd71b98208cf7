#pragma once

#include <stdexcept>
#include <string>

namespace orvel::orvel_menu_bar {

// Why a folder was not emptied, or where emptying it stopped.
class DirectoryRemovalError : public std::runtime_error {
public:
    enum class Case {
        // The path is empty, not absolute, or holds a NUL byte.
        relativePath,
        // The path is the file-system root.
        fileSystemRoot,
        // The path is the home folder or one of the folders above it, by
        // name or by identity (a link or ".." that leads there).
        homeFolderOrAncestor,
        // The path itself is a symbolic link; nothing behind it is touched.
        symbolicLink,
        // The path holds a "." or ".." component, which could reach the
        // folder through a link.
        dotComponent,
        // The home folder is not an absolute path, so no folder is known to
        // be safe to empty.
        homeFolderUnknown,
        // A folder inside is the root of another file system or of another
        // mount (a bind mount included); it and what follows it stay in place.
        otherFileSystem,
        // The folder belongs to another user.
        otherOwner,
        // The trash did not take an entry; it stays where it is.
        trashFailed,
        // A listing, an opening or a removal failed (running out of
        // descriptors included); `code` holds its errno value.
        fileSystemFailure,
    };

    DirectoryRemovalError(Case c, const std::string& path, int code = 0);

    Case errorCase() const noexcept { return case_; }
    // The errno value of a failed listing or removal; 0 for a refusal.
    int code() const noexcept { return code_; }
    // The entry the error is about.
    const std::string& path() const noexcept { return path_; }
    static std::string text(Case c);

private:
    Case case_;
    std::string path_;
    int code_;
};

}  // namespace orvel::orvel_menu_bar
