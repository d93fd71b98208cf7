/*
 * Walks a path from an admitted root to its last component, holding a descriptor for each
 * directory while the next name is looked up in it. The written paths are checked first, then the
 * root is placed below the system root and opened, and the loop moves down one name at a time.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDescriptorRelativeOpen.hpp"

#include <fcntl.h>

#include <cstddef>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAncestorRule.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"

namespace orvel::sync_model {

namespace {

constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY;

// The written root below the system root.
std::string resolvedActivationRoot(std::string_view root, std::string_view systemRoot) {
    // Avoids doubled slashes: "/srv/r/" with root "/Library" gives "/srv/r/Library". A system root
    // of "/" survives the loop and is cleared below, giving "/Library".
    std::string resolved(systemRoot);
    while (resolved.size() > 1 && resolved.ends_with('/')) resolved.pop_back();
    if (root == "/") return resolved.empty() ? std::string("/") : resolved;
    if (resolved == "/") resolved.clear();
    return resolved + std::string(root);
}

}  // namespace

platform::files::UniqueFd openDescriptorRelative(std::string_view path, std::string_view root, bool expectDirectory,
                                                 std::uint32_t ownerUID, bool validateAncestors,
                                                 std::string_view systemRoot) {
    using platform::files::UniqueFd;
    if (!isAdmittedActivationRoot(root) || !isCanonicalActivationPath(path) || !liesUnderActivationRoot(path, root))
        throw TrustedActivationAdminError::poisoned("descriptor-relative activation path is outside its admitted root");

    const std::string rootPath = resolvedActivationRoot(root, systemRoot);
    // From here on names are resolved against a held descriptor, so renaming a directory already
    // passed cannot redirect the walk.
    UniqueFd current(::open(rootPath.c_str(), directoryFlags));
    if (!current.valid()) throw TrustedActivationAdminError::commandFailed("activation path root cannot be opened");
    if (validateAncestors) validateActivationAncestor(current.get(), ownerUID);

    // Drops the root and its slash: "/a/b/c" under "/a" leaves "b/c". The root "/" is itself the
    // slash, so only one character goes.
    std::string_view rest = root == "/" ? path.substr(1) : path.substr(root.size() + 1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string piece(rest.substr(0, slash));
        // Doubled or trailing slashes give an empty piece. O_NOFOLLOW does not stop "..", which
        // would climb above the root.
        if (piece.empty() || piece == "." || piece == "..")
            throw TrustedActivationAdminError::poisoned("activation path components are malformed");
        if (slash == std::string_view::npos) {
            // A FIFO planted in place of a file would make a plain open wait for a writer; without
            // blocking it opens at once and the caller's file-type check refuses it. Reads of a
            // regular file do not change with O_NONBLOCK.
            const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (expectDirectory ? O_DIRECTORY : O_NONBLOCK);
            UniqueFd final(::openat(current.get(), piece.c_str(), flags));
            if (!final.valid())
                throw TrustedActivationAdminError::commandFailed("activation path final object cannot be opened");
            if (validateAncestors && expectDirectory) validateActivationAncestor(final.get(), ownerUID);
            return final;
        }
        UniqueFd next(::openat(current.get(), piece.c_str(), directoryFlags));
        if (!next.valid()) throw TrustedActivationAdminError::commandFailed("activation path ancestor cannot be opened");
        // Checked before it becomes the current directory, so nothing is opened below one that
        // fails the rule.
        if (validateAncestors) validateActivationAncestor(next.get(), ownerUID);
        current = std::move(next);
        rest = rest.substr(slash + 1);
    }
}

}  // namespace orvel::sync_model
