/*
 * Builds a throwaway home, bundle and runtime folder under /tmp and hands out AgentControl objects
 * that work on them. The constructor lays out the folders, and control() joins them to the
 * in-memory launchd, the manual clock and the recording callbacks. Those callbacks write into the
 * world's public vectors, so the world must outlive each control it returns. The expected values
 * and definitions are computed from the same home, bundle and environment that the operations
 * receive.
 */
#include "AgentWorld.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>

#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Quillbank/DaemonService.hpp"

namespace orvel::quillbank::agent_testing {

namespace fs = std::filesystem;

namespace {

// Whether some thread holds agentsLock(). The probe runs on a thread of its
// own: a try_lock by the thread that already holds the lock is undefined.
bool agentsLockIsHeld() {
    // get() waits for the probe, so the answer describes the lock at the moment of the call.
    return std::async(std::launch::async, [] {
               if (!DaemonService::agentsLock().try_lock()) return true;
               // A successful try_lock has taken the lock, so the same thread must release it or
               // the next operation would block.
               DaemonService::agentsLock().unlock();
               return false;
           }).get();
}

}  // namespace

AgentWorld::AgentWorld(bool withControlGroup, const std::string& homeName) {
    std::string pattern = "/tmp/qbi-XXXXXX";
    // mkdtemp overwrites the X's in place, which is why the pattern is a writable string and is
    // read back as the root afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Only the home takes the caller's name; the bundle and runtime folder keep plain paths.
    home_ = root_ / homeName;
    bundle_ = root_ / "Quillbank.app";
    fs::create_directories(home_);
    for (const char* name : {"orvel-socket-bridge", "orvel-daemon-worker"}) {
        writeFile(bundle_ / "Contents/Helpers" / name, "#!/bin/sh\n");
        // A file written through a stream has no execute permission, so it is set after the file
        // exists.
        setProgramMode(name, fs::perms::owner_all);
    }
    if (withControlGroup) {
        entitlements_ = platform::bundle::Entitlements(platform::json::Json{
            {platform::bundle::Entitlements::applicationGroupsKey, platform::json::Json::array({controlGroup})}});
    }
    // Needs home_ to be set already, since the group containers are looked up beneath it.
    containers_ = std::make_unique<platform::bundle::HomeGroupContainers>(platform::system::SystemRoots(home_, "/"));
    // The user's runtime folder: where a socket too long for its own place
    // is reached.
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    environment_ = platform::system::Environment{{"XDG_RUNTIME_DIR", (root_ / "run").string()}};
}

// The error_code overloads keep the destructor from throwing on a file system error. The root's
// mode is restored first because removing its entries needs write and search permission on it.
AgentWorld::~AgentWorld() {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
}

AgentValues AgentWorld::values() const {
    return AgentValues::make(home_, bundle_, controlGroup, controlSocketPath(), environment_);
}

// Uses the environment_ that control() also passes on, so a path shortened through the runtime
// folder comes out alike for test and operation.
std::string AgentWorld::controlSocketPath() const {
    return sync_model::DaemonIPCGroup::reachableSocketPath(
        (home_ / "Library/Group Containers" / controlGroup / "s").string(), environment_);
}

fs::path AgentWorld::bridgePlist() const { return DaemonService::bridgePlistPath(home_); }
fs::path AgentWorld::workerPlist() const { return DaemonService::workerPlistPath(home_); }

void AgentWorld::removeProgram(const std::string& name) { fs::remove(bundle_ / "Contents/Helpers" / name); }

void AgentWorld::setProgramMode(const std::string& name, fs::perms mode) {
    fs::permissions(bundle_ / "Contents/Helpers" / name, mode);
}

void AgentWorld::writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is flushed before the
    // caller goes on. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

AgentDefinition AgentWorld::exactBridge() const { return bridgeDefinition(values()); }

AgentDefinition AgentWorld::exactWorker() const { return workerDefinition(values()); }

// Only the two environment values differ from the exact bridge; label and program stay the same.
// The loop binds by reference, as a copy would leave the definition unchanged.
AgentDefinition AgentWorld::retiredGroupBridge(const std::string& group) const {
    auto definition = exactBridge();
    for (auto& [key, value] : definition.environment) {
        if (key == "ORVEL_CLIENT_SOCKET") value = (home_ / "Library/Group Containers" / group / "s").string();
        if (key == "ORVEL_APP_GROUP") value = group;
    }
    return definition;
}

AgentDefinition AgentWorld::otherAgent(const std::string& label, const std::string& program) {
    AgentDefinition definition;
    definition.label = label;
    definition.program = program;
    return definition;
}

// Runs before launchd answers and adds an entry for "print" commands too, so its indexes do not
// line up with changes().
void AgentWorld::noteWhetherAgentsLockIsHeld() { lockHeldAtCommand.push_back(agentsLockIsHeld()); }

std::vector<std::string> AgentWorld::changes() const {
    std::vector<std::string> out;
    for (const auto& call : launchctl.calls()) {
        // "print" only queries launchd. The empty check must come first, because call[0] needs an
        // element.
        if (call.empty() || call[0] == "print") continue;
        std::string last = call.back();
        // Keeps what follows the last slash: "gui/501/com.vorne.orvel.daemon" becomes
        // "com.vorne.orvel.daemon", and a property list path becomes its file name.
        const auto slash = last.rfind('/');
        if (slash != std::string::npos) last = last.substr(slash + 1);
        out.push_back(call[0] + " " + last);
    }
    return out;
}

// Without otherLaunchctl, the runner pointer shares no ownership, so dropping a control never
// deletes the member it points to.
AgentControl AgentWorld::control() {
    LoadedAgentVerification machine(
        home_, bundle_, domain, sync_model::AppGroupSources{bundleInfo_, entitlements_, *containers_, environment_});
    // The tool is a member of the world, which outlives every control.
    machine.launchctl =
        otherLaunchctl ? otherLaunchctl : std::shared_ptr<LaunchctlRunner>(std::shared_ptr<void>(), &launchctl);
    machine.clock = clock;
    machine.diagnostics = diagnostics;
    // Every control points at this one counter, so generations keep rising across separate
    // control() calls.
    machine.generation = &generation;
    machine.fileManager = fileManager;
    // Each probe is answered with the current protocol and helper version, whatever socket was
    // asked; the timeout is ignored.
    machine.worker.runtimeInfo = [this](const std::string& socketPath, double) {
        probedSockets.push_back(socketPath);
        return sync_model::DaemonRuntimeInfo{std::string(sync_model::DaemonRuntimeInfo::currentProtocol),
                                             sync_model::DaemonRuntimeInfo::currentHelperVersion};
    };
    AgentControl control(std::move(machine));
    control.watchdogScheduler = scheduler;
    // With realWatchdogs set, startWatchdog stays as AgentControl's constructor left it.
    if (!realWatchdogs) {
        control.startWatchdog = [this](std::uint64_t generation, const std::string& socketPath) {
            // Both vectors gain one entry per start, so equal indexes describe the same watchdog.
            watchdogs.emplace_back(generation, socketPath);
            lockHeldAtWatchdog.push_back(agentsLockIsHeld());
        };
    }
    return control;
}

}  // namespace orvel::quillbank::agent_testing
