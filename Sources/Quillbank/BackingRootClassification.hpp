#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "Platform/System/SystemRoots.hpp"

namespace orvel::quillbank {

// Whether the drive's local backing folder is clean: absent, empty, or
// holding exactly the starter content of a fresh drive
// (`QuillbankStarterFiles`) and nothing else. A first sign-in is refused over
// a folder that is not clean. Every doubt counts as not clean: a symbolic
// link anywhere (the folder itself included, even one whose target does not
// exist), an entry that cannot be inspected, opened or read, a folder that
// cannot be listed, an entry of any other kind (a FIFO, a socket, a device).
//
// The walk is bounded: it stops at the first entry beyond the number of
// starter entries, reads no file that is not a starter file, and reads at
// most one byte more than a starter file's size. Nothing is locked: a change
// during the walk is judged by what the walk sees. Never throws, logs nothing.
struct BackingRootClassification {
    BackingRootClassification() = delete;

    // Below the home folder.
    static constexpr std::string_view relativePath = "Library/Application Support/Quillbank/Drive";

    // Shape of openat(2): a descriptor, or -1 with errno set. The walk opens
    // every folder and every starter file it reads through it; tests make an
    // open fail or change the entry just before it is opened.
    using OpenAt = std::function<int(int directoryFd, const char* name, int flags)>;

    // <home>/Library/Application Support/Quillbank/Drive
    static std::filesystem::path root(const platform::system::SystemRoots& roots);

    static bool isClean(const std::filesystem::path& root, const OpenAt& openAt = {});
};

// The drive folder of this user (`BackingRootClassification::root`) is clean.
bool backingRootIsClean(const platform::system::SystemRoots& roots);

}  // namespace orvel::quillbank
