#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AgentWorld.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "Platform/ServiceManagement/SystemctlRunner.hpp"
#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/RebootStaging.hpp"
#include "Quillbank/SystemdLaunchctlRunner.hpp"
#include "Quillbank/UserUnits.hpp"
#include "TestSupport/SocketBridgeProcess.hpp"
#include "TestSupport/TestWorker.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
namespace fs = std::filesystem;
namespace units = orvel::quillbank::UserUnits;
using orvel::platform::service_management::SystemctlResult;
using orvel::quillbank::agent_testing::AgentWorld;

std::string userUnitText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A user service manager in memory: it knows the unit files in its folder,
// starts and stops them, enables and disables them through the links of the
// targets' ".wants" folders (as `systemctl --user enable` makes them: the
// absolute path of the unit file), starts at login exactly the units those
// links want, and shows units the way `systemctl show` prints the
// properties the probe asks for. Records every command but "show".
class UserManager final : public orvel::platform::service_management::SystemctlRunner {
public:
    explicit UserManager(fs::path folder) : folder_(std::move(folder)) {}

    SystemctlResult run(const std::vector<std::string>& arguments) override {
        std::lock_guard guard(mutex_);
        if (arguments.size() < 2 || arguments[0] != "--user") return {true, 64, "", ""};
        const std::string& verb = arguments[1];
        std::vector<std::string> names;
        for (std::size_t i = 2; i < arguments.size(); ++i) {
            if (!arguments[i].starts_with("--")) names.push_back(arguments[i]);
        }
        if (verb == "show") return {true, 0, show(names), ""};
        std::string call = verb;
        for (const auto& name : names) call += " " + name;
        calls_.push_back(call);
        if (verb == "start" || verb == "restart") {
            for (const auto& name : names) {
                if (!fs::exists(folder_ / name)) return {true, 5, "", ""};
            }
            active_.insert(names.begin(), names.end());
        } else if (verb == "stop") {
            for (const auto& name : names) active_.erase(name);
        } else if (verb == "enable") {
            for (const auto& name : names) {
                const auto target = wantedBy(name);
                if (target.empty()) continue;
                const auto link = folder_ / (target + ".wants") / name;
                fs::create_directories(link.parent_path());
                fs::remove(link);
                fs::create_symlink(folder_ / name, link);
            }
        } else if (verb == "disable") {
            for (const auto& name : names) {
                for (const auto& target : loginTargets) fs::remove(folder_ / (std::string(target) + ".wants") / name);
            }
        }
        return {true, 0, "", ""};
    }

    // A new login: nothing runs but what the targets' links want, each link
    // reaching a unit file.
    void login() {
        std::lock_guard guard(mutex_);
        active_.clear();
        for (const auto& target : loginTargets) {
            const auto wants = folder_ / (std::string(target) + ".wants");
            if (!fs::is_directory(wants)) continue;
            for (const auto& entry : fs::directory_iterator(wants)) {
                const auto name = entry.path().filename().string();
                if (!name.starts_with(".") && fs::is_regular_file(entry.path())) active_.insert(name);
            }
        }
    }

    std::vector<std::string> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard guard(mutex_);
        calls_.clear();
    }
    bool isActive(const std::string& unit) const {
        std::lock_guard guard(mutex_);
        return active_.count(unit) != 0;
    }

private:
    static constexpr const char* loginTargets[] = {"sockets.target", "default.target"};

    // The WantedBy= of the unit file's [Install] section; "" for none.
    std::string wantedBy(const std::string& name) const {
        std::istringstream lines(userUnitText(folder_ / name));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("WantedBy=")) return line.substr(9);
        }
        return "";
    }

    // A word of the show output: plain, or in double quotes with "\\" and
    // "\"" escaped when it holds white space or either of those.
    static std::string shownWord(const std::string& word) {
        if (word.find_first_of(" \t\"\\") == std::string::npos) return word;
        std::string out = "\"";
        for (const char c : word) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    std::string show(const std::vector<std::string>& names) const {
        std::string out;
        for (const auto& name : names) {
            if (!out.empty()) out += "\n";
            const bool installed = fs::exists(folder_ / name);
            const bool active = active_.count(name) != 0;
            out += "Id=" + name + "\nLoadState=" + (installed ? "loaded" : "not-found") +
                   "\nActiveState=" + (active ? "active" : "inactive") +
                   "\nSubState=" + (active ? (name.ends_with(".socket") ? "listening" : "running") : "dead") + "\n";
            if (!installed || !name.ends_with(".service")) continue;
            std::string program;
            std::string environment;
            std::istringstream lines(userUnitText(folder_ / name));
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("ExecStart=")) {
                    program = units::unquoteWord(line.substr(10)).value_or("").substr(1);
                } else if (line.starts_with("Environment=")) {
                    environment +=
                        (environment.empty() ? "" : " ") + shownWord(units::unquoteWord(line.substr(12)).value_or(""));
                }
            }
            out += "ExecStart={ path=" + program + " ; argv[]=" + program +
                   " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n";
            out += "Environment=" + environment + "\n";
        }
        return out;
    }

    fs::path folder_;
    mutable std::mutex mutex_;
    std::set<std::string> active_;
    std::vector<std::string> calls_;
};

