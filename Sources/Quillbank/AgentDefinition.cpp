/*
 * Turns the home folder, bundle and control socket into the concrete settings of the two agents.
 * AgentValues::make computes every path once, and bridgeDefinition and workerDefinition both draw
 * on that one set, so the socket the worker serves is the one the bridge forwards to. Settings the
 * two functions leave alone keep the defaults of AgentDefinition, such as keepAlive and the 10
 * second throttle.
 */
#include "Quillbank/AgentDefinition.hpp"

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "Quillbank/DaemonService.hpp"

namespace orvel::quillbank {

namespace {

// A path's text without a trailing separator (the root stays "/").
std::string pathText(const std::filesystem::path& path) {
    // "/a/b//" becomes "/a/b", while "/" stays because the loop stops at one character; an empty
    // path stays empty. Spellings that differ only in trailing separators therefore give equal
    // AgentValues.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> AgentDefinition::environmentValue(std::string_view key) const {
    // Entries are searched in order, so the first one wins if a name occurs twice.
    for (const auto& [name, value] : environment) {
        if (name == key) return value;
    }
    return std::nullopt;
}

AgentValues AgentValues::make(const std::filesystem::path& home, const std::filesystem::path& bundle,
                              std::string controlGroupId, std::string controlSocketPath,
                              const platform::system::Environment& environment) {
    const auto helpers = std::filesystem::path(pathText(bundle)) / "Contents/Helpers";
    const auto support = DaemonService::applicationSupportFolder(std::filesystem::path(pathText(home)));
    AgentValues values;
    values.bridgeProgram = pathText(helpers / "orvel-socket-bridge");
    values.workerProgram = pathText(helpers / "orvel-daemon-worker");
    values.controlSocketPath = std::move(controlSocketPath);
    values.controlGroupId = std::move(controlGroupId);
    // The worker binds it and the bridge connects to it: both are given the
    // path a socket address holds.
    values.workerSocketPath =
        sync_model::DaemonIPCGroup::reachableSocketPath(pathText(support / "daemon-worker.sock"), environment);
    values.deviceIdFile = pathText(support / "device-id");
    values.driveFolder = pathText(support / "Drive");
    values.logFolder = pathText(DaemonService::logFolder(std::filesystem::path(pathText(home))));
    return values;
}

AgentDefinition bridgeDefinition(const AgentValues& values) {
    AgentDefinition definition;
    definition.label = DaemonService::bridgeLabel();
    definition.program = values.bridgeProgram;
    // The socket name and the control path appear here and again in the socket entry below. Both
    // pairs must agree, since the bridge asks launchd for its socket by that name.
    definition.environment = {
        {"ORVEL_CLIENT_SOCKET", values.controlSocketPath},
        {"ORVEL_DAEMON_BACKEND_SOCKET", values.workerSocketPath},
        {"ORVEL_LAUNCHD_SOCKET_NAME", std::string(bridgeSocketName)},
        {"ORVEL_APP_GROUP", values.controlGroupId},
    };
    // 384 is 0600 in octal (6 * 64), so only the owner can connect.
    definition.socket = AgentSocket{std::string(bridgeSocketName), values.controlSocketPath, 384, "stream"};
    definition.standardOutPath = values.logFolder + "/daemon.out.log";
    definition.standardErrorPath = values.logFolder + "/daemon.err.log";
    return definition;
}

AgentDefinition workerDefinition(const AgentValues& values) {
    AgentDefinition definition;
    definition.label = DaemonService::workerLabel();
    definition.program = values.workerProgram;
    // The folder has to exist before launchd starts the worker; ensureAgents creates it before
    // loading the agent.
    definition.workingDirectory = values.driveFolder;
    // The worker has no socket entry: it binds this path itself, and the bridge receives the same
    // path as its backend socket.
    definition.environment = {
        {"ORVEL_DAEMON_SOCKET", values.workerSocketPath},
        {"ORVEL_DEVICE_ID_FILE", values.deviceIdFile},
        {"ORVEL_REPO_DIRS", values.driveFolder},
    };
    definition.standardOutPath = values.logFolder + "/daemon-worker.out.log";
    definition.standardErrorPath = values.logFolder + "/daemon-worker.err.log";
    return definition;
}

}  // namespace orvel::quillbank
