#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/LaunchctlControl.hpp"
#include "Quillbank/LaunchctlRunner.hpp"
#include "Quillbank/ManagedSocketPaths.hpp"
#include "Quillbank/SocketWatchdog.hpp"
#include "Quillbank/WorkerProbe.hpp"

namespace orvel::quillbank {

// What the proofs and removals of the loaded agents read and run on the
// machine. The checks only read; the transitional writer's retirement changes
// launchd and disk state and its callers serialise it (agentsLock).
struct LoadedAgentVerification {
    LoadedAgentVerification(std::filesystem::path home, std::filesystem::path bundle, std::string domain,
                            sync_model::AppGroupSources groups)
        : home(std::move(home)),
          bundle(std::move(bundle)),
          domain(std::move(domain)),
          groups(groups),
          worker(WorkerProbe::overSocket()),
          generation(&DaemonService::watchdogGeneration()) {}

    // The command layer over `launchctl`, `clock` and `diagnostics`.
    DaemonService::LaunchctlContext launchctlContext() const { return {*launchctl, *clock, *diagnostics}; }

    // The user's home folder and the application bundle.
    std::filesystem::path home;
    std::filesystem::path bundle;
    // "gui/" + the real user id.
    std::string domain;
    // The app groups of the process and the environment (the worker socket).
    sync_model::AppGroupSources groups;
    // Required: the service-manager tool, the clock and the log (below).
    std::shared_ptr<LaunchctlRunner> launchctl;
    // The worker's socket clients unless set otherwise.
    WorkerProbe worker;
    // Its monotonic time is the system uptime of the verification's
    // deadline and measures the unload wait.
    std::shared_ptr<platform::system::Clock> clock;
    // Where the agent log lines go.
    std::shared_ptr<DiagnosticSink> diagnostics;
    // Removals of property lists go through it; the standard one unless set.
    std::shared_ptr<const sync_model::DurableFileManager> fileManager;
    // The process's watchdog generation unless set otherwise.
    sync_model::DaemonWatchdogGeneration* generation;
};

namespace DaemonService {

// Whether anything is at `path`, a symbolic link included whatever it names
// (a dangling one too). What removeItem removes.
bool itemExists(const std::filesystem::path& path);

// Removes what itemExists finds at `path`: a symbolic link itself, never what
// it names; then makes the folder durable. Nothing when nothing is there.
// Goes through `files` (its remove checkpoint and barrier); throws
// PosixError or what the file manager throws.
void removeItem(const std::filesystem::path& path, const sync_model::DurableFileManager& files);

// Each request of the compatibility verification waits at most this long.
inline constexpr double verificationRequestTimeoutSeconds = 2.0;

// Whether the loaded bridge that `printOutput` describes is exactly the
// current one: its program is the bridge program, its client socket (the
// ORVEL_CLIENT_SOCKET value, else ORVEL_DAEMON_SOCKET) resolved with its
// ORVEL_APP_GROUP and the managed literal paths is the control socket, its
// backend socket names the worker socket, and its launchd socket name is
// "QuillbankControl".
bool loadedBridgeIsExact(const std::string& printOutput, const std::filesystem::path& home,
                         const std::filesystem::path& bundle, const ManagedSocketPaths& paths,
                         const platform::system::Environment& environment);

// The managed socket paths when the loaded bridge and worker are exactly the
// current configuration; absent otherwise. Never changes launchd state.
std::optional<ManagedSocketPaths> exactLoadedRouting(const LoadedAgentVerification& machine);

// Proves that the loaded worker is compatible: both jobs loaded, no
// transitional writer beside them, and the worker answers runtime.info with
// the current protocol and helper version, manages exactly the Drive folder
// and lists the root container, each request bounded by the deadline
// (seconds of monotonic uptime) unless `ignoringDeadline`. Then retires the
// watchdog. Throws LoadedHelperError.
void verifyLoadedHelper(const LoadedAgentVerification& machine, double deadline, bool ignoringDeadline);

// Re-arms the watchdog generation, so that a running watchdog retires
// without restarting the worker, and logs the new generation.
void retireWatchdogAfterVerification(sync_model::DaemonWatchdogGeneration& generation, DiagnosticSink& diagnostics);

// Disables and unloads the transitional writer label and deletes its
// property list; nothing when neither the job nor the list exists. Stops at
// the first failed step (an earlier disable stays). Throws LoadedHelperError.
void retireTransitionalWriter(const LoadedAgentVerification& machine);

// Whether the two property lists on disk parse and carry exactly this
// wiring: the labels, each program alone as its arguments, the bridge's
// client and backend sockets and launchd socket name, its "QuillbankControl"
// stream socket at the client socket, and the worker's socket. Other keys
// are not compared. Any unreadable file, missing key or wrong kind: false.
bool stagedPlistsPreserveWiring(const std::filesystem::path& bridgePlist, const std::filesystem::path& workerPlist,
                                std::string_view bridgeProgram, std::string_view workerProgram,
                                std::string_view clientSocket, std::string_view backendSocket);

// Writes `text` to a new file at `path` (with its missing folders) unless
// something already exists there, so a user's edits survive. A failure is
// logged as "could not seed file at <path>: <description>"; never throws.
void seedFile(const std::filesystem::path& path, std::string_view text, DiagnosticSink& diagnostics);

// Seeds every starter file into `folder`.
void seedStarterFiles(const std::filesystem::path& folder, DiagnosticSink& diagnostics);

}  // namespace DaemonService

}  // namespace orvel::quillbank
