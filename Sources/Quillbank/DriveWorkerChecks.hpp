#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/IdentityMigrationPreflightError.hpp"
#include "Quillbank/WorkerProbe.hpp"

namespace orvel::quillbank {

// What the worker checks of a drive transition read and run on the machine.
struct DriveWorkerChecksEnvironment {
    // The user's home folder: the drive root and the generation marker lie below it.
    std::filesystem::path home;
    // The worker's app-group socket (DaemonIPCGroup); none when it does not resolve.
    std::function<std::optional<std::filesystem::path>()> workerSocketURL;
    // The control app group's container and the main app group's container.
    std::function<std::optional<std::filesystem::path>()> controlContainerURL;
    std::function<std::optional<std::filesystem::path>()> appGroupContainerURL;
    // Its monotonic time is the system uptime of every deadline; the retry
    // pauses sleep on it.
    std::shared_ptr<platform::system::Clock> clock;
    // The worker requests, each on a connection of its own without an
    // access gate. WorkerProbe::overSocket() in production.
    WorkerProbe worker;
    // Whether the task running the wait was cancelled; checked around every
    // pause. Never cancelled when unset.
    std::function<bool()> isCancelled;
    // DaemonService::retireWatchdogAfterVerification on the process's
    // watchdog generation.
    std::function<void()> retireWatchdog;
    // DaemonService::verifyLoadedHelper with the deadline (seconds of
    // uptime) and ignoringDeadline false; throws when the worker is not
    // proven compatible.
    std::function<void(double deadlineUptime)> verifyLoadedHelper;
    // DaemonService::admitExactLoadedRouting (takes the agents lock itself).
    std::function<bool()> admitExactLoadedRouting;
    // DaemonService::ensureAgents, called with DaemonService::agentsLock()
    // held (the checks take it around the call); never one that takes the
    // non-recursive lock itself (SystemAgentControl::ensureAgents).
    std::function<void()> ensureAgentsLocked;
    // DomainRegistrar::registeredIdentifiers; throws when the list cannot be read.
    std::function<std::set<std::string>()> registeredIdentifiers;
    // Where the "orvel: " lines go.
    std::shared_ptr<DiagnosticSink> standardError;
    // Reads the generation marker below `home`; DriveGenerationMarker::read
    // when unset.
    std::function<std::optional<std::string>(const std::filesystem::path& home)> readGenerationMarker;
};

// The checks that the worker behind the app-group socket is the compatible
// one and manages exactly the drive root, before and while the drive domain
// is registered, replaced or repaired; and the domain generation marker.
// Every wait is bounded by a deadline on the monotonic uptime and retries
// about once a second; a cancelled task ends a wait with DriveWaitCancelled.
class DriveWorkerChecks {
public:
    // Each request of an attempt waits at most this long.
    static constexpr double attemptRequestCap = 2.0;
    // The longest pause between two attempts.
    static constexpr double retrySleepCap = 1.0;
    // The helper version the worker must report.
    static constexpr std::int64_t requiredHelperVersion = 15;
    // Time-outs the drive operations pass.
    static constexpr double preflightTimeout = 7.0;
    static constexpr double retainedCompatibilityTimeout = 8.0;
    static constexpr double restartRuntimeTimeout = 165.0;

    explicit DriveWorkerChecks(DriveWorkerChecksEnvironment environment);

    // home + "Library/Application Support/Quillbank/Drive".
    std::filesystem::path driveRoot() const;

    // Attempts, until one passes or the deadline passes: (when
    // `requireRuntime`) runtime.info must report the current protocol and
    // helper version 15; the worker's projects must be exactly the live
    // drive root; the root container must list. Success with
    // `requireRuntime` retires the watchdog. Throws
    // IdentityMigrationPreflightError or DriveWaitCancelled.
    void identityMigrationPreflight(bool requireRuntime, double timeout) const;
    // Retries the loaded-agent verification until it passes or the deadline
    // passes. Throws IdentityMigrationPreflightError::timedOut or DriveWaitCancelled.
    void waitForCompatibleDaemon(double timeout) const;
    // For a registered domain that needs no repair: whether its worker can
    // go on serving it. Any failed compatibility wait (timed out or
    // cancelled) is logged and gives requiresSafeReplacement. Throws only
    // when the registered domains cannot be listed.
    RetainedHelperVerdict checkRetainedHelper(const sync_model::DomainConfig& config) const;
    // The preflight of a worker whose domain is about to be replaced; after
    // the required reboot any failure (a cancelled wait too) is logged, the
    // agents are reloaded and the worker is given the long time-out. Throws
    // the preflight's error (IdentityMigrationPreflightError or
    // DriveWaitCancelled).
    void prepareRetainedHelper(bool afterReboot) const;
    // Whether a registered domain with this runtime identity must be repaired.
    bool domainNeedsRepair(const std::optional<std::string>& runtimeIdentity) const;
    // Records the current generation in the marker; a failure is logged and
    // not thrown.
    void writeGenerationMarker() const;

private:
    double uptime() const;
    // Pauses as the deadline allows; false when no pause is left.
    bool pauseBeforeRetry(double deadline) const;
    void throwIfCancelled() const;
    void attempt(const std::string& socketPath, bool requireRuntime, double deadline) const;

    DriveWorkerChecksEnvironment env_;
};

}  // namespace orvel::quillbank