TEST(SystemdAgentInstallation, InstallsThroughTheUserManagerAndKeepsTheBridgeListeningOnTheNextInstallation) {
    AgentWorld world;
    const fs::path unitFolder = world.home() / ".config/systemd/user";
    auto manager = std::make_shared<UserManager>(unitFolder);
    world.otherLaunchctl = std::make_shared<orvel::quillbank::SystemdLaunchctlRunner>(*manager, 501, unitFolder);
    const std::string worker = "com.vorne.orvel.daemon";
    const std::string bridge = "com.vorne.orvel.daemon.bridge";

    ds::ensureAgents(world.control());

    // The units made from the property lists just written, worker first.
    for (const auto& definition :
         {orvel::quillbank::bridgeDefinition(world.values()), orvel::quillbank::workerDefinition(world.values())}) {
        for (const auto& unit : units::render(definition)) {
            EXPECT_EQ(userUnitText(unitFolder / unit.name), unit.text) << unit.name;
        }
    }
    EXPECT_EQ(manager->calls(), (std::vector<std::string>{
                                    "daemon-reload",
                                    "start " + worker + ".service",
                                    "enable " + worker + ".service",
                                    "start " + worker + ".service",
                                    "daemon-reload",
                                    "start " + bridge + ".socket " + bridge + ".service",
                                    "enable " + bridge + ".socket " + bridge + ".service",
                                    "start " + bridge + ".service",
                                }));
    EXPECT_EQ(world.diagnostics->last(),
              "embedded LaunchAgent loaded (" + bridge + "); bootstrap rc=0, enable rc=0, kickstart rc=0.");
    ASSERT_EQ(world.watchdogs.size(), 1u);

    // What the user manager shows of the running bridge proves it exact: the
    // next installation reloads the worker alone.
    manager->clearCalls();
    ds::ensureAgents(world.control());
    EXPECT_TRUE(world.diagnostics->contains(
        "preserving exact launchd-owned listener bridge while replacing/adopting its worker."));
    EXPECT_EQ(manager->calls(), (std::vector<std::string>{
                                    "stop " + worker + ".service",
                                    "daemon-reload",
                                    "start " + worker + ".service",
                                    "enable " + worker + ".service",
                                    "start " + worker + ".service",
                                }));
    EXPECT_TRUE(manager->isActive(bridge + ".socket"));
    ASSERT_EQ(world.watchdogs.size(), 2u);
}

