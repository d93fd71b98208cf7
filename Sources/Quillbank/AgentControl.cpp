#include "Quillbank/AgentControl.hpp"

#include <unistd.h>

#include <system_error>

#include "OrvelSyncModel/DaemonSocketOwnershipPolicy.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/LaunchctlControl.hpp"
#include "Quillbank/SocketWatchdog.hpp"

namespace orvel::quillbank {

void AgentControl::armWatchdog(std::uint64_t generation, const std::string& controlSocketPath) const {
    if (startWatchdog) {
        startWatchdog(generation, controlSocketPath);
        return;
    }
    SocketWatchdog::Dependencies dependencies;
    dependencies.launchctl = machine.launchctl;
    dependencies.clock = machine.clock;
    dependencies.diagnostics = machine.diagnostics;
    dependencies.worker = machine.worker;
    dependencies.scheduler = watchdogScheduler ? watchdogScheduler : DaemonService::watchdogScheduler();
    dependencies.generation = machine.generation;
    DaemonService::startWatchdog(std::move(dependencies), machine.domain, generation, controlSocketPath);
}

}  // namespace orvel::quillbank

namespace orvel::quillbank::DaemonService {

bool isExecutableFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

bool loadedBridgeIsExact(const std::string& printOutput, const std::filesystem::path& home,
                         const std::filesystem::path& bundle, const ManagedSocketPaths& paths) {
    using sync_model::DaemonSocketOwnerResolver;
    const auto expected = AgentValues::make(home, bundle, {}, {});
    auto client = launchctlValue("ORVEL_CLIENT_SOCKET", printOutput);
    if (!client) client = launchctlValue("ORVEL_DAEMON_SOCKET", printOutput);
    const auto group = launchctlValue("ORVEL_APP_GROUP", printOutput);
    if (launchctlProgram(printOutput) != expected.bridgeProgram) return false;
    if (DaemonSocketOwnerResolver::resolve(client, group, home, paths.literalSocketPaths) != paths.controlSocketPath) {
        return false;
    }
    if (!DaemonSocketOwnerResolver::pathsReferToSameSocket(launchctlValue("ORVEL_DAEMON_BACKEND_SOCKET", printOutput),
                                                           expected.workerSocketPath, home)) {
        return false;
    }
    return launchctlValue("ORVEL_LAUNCHD_SOCKET_NAME", printOutput) == bridgeSocketName;
}

}  // namespace orvel::quillbank::DaemonService
