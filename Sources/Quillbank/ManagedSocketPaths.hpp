#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"

namespace orvel::quillbank {

// The sockets the application manages for the current user: the current
// control group's socket "s", the retired control groups' sockets and the
// main group's "d.sock".
struct ManagedSocketPaths {
    // The current control socket, normalised: the container's "s", or its
    // short path when that does not fit a socket address
    // (DaemonIPCGroup::reachableSocketPath).
    std::string controlSocketPath;
    // Every managed socket in the resolver's form.
    std::set<std::string> resolvedSocketPaths;
    // The same paths exactly as composed from the home folder.
    std::set<std::string> literalSocketPaths;

    friend bool operator==(const ManagedSocketPaths&, const ManagedSocketPaths&) = default;
};

namespace DaemonService {

// The managed socket paths below `home`; absent when the process has no
// control group or its socket path does not resolve. Every path is resolved
// while it is already in the literal set, so it is only normalised and never
// followed through symbolic links.
std::optional<ManagedSocketPaths> managedSocketPaths(const std::filesystem::path& home,
                                                     const sync_model::AppGroupSources& groups);

}  // namespace DaemonService

}  // namespace orvel::quillbank
