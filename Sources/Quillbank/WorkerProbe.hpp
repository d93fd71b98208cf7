#pragma once

#include <functional>
#include <string>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonRuntimeInfo.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

namespace orvel::quillbank {

// The worker requests with which the agent checks prove a loaded worker.
// Each runs on its own connection to the socket path, without an access
// gate, waits at most the given number of seconds and throws on a
// connection failure, time-out, error reply or bad reply.
struct WorkerProbe {
    // "runtime.info".
    std::function<sync_model::DaemonRuntimeInfo(const std::string& socketPath, double timeoutSeconds)> runtimeInfo;
    // "sync.status".
    std::function<std::vector<sync_model::RepoStatus>(const std::string& socketPath, double timeoutSeconds)>
        currentRepos;
    // The first page of the root container's listing; only success matters.
    std::function<void(const std::string& socketPath, double timeoutSeconds)> enumerateRoot;

    // The worker's own socket clients.
    static WorkerProbe overSocket();
};

}  // namespace orvel::quillbank
