#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeAccessGate.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshSignalState.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/RepeatingTimer.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/RefreshDriverSlot.hpp"

namespace orvel::quillbank {

// Signals the drive domain's working set; the completion receives whether
// the system accepted the signal. DomainRegistrar::signalEnumerators in
// production.
using WorkingSetSignal =
    std::function<void(const sync_model::DomainConfig& domain, std::function<void(bool accepted)> completion)>;

// What the two live refresh drivers read and run on the machine.
struct LiveDriveRefreshEnvironment {
    static constexpr const char* logSubsystem = "com.vorne.orvel.app";
    static constexpr const char* logCategory = "live-refresh";
    // The live driver's worker client waits this long for a reply.
    static constexpr double requestTimeout = 30.0;
    // The mutation-failure poll.
    static constexpr std::chrono::milliseconds pollInterval{500};

    // The control app group's container (FileProviderControlGroup) and the
    // worker's app-group socket (DaemonIPCGroup), read once per start.
    std::function<std::optional<std::filesystem::path>()> controlContainerURL;
    std::function<std::optional<std::filesystem::path>()> workerSocketURL;
    // The live driver's own worker client for the socket path.
    // gatedSocketClients(accessGate) in production.
    std::function<std::shared_ptr<sync_model::DaemonClient>(const std::string& socketPath)> makeClient;
    WorkingSetSignal signalWorkingSet;
    // Where the mutation-failure poll's ticks run.
    std::shared_ptr<platform::system::Scheduler> pollScheduler;
    // The claim's file operations; the standard manager when null.
    std::shared_ptr<const sync_model::DurableFileManager> fileManager;
    // Standard error ("orvel: " lines) and the unified log of the drivers.
    std::shared_ptr<DiagnosticSink> standardError;
    std::shared_ptr<platform::log::LogSink> log;
    // The process-wide slots (OrvelAppMain::liveRefreshDriver() and
    // OrvelAppMain::mutationFailureDriver() in production).
    RefreshDriverSlot* liveSlot = nullptr;
    RefreshDriverSlot* mutationFailureSlot = nullptr;

    platform::log::Logger logger() const { return {log, logSubsystem, logCategory}; }

    // The working-set signal of `registrar` (DomainRegistrar::signalEnumerators).
    static WorkingSetSignal registrarSignal(std::shared_ptr<const sync_model::DomainRegistrar> registrar);

    // Socket clients with the request time-out above, behind `accessGate`
    // (the gate every drive transition closes), delivering snapshots on
    // `mainExecutor` (the shell's main thread).
    static std::function<std::shared_ptr<sync_model::DaemonClient>(const std::string&)> gatedSocketClients(
        std::shared_ptr<sync_model::DaemonRuntimeAccessGate> accessGate,
        std::shared_ptr<sync_model::MainExecutor> mainExecutor);
};

// One running live refresh: the worker status subscription, which signals the
// working set after each snapshot that calls for it. Cancelling ends it.
class AppLiveRefreshDriver final : public RefreshDriver {
public:
    explicit AppLiveRefreshDriver(std::shared_ptr<sync_model::SubscriptionToken> token) : token_(std::move(token)) {}
    void cancel() override { token_->cancel(); }
    const std::shared_ptr<sync_model::SubscriptionToken>& token() const { return token_; }

private:
    std::shared_ptr<sync_model::SubscriptionToken> token_;
};

// One running poll of the control container for the refresh request the
// extension leaves after a failed mutation: claims it and signals the
// working set, at most one signal in flight, once per accepted reprojection
// token.
class AppMutationFailureRefreshDriver final : public RefreshDriver {
public:
    // None when there is no control container (nothing is logged).
    static std::shared_ptr<AppMutationFailureRefreshDriver> make(const sync_model::DomainConfig& domain,
                                                                 const std::optional<std::filesystem::path>& controlContainerURL,
                                                                 const LiveDriveRefreshEnvironment& environment);

    // Stops the poll.
    void cancel() override;
    const sync_model::ProjectionRefreshSignalState& attempt() const { return *attempt_; }

    // One poll; what the timer runs.
    static void tick(const std::shared_ptr<sync_model::ProjectionRefreshSignalState>& attempt,
                     const std::filesystem::path& containerURL, const sync_model::DomainConfig& domain,
                     const LiveDriveRefreshEnvironment& environment);

private:
    AppMutationFailureRefreshDriver() = default;

    std::shared_ptr<sync_model::ProjectionRefreshSignalState> attempt_ =
        std::make_shared<sync_model::ProjectionRefreshSignalState>();
    std::unique_ptr<platform::system::RepeatingTimer> timer_;
};

// Starts both drivers for the drive domain, replacing those of an earlier
// start: a new mutation-failure poll when the control container exists, and,
// when the worker socket exists, a new status subscription (the previous one
// cancelled first). Without a socket the previous live driver keeps running.
void startLiveDriveRefresh(const sync_model::DomainConfig& domain, const LiveDriveRefreshEnvironment& environment);

}  // namespace orvel::quillbank
