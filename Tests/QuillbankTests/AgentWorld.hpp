#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/AgentControl.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/LaunchctlControl.hpp"
#include "Quillbank/LaunchctlRunner.hpp"
#include "TestSupport/FakeLaunchd.hpp"
#include "TestSupport/RecordingClock.hpp"

namespace orvel::quillbank::agent_testing {

// A user's machine for the agent operations, all in a fresh temporary
// folder: a home folder, an application bundle with (by default) both
// helper programs, the control app group, launchd held in memory behind a
// recording launchctl, a manual clock, the log and the watchdog generation.
class AgentWorld {
public:
    static constexpr const char* controlGroup = "5RVD8K2LQT.com.vorne.orvel.control3";
    static constexpr const char* domain = "gui/501";

    // The home folder is `homeName` inside the temporary folder.
    explicit AgentWorld(bool withControlGroup = true, const std::string& homeName = "home");
    ~AgentWorld();
    AgentWorld(const AgentWorld&) = delete;
    AgentWorld& operator=(const AgentWorld&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // The process environment of the operations: the runtime folder
    // (XDG_RUNTIME_DIR) is "run" in the temporary folder.
    const platform::system::Environment& environment() const { return environment_; }
    const std::filesystem::path& bundle() const { return bundle_; }
    // The values this build writes into both property lists.
    AgentValues values() const;
    // Where the bridge listens: the container's "s", or its short path in
    // the runtime folder when the home is too long for it.
    std::string controlSocketPath() const;
    std::filesystem::path bridgePlist() const;
    std::filesystem::path workerPlist() const;

    // Replaces a helper program of the bundle: absent, or present with the
    // given mode.
    void removeProgram(const std::string& name);
    void setProgramMode(const std::string& name, std::filesystem::perms mode);
    // Writes a file (creating its folders).
    void writeFile(const std::filesystem::path& path, const std::string& text = "x");

    // The agents as this build defines them.
    AgentDefinition exactBridge() const;
    AgentDefinition exactWorker() const;
    // The bridge of an earlier build that served the retired control group
    // `group` (its socket "s").
    AgentDefinition retiredGroupBridge(const std::string& group) const;
    // Another job under `label` running `program`.
    static AgentDefinition otherAgent(const std::string& label, const std::string& program);

    // The commands that changed launchd, in order, each as the verb and its
    // last argument with the domain and folders left out:
    // "bootstrap com.vorne.orvel.daemon.plist", "bootout com.orvel.daemon".
    std::vector<std::string> changes() const;

    // The operations on this machine. Watchdog starts are recorded in
    // `watchdogs` unless `realWatchdogs` is set: then a real watchdog polls
    // on `scheduler`, its worker probe answering from `probedSockets`.
    AgentControl control();
    bool realWatchdogs = false;
    // The tool the operations run instead of `launchctl`, when set.
    std::shared_ptr<LaunchctlRunner> otherLaunchctl;
    std::shared_ptr<platform::system::ManualScheduler> scheduler =
        std::make_shared<platform::system::ManualScheduler>();
    // The sockets the watchdog's runtime.info probes were sent to.
    std::vector<std::string> probedSockets;

    // launchd, loading jobs from the property lists written, behind the
    // recording tool.
    test_support::FakeLaunchd launchd;
    ScriptedLaunchctlRunner launchctl{[this](const std::vector<std::string>& arguments) {
        noteWhetherAgentsLockIsHeld();
        return launchd.answer(arguments);
    }};
    // For each launchctl command: whether agentsLock() was held while it ran.
    std::vector<bool> lockHeldAtCommand;
    std::shared_ptr<test_support::RecordingClock> clock = std::make_shared<test_support::RecordingClock>();
    std::shared_ptr<RecordingDiagnosticSink> diagnostics = std::make_shared<RecordingDiagnosticSink>();
    sync_model::DaemonWatchdogGeneration generation;
    // Every watchdog started: its generation and control socket.
    std::vector<std::pair<std::uint64_t, std::string>> watchdogs;
    // For each watchdog start: whether agentsLock() was held at that moment.
    std::vector<bool> lockHeldAtWatchdog;
    // The durable file operations of the agents (the standard manager when
    // null): a test may stop or disturb them at any step.
    std::shared_ptr<const sync_model::DurableFileManager> fileManager;

private:
    void noteWhetherAgentsLockIsHeld();

    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path bundle_;
    platform::bundle::BundleInfo bundleInfo_;
    platform::bundle::Entitlements entitlements_;
    std::unique_ptr<platform::bundle::HomeGroupContainers> containers_;
    platform::system::Environment environment_;
};

}  // namespace orvel::quillbank::agent_testing
