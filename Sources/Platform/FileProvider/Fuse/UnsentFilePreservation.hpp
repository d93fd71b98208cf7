#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

namespace orvel::platform::file_provider::fuse {

// The folder a removed domain's unsent files are kept in, the same for the
// same domain every time: "Library/Application Support/FileProvider/
// Preserved/" + the domain's folder name below the home folder.
// Identifiers equal in NFC share a folder name; any two others never do:
// the NFC form, with "%", "/" and NUL written "%25", "%2F" and "%00", "."
// and ".." whole written "%2E" and "%2E%2E", and the empty identifier "%".
std::filesystem::path preservedFolder(const std::filesystem::path& home, const FileProviderDomain& domain);

// Moves every file the drive wrote and the extension has not accepted into
// the preserved folder under its own name (" 2", " 3", ... before the
// extension when a name repeats), and answers the folder. Files already in
// the folder stay. Throws std::filesystem::filesystem_error when a file
// cannot be moved; those moved so far stay moved.
std::filesystem::path preserveUnsentFiles(const DriveFilesystem& drive, const std::filesystem::path& home,
                                          const FileProviderDomain& domain);

// Moves every regular file of `folder` (files a previous run of the host
// wrote and never sent) into `preserved` under its own name, as above, and
// answers how many moved; a missing folder moves none. Throws
// std::filesystem::filesystem_error like preserveUnsentFiles.
std::size_t preserveLeftoverFiles(const std::filesystem::path& folder, const std::filesystem::path& preserved);

}  // namespace orvel::platform::file_provider::fuse
