#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

namespace orvel::platform::file_provider::fuse {

// One entry of the drive's cache: an item the extension gave, or a file made
// here and not yet accepted.
struct DriveFilesystem::Node {
    std::uint64_t inode = 0;
    std::string identifier;
    std::string parentIdentifier;
    std::string name;
    bool isFolder = false;
    // Absent while a file created here has not been accepted by the extension.
    ItemPointer item;
    // False once deleted; the node stays while handles are open.
    bool linked = true;
    // Whether the folder's children were listed.
    bool listed = false;
    std::optional<std::filesystem::path> materialized;
    ItemVersion materializedVersion;
    // The copy open for writing, and how far it was written and sent.
    std::optional<std::filesystem::path> working;
    std::uint64_t generation = 0;
    std::uint64_t sentGeneration = 0;
    // The version the written copy was made from (then the version each
    // accepted send answered): a modification goes out at this version.
    ItemVersion workingBase;
    // A send whose answer has not come, not even after its deadline: no
    // second send goes out until it does.
    bool sending = false;
    // A folder in which a create was accepted since its item was last read:
    // such a create may move the folder's version on the worker (its parent
    // receipt), which the create's answer does not name.
    bool versionMayHaveMoved = false;
    int openHandles = 0;
    int openWriters = 0;
    std::int64_t modifiedMillis = 0;

    bool dirty() const { return working && generation != sentGeneration; }
};

}  // namespace orvel::platform::file_provider::fuse
