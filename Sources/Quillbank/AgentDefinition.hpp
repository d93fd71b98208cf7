#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/System/Environment.hpp"

namespace orvel::quillbank {

// The socket the service manager binds for an agent and hands to it by
// socket activation under `name`.
struct AgentSocket {
    std::string name;
    std::string path;
    // File mode of the socket (384 decimal: owner read and write).
    std::int64_t mode = 384;
    std::string type = "stream";

    friend bool operator==(const AgentSocket&, const AgentSocket&) = default;
};

// One per-user agent as both its property list and its user units describe
// it. Values are plain (unescaped) texts.
struct AgentDefinition {
    std::string label;
    // The program, run without arguments.
    std::string program;
    std::optional<std::string> workingDirectory;
    // In the order they are written.
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<AgentSocket> socket;
    bool runAtLoad = true;
    bool keepAlive = true;
    // Seconds between restarts at most.
    std::int64_t throttleInterval = 10;
    // "Background" asks for background scheduling.
    std::string processType = "Background";
    std::string standardOutPath;
    std::string standardErrorPath;

    // The value of an environment entry; nullopt when absent.
    std::optional<std::string> environmentValue(std::string_view key) const;

    friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};

// The values substituted into both agents' definitions, as file-system paths
// without a trailing separator (the control group id excepted).
struct AgentValues {
    std::string bridgeProgram;
    std::string workerProgram;
    std::string controlSocketPath;
    std::string controlGroupId;
    std::string workerSocketPath;
    std::string deviceIdFile;
    std::string driveFolder;
    std::string logFolder;

    // From the home folder, the application bundle's folder, the control
    // group id and the control socket path (already resolved by the caller):
    // the programs in the bundle's "Contents/Helpers", the worker socket,
    // device identifier file and drive folder in the home's
    // "Library/Application Support/Quillbank", the log folder
    // "Library/Logs/Orvel". The worker socket is given the path a socket
    // address holds (DaemonIPCGroup::reachableSocketPath, in `environment`'s
    // runtime folder when the home's is too long).
    static AgentValues make(const std::filesystem::path& home, const std::filesystem::path& bundle,
                            std::string controlGroupId, std::string controlSocketPath,
                            const platform::system::Environment& environment = platform::system::Environment());

    friend bool operator==(const AgentValues&, const AgentValues&) = default;
};

// The name under which the bridge receives its socket.
inline constexpr std::string_view bridgeSocketName = "QuillbankControl";

// The socket bridge's agent: socket activated on the control socket, forwarding
// to the worker socket.
AgentDefinition bridgeDefinition(const AgentValues& values);
// The worker's agent: serves on the worker socket, in the drive folder.
AgentDefinition workerDefinition(const AgentValues& values);

}  // namespace orvel::quillbank
