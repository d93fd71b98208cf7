/*
 * Decides whether the drive's worker is usable and whether the registered domain can be kept. Two
 * waits, one over requests to the worker's socket and one over a check of the loaded helper,
 * repeat their probe until it succeeds or a deadline on the monotonic clock passes. The
 * retained-helper methods build on these waits and turn failures into a verdict or an agent
 * reload. The generation marker written here is what domainNeedsRepair compares later.
 */
#include "Quillbank/DriveWorkerChecks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "OrvelSyncModel/WorkerClient/DaemonManagedRootAdmission.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonPreflightDeadline.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeInfo.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/DriveGenerationMarker.hpp"

namespace orvel::quillbank {

namespace {

using Error = IdentityMigrationPreflightError;

}  // namespace

DriveWorkerChecks::DriveWorkerChecks(DriveWorkerChecksEnvironment environment) : env_(std::move(environment)) {}

std::filesystem::path DriveWorkerChecks::driveRoot() const {
    return env_.home / "Library/Application Support/Quillbank/Drive";
}

// Deadlines in this class are values on this scale, in seconds, so setting the wall clock does not
// move them.
double DriveWorkerChecks::uptime() const { return static_cast<double>(env_.clock->monotonicMillis()) / 1000.0; }

void DriveWorkerChecks::throwIfCancelled() const {
    if (env_.isCancelled && env_.isCancelled()) throw DriveWaitCancelled();
}

// Returns false when no time is left for another try, before the sleep or after it. Cancellation
// leaves as DriveWaitCancelled; the wait loops call this outside their try block, so it ends the
// wait instead of counting as a failed attempt.
bool DriveWorkerChecks::pauseBeforeRetry(double deadline) const {
    const auto sleep = sync_model::DaemonPreflightDeadline::retrySleepNanoseconds(deadline, uptime(), retrySleepCap);
    if (!sleep) return false;
    throwIfCancelled();
    // The clock sleeps in whole milliseconds; rounding up never wakes early.
    const auto millis = static_cast<std::int64_t>((*sleep + 999'999) / 1'000'000);
    // For example, 1,500,000 ns becomes 2 ms.
    env_.clock->sleepFor(std::chrono::milliseconds(millis));
    throwIfCancelled();
    return deadline > uptime();
}

void DriveWorkerChecks::attempt(const std::string& socketPath, bool requireRuntime, double deadline) const {
    // Each request gets min(cap, what is left) and none starts without time left.
    const auto requestTimeout = [&] {
        // Computed anew for each request: with a deadline of 1165 and an uptime of 1164 a request
        // gets at most 1 second, and at 1165 none starts.
        const double remaining = deadline - uptime();
        if (!(remaining > 0)) throw Error::timedOut(std::string(Error::deadlineReachedReason));
        return std::min(attemptRequestCap, remaining);
    };
    // Asked first, so that a worker with another protocol or helper version is refused before its
    // roots are looked at.
    if (requireRuntime) {
        const auto runtime = env_.worker.runtimeInfo(socketPath, requestTimeout());
        if (runtime.protocolIdentifier != sync_model::DaemonRuntimeInfo::currentProtocol ||
            runtime.helperVersion != requiredHelperVersion) {
            throw Error::incompatibleRuntime(runtime.protocolIdentifier + "/" + std::to_string(runtime.helperVersion));
        }
    }
    const auto repos = env_.worker.currentRepos(socketPath, requestTimeout());
    if (auto refusal = sync_model::DaemonManagedRootAdmission::failure(repos, driveRoot(), true)) {
        throw Error::invalidManagedRoot(std::move(*refusal));
    }
    env_.worker.enumerateRoot(socketPath, requestTimeout());
}

void DriveWorkerChecks::identityMigrationPreflight(bool requireRuntime, double timeout) const {
    // A missing socket location fails at once; it lies outside the retry loop, so waiting does not
    // help.
    const auto socketURL = env_.workerSocketURL();
    if (!socketURL) throw Error::noAppGroupSocket();
    const std::string socketPath = socketURL->string();

    const double deadline = uptime() + timeout;
    if (!(deadline > uptime())) throw Error::timedOut(std::string(Error::notReadyReason));
    std::string lastError;
    while (true) {
        try {
            attempt(socketPath, requireRuntime, deadline);
            if (requireRuntime && env_.retireWatchdog) env_.retireWatchdog();
            return;
        } catch (const std::exception& error) {
            // Every failed probe is retried, a version mismatch or a refused root too, because the
            // worker may change while this waits. The last message becomes the text of the final
            // time-out.
            lastError = error.what();
        }
        if (!pauseBeforeRetry(deadline)) throw Error::timedOut(lastError);
    }
}

void DriveWorkerChecks::waitForCompatibleDaemon(double timeout) const {
    const double deadline = uptime() + timeout;
    // A zero or negative timeout throws here without a single check.
    if (!(deadline > uptime())) throw Error::timedOut(std::string(Error::notCompatibleReason));
    std::string lastError;
    while (true) {
        try {
            env_.verifyLoadedHelper(deadline);
            return;
        } catch (const std::exception& error) {
            lastError = error.what();
        }
        if (!pauseBeforeRetry(deadline)) throw Error::timedOut(lastError);
    }
}

// An unregistered domain is answered before any waiting. Only the wait's failures become a
// verdict; what the identifier lookup or the routing check throws reaches the caller.
RetainedHelperVerdict DriveWorkerChecks::checkRetainedHelper(const sync_model::DomainConfig& config) const {
    if (!env_.registeredIdentifiers().contains(config.identifier)) return RetainedHelperVerdict::domainAbsent;
    const double timeout = env_.admitExactLoadedRouting() ? restartRuntimeTimeout : retainedCompatibilityTimeout;
    try {
        waitForCompatibleDaemon(timeout);
        return RetainedHelperVerdict::compatible;
    } catch (const std::exception& error) {
        // Any failed wait, a time-out or a cancelled task alike.
        env_.standardError->line(std::string("retained drive helper requires safe replacement \xE2\x80\x94 ") +
                                 error.what());
        return RetainedHelperVerdict::requiresSafeReplacement;
    }
}

void DriveWorkerChecks::prepareRetainedHelper(bool afterReboot) const {
    try {
        identityMigrationPreflight(false, preflightTimeout);
        return;
    } catch (const std::exception& error) {
        // After the reboot any failure, a cancelled wait too, reloads the
        // agents; the long preflight then reports what still fails.
        if (!afterReboot) throw;
        env_.standardError->line(
            std::string("retained pre-v10 helper failed after the required reboot; reloading its LaunchAgent before "
                        "domain replacement \xE2\x80\x94 ") +
            error.what());
    }
    {
        // The lock is held for the agent step only and released before the long preflight, so
        // other agent operations need not wait for it.
        std::lock_guard agents(DaemonService::agentsLock());
        env_.ensureAgentsLocked();
    }
    identityMigrationPreflight(false, restartRuntimeTimeout);
}

// Any doubt means repair: false needs a non-empty identity, a marker equal to the current
// generation, an activated migration and a healthy alias store. The checks run in that order and
// stop at the first that fails.
bool DriveWorkerChecks::domainNeedsRepair(const std::optional<std::string>& runtimeIdentity) const {
    if (!runtimeIdentity || runtimeIdentity->empty()) return true;
    const auto marker =
        env_.readGenerationMarker ? env_.readGenerationMarker(env_.home) : DriveGenerationMarker::read(env_.home);
    if (!marker) return true;
    if (*marker != sync_model::FileProviderIdentityMigration::currentGeneration) return true;
    if (!sync_model::FileProviderIdentityMigration::isActivated(runtimeIdentity, env_.controlContainerURL())) {
        return true;
    }
    return !sync_model::FileProviderCallbackAliasStore::isHealthy(env_.appGroupContainerURL());
}

// A failed write is only logged. While the marker stays missing or old, domainNeedsRepair keeps
// answering true.
void DriveWorkerChecks::writeGenerationMarker() const {
    try {
        DriveGenerationMarker::write(env_.home, sync_model::FileProviderIdentityMigration::currentGeneration);
    } catch (const std::exception& error) {
        env_.standardError->line(std::string("could not write drive-domain generation marker: ") + error.what());
    }
}

}  // namespace orvel::quillbank
