#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/System/Environment.hpp"

namespace orvel::sync_model {

// What the app-group rules read from the machine: the main bundle's
// information, the process's own entitlements, the system's group containers
// and the environment. Every rule re-reads them on each call; nothing is cached.
struct AppGroupSources {
    const platform::bundle::BundleInfo& bundle;
    const platform::bundle::Entitlements& entitlements;
    const platform::bundle::GroupContainers& containers;
    const platform::system::Environment& environment;
};

// Trims a configured text; absent when nothing remains or it still holds "$(".
std::optional<std::string> normalizedConfiguredText(std::string_view text);

// The main app group: a team identifier followed by ".com.vorne.orvel".
struct AppGroup {
    static constexpr std::string_view bundleStem = "com.vorne.orvel";
    static constexpr std::string_view suffix = ".com.vorne.orvel";
    static constexpr std::string_view infoKey = "ORVELAppGroup";

    static std::optional<std::string> id(const AppGroupSources& sources);
    static std::optional<std::string> teamID(const AppGroupSources& sources);
    static std::optional<std::string> teamID(std::string_view group);
    static std::optional<std::filesystem::path> containerURL(const AppGroupSources& sources);
    static std::optional<std::filesystem::path> socketURL(const AppGroupSources& sources);
    static std::optional<std::string> socketPath(const AppGroupSources& sources);
};

// The control app group shared by the application and the extensions.
struct FileProviderControlGroup {
    static constexpr std::string_view bundleStem = "com.vorne.orvel.control3";
    static constexpr std::string_view suffix = ".com.vorne.orvel.control3";
    static constexpr std::string_view infoKey = "ORVELControlAppGroup";
    static const std::vector<std::string>& retiredBundleStems();

    static std::optional<std::string> id(const AppGroupSources& sources);
    static std::optional<std::filesystem::path> containerURL(const AppGroupSources& sources);
    static std::vector<std::string> retiredIDs(std::string_view currentID);
};

// Where the worker's socket is reached.
struct DaemonIPCGroup {
    static constexpr std::string_view environmentKey = "ORVEL_DAEMON_SOCKET";
    static constexpr std::string_view socketName = "s";
    // The longest socket path a Unix socket address holds here, in bytes (a
    // terminating zero follows): the worker client's own limit.
    static constexpr std::size_t maxSocketPathBytes = 103;
    // Where a socket whose own path is too long is reached instead.
    static constexpr std::string_view runtimeFolderKey = "XDG_RUNTIME_DIR";
    static constexpr std::string_view shortSocketPrefix = "quillbank-";
    static constexpr std::string_view shortSocketSuffix = ".sock";

    // Where the socket named `path` is bound and reached. `path` itself when
    // it fits a socket address (maxSocketPathBytes); otherwise one short path
    // that every party (the application, the bridge's and the worker's
    // units, the worker client, the drive host) derives the same way: in the
    // user's runtime folder ($XDG_RUNTIME_DIR when it is an absolute path,
    // else "/run/user/<uid>"), "quillbank-", the first 16 hexadecimal digits
    // of the SHA-256 of `path`, ".sock". A home folder as long as a socket
    // address (about 44 bytes and more for the control socket) can therefore
    // still run the bridge and the worker.
    static std::string reachableSocketPath(std::string path, const platform::system::Environment& environment);

    // The control container's socket (its reachable path), or the explicit
    // one of the environment as it is.
    static std::optional<std::filesystem::path> socketURL(const AppGroupSources& sources);
    static std::optional<std::string> socketPath(const AppGroupSources& sources);
    static std::optional<std::filesystem::path> containerURL(const AppGroupSources& sources);
    // The same decision on values the caller supplies; the document container
    // never takes part.
    static std::optional<std::filesystem::path> resolveSocketURL(
        const std::optional<std::string>& explicitPath,
        const std::optional<std::filesystem::path>& documentContainerURL,
        const std::optional<std::filesystem::path>& controlContainerURL);
};

}  // namespace orvel::sync_model