// A home folder too long for a socket address (120 bytes: its control
// container's socket would be about 170): the bridge and the worker are given
// the short paths every party derives in the runtime folder, the units
// install, and a line request of the application reaches the worker through
// the real bridge.
TEST(SystemdAgentInstallation, AHomeTooLongForASocketAddressInstallsTheBridgeAndReachesTheWorker) {
    const std::string unavailable = orvel::test_support::SocketBridgeProcess::unavailableReason();
    if (!unavailable.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << unavailable;
        GTEST_SKIP() << unavailable;
    }
    // "/tmp/qbi-XXXXXX/" is 16 bytes.
    AgentWorld world(true, std::string(104, 'h'));
    ASSERT_EQ(world.home().string().size(), 120u);
    const fs::path unitFolder = world.home() / ".config/systemd/user";
    auto manager = std::make_shared<UserManager>(unitFolder);
    world.otherLaunchctl = std::make_shared<orvel::quillbank::SystemdLaunchctlRunner>(*manager, 501, unitFolder);

    ds::ensureAgents(world.control());
    EXPECT_EQ(world.diagnostics->last(), "embedded LaunchAgent loaded (com.vorne.orvel.daemon.bridge); bootstrap "
                                         "rc=0, enable rc=0, kickstart rc=0.");

    // The bridge listens, and the worker binds, in the runtime folder.
    const auto values = world.values();
    const std::string runtime = *world.environment().get("XDG_RUNTIME_DIR");
    for (const std::string& socket : {values.controlSocketPath, values.workerSocketPath}) {
        EXPECT_TRUE(socket.starts_with(runtime + "/quillbank-")) << socket;
        EXPECT_LE(socket.size(), orvel::sync_model::DaemonIPCGroup::maxSocketPathBytes) << socket;
    }
    EXPECT_NE(values.controlSocketPath, values.workerSocketPath);
    EXPECT_NE(userUnitText(unitFolder / "com.vorne.orvel.daemon.bridge.socket")
                  .find("ListenStream=" + values.controlSocketPath + "\n"),
              std::string::npos);
    EXPECT_NE(userUnitText(unitFolder / "com.vorne.orvel.daemon.service")
                  .find("ORVEL_DAEMON_SOCKET=" + values.workerSocketPath),
              std::string::npos);

    // The worker on its socket, the bridge as its units run it; the
    // application reaches the control socket where it derives it too.
    orvel::sync_model::testing::TestWorker worker(values.workerSocketPath);
    worker.start();
    orvel::test_support::SocketBridgeProcess::Options options;
    options.home = world.home();
    options.workerSocket = values.workerSocketPath;
    options.listenSocket = values.controlSocketPath;
    orvel::test_support::SocketBridgeProcess bridge(options);
    const auto socket = orvel::sync_model::DaemonIPCGroup::socketPath(world.control().machine.groups);
    ASSERT_TRUE(socket);
    EXPECT_EQ(*socket, values.controlSocketPath);
    orvel::sync_model::DaemonSocketClient client(*socket, 10);
    EXPECT_EQ(client.runtimeInfo(),
              (orvel::sync_model::DaemonRuntimeInfo{std::string(orvel::sync_model::DaemonRuntimeInfo::currentProtocol),
                                                    orvel::sync_model::DaemonRuntimeInfo::currentHelperVersion}));
    EXPECT_EQ(worker.receivedLines(), std::vector<std::string>{R"({"method":"runtime.info"})"});
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
    worker.stop();
}

// The unit folder: each unit file's text by its name, and each link of the
// ".wants" folders ("<target>.wants/<name>") as "-> " and what it holds.
std::map<std::string, std::string> unitFolderContent(const fs::path& folder) {
    std::map<std::string, std::string> content;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) {
            content[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            content[name] = userUnitText(entry.path());
        }
    }
    return content;
}

TEST(SystemdAgentInstallation, StagedUnitsAreTheOnesALoadWouldWriteAndStartAtTheNextLogin) {
    AgentWorld world;
    const fs::path unitFolder = world.home() / ".config/systemd/user";
    auto manager = std::make_shared<UserManager>(unitFolder);
    world.otherLaunchctl = std::make_shared<orvel::quillbank::SystemdLaunchctlRunner>(*manager, 501, unitFolder);
    const std::string worker = "com.vorne.orvel.daemon";
    const std::string bridge = "com.vorne.orvel.daemon.bridge";
    const std::string started[] = {bridge + ".socket", bridge + ".service", worker + ".service"};

    ds::ensureAgents(world.control());
    const auto loaded = unitFolderContent(unitFolder);
    EXPECT_EQ(loaded.size(), 6u) << "three units and the three links their enable made";
    manager->login();
    for (const auto& unit : started) EXPECT_TRUE(manager->isActive(unit)) << unit;

    // Nothing of the installation is left but a link of an older one to a
    // unit that is gone.
    fs::remove_all(unitFolder);
    fs::create_directories(unitFolder / "default.target.wants");
    fs::create_symlink("/opt/Old.app/" + worker + ".service",
                       unitFolder / "default.target.wants" / (worker + ".service"));
    manager->clearCalls();
    ds::stageAgentsForReboot(world.control());
    EXPECT_EQ(unitFolderContent(unitFolder), loaded);
    // Staging stops the running agents and starts or enables nothing.
    for (const auto& call : manager->calls()) EXPECT_TRUE(call.starts_with("stop ")) << call;
    for (const auto& unit : started) EXPECT_FALSE(manager->isActive(unit)) << unit;

    // The next login starts what was staged.
    manager->login();
    for (const auto& unit : started) EXPECT_TRUE(manager->isActive(unit)) << unit;
}

}  // namespace
