/*
 * Fills the probe's three functions with lambdas that capture nothing and make a new socket client
 * for each call, so calls share no client.
 */
#include "Quillbank/WorkerProbe.hpp"

#include <optional>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"

namespace orvel::quillbank {

WorkerProbe WorkerProbe::overSocket() {
    WorkerProbe probe;
    probe.runtimeInfo = [](const std::string& socketPath, double timeoutSeconds) {
        return sync_model::DaemonSocketClient(socketPath, timeoutSeconds).runtimeInfo();
    };
    probe.currentRepos = [](const std::string& socketPath, double timeoutSeconds) {
        return sync_model::DaemonSocketClient(socketPath, timeoutSeconds).currentRepos();
    };
    // The listing is discarded, so a failure reaches the caller only as an exception. The nullopt
    // argument means no position to continue from is passed.
    probe.enumerateRoot = [](const std::string& socketPath, double timeoutSeconds) {
        sync_model::ContentSocketClient(socketPath, timeoutSeconds)
            .enumerate(std::string(sync_model::ContentItem::rootContainerIdentifier), std::nullopt);
    };
    return probe;
}

}  // namespace orvel::quillbank
