#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "Platform/System/SystemRoots.hpp"

namespace orvel::platform::xpc {

// Where a named service listens: one socket file per service name in the
// service folder under the system root, "<root>/run/orvel-trusted-core/<service
// name>". On a running system the folder is the trusted core unit's runtime
// directory (its RuntimeDirectory=), which systemd creates and makes writable
// under the unit's read-only file system.
struct XpcServiceDirectory {
    static constexpr std::string_view serviceFolder = "/run/orvel-trusted-core";
    // The folder lets every user reach the socket files in it; each socket
    // file's own mode decides who may connect.
    static constexpr mode_t serviceFolderMode = 0755;

    // The service folder under the roots' system root.
    static std::filesystem::path folder(const system::SystemRoots& roots);

    // Throws std::invalid_argument for a name that is not one plain path
    // component (empty, ".", "..", holding "/" or NUL, or over 100 bytes, the
    // room a socket address leaves once a short root is added).
    static std::filesystem::path socketPath(const system::SystemRoots& roots, std::string_view serviceName);

    // Makes the folder of `socketPath` when it is missing and its own parent
    // exists, with `serviceFolderMode` set explicitly (whatever the process's
    // umask); a folder already there is kept as it is. Throws
    // std::system_error when the folder cannot be made or a non-directory
    // holds its name.
    static void prepareFolder(const std::filesystem::path& socketPath);
};

}  // namespace orvel::platform::xpc
