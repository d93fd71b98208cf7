/*
 * Exercises how the loaded launchd agents are checked, how the worker behind them is verified and
 * how a transitional writer job is retired. A VerificationWorld holds the state of one scenario: a
 * temporary home, scripted launchctl answers, a manual clock and a worker that answers on a real
 * socket. Tests start from a correct setup, change it, build a LoadedAgentVerification from it
 * with machine(), and pass that to the DaemonService functions. The world records the launchctl
 * commands, request timeouts and diagnostics, so a test can check the order and number of steps as
 * well as the result. Changes to the groups or the environment are made before machine() gathers
 * them.
 */
#include "Quillbank/LoadedAgentVerification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>
#include <system_error>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/LoadedHelperError.hpp"
#include "TestSupport/FakeLaunchd.hpp"
#include "TestSupport/TestWorker.hpp"

namespace {

namespace fs = std::filesystem;
namespace ds = orvel::quillbank::DaemonService;
using orvel::quillbank::LaunchctlRun;
using orvel::quillbank::LoadedAgentVerification;
using orvel::quillbank::ManagedSocketPaths;
using orvel::quillbank::RecordingDiagnosticSink;
using orvel::quillbank::WorkerProbe;
using LoadedHelperError = orvel::quillbank::DaemonService::LoadedHelperError;

const std::string verifyTeam = "5RVD8K2LQT";
// Built from the same team prefix that the socket test puts before the retired group names, so the
// current and retired groups differ in their suffix alone.
const std::string verifyControlGroup = verifyTeam + ".com.vorne.orvel.control3";
const std::string verifyMainGroup = verifyTeam + ".com.vorne.orvel";
const std::string verifyBundle = "/opt/Quillbank.app";
const std::string verifyDomain = "gui/501";
// The three labels are easy to confuse: the current worker runs under the plain daemon label,
// while the label ending in .worker belongs to the transitional writer that has to be gone.
const std::string verifyBridgeTarget = "gui/501/com.vorne.orvel.daemon.bridge";
const std::string verifyWorkerTarget = "gui/501/com.vorne.orvel.daemon";
const std::string verifyWriterTarget = "gui/501/com.vorne.orvel.daemon.worker";

// Turns an argument list into one line for comparison: {"print", "gui/501/x"} becomes "print
// gui/501/x". No separator is written while the result is still empty, so there is no leading
// space.
std::string verifyJoined(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& argument : arguments) out += (out.empty() ? "" : " ") + argument;
    return out;
}

// A home folder in a temporary tree, the app groups of the process, launchd
// scripted per target, and a real worker on a socket of its own.
struct VerificationWorld {
    // Members are initialised in the order they are declared, and later ones read earlier ones:
    // home needs tree, containers needs home, and environment and worker need workerSocket. Moving
    // one above its source would read an object that does not exist yet.
    orvel::test_support::TempTree tree;
    fs::path home = tree.root() / "home";
    orvel::platform::bundle::BundleInfo bundleInfo{
        orvel::platform::json::Json{{"ORVELControlAppGroup", verifyControlGroup}, {"ORVELAppGroup", verifyMainGroup}}};
    orvel::platform::bundle::Entitlements entitlements;
    orvel::platform::bundle::HomeGroupContainers containers{orvel::platform::system::SystemRoots(home, "/")};
    // The running worker listens here, not at composedWorkerSocket(). The environment override
    // below leads the verification to this socket, while the scripted launchctl output names the
    // composed path, so routing and reachability can be varied independently.
    fs::path workerSocket = tree.root() / "w.sock";
    orvel::platform::system::Environment environment{{"ORVEL_DAEMON_SOCKET", workerSocket.string()}};
    orvel::sync_model::testing::TestWorker worker{workerSocket};

    // print output per loaded target; a target absent here is not loaded.
    std::map<std::string, std::string> loaded;
    std::map<std::string, int> statusOf;  // per verb, default 0
    // When false, bootout leaves the job in the loaded map whatever status it returns, which makes
    // a wait for the unload run to its end.
    bool bootoutUnloads = true;
    std::vector<std::string> commands;
    // The timeout given to each worker request, in the order the requests are made. An empty list
    // means that no request was attempted.
    std::vector<double> timeouts;
    // Shared with every machine built from this world, so deadlines are worked out from the same
    // time that a test advances by hand.
    std::shared_ptr<orvel::platform::system::ManualClock> clock =
        std::make_shared<orvel::platform::system::ManualClock>(1'700'000'000'000, 1'000'000);
    std::shared_ptr<RecordingDiagnosticSink> diagnostics = std::make_shared<RecordingDiagnosticSink>();
    // Tests ask whether generation 0 is still current: it stays so after a failed verification,
    // and a successful one moves on to generation 1.
    orvel::sync_model::DaemonWatchdogGeneration generation;

    // Prepares a worker that passes verification: its one repository is rooted at drive(), and a
    // listing succeeds with no items. The replies are set before start(), so the first request
    // already finds them. runtime.info keeps the answer built into TestWorker, which the
    // compatible case relies on.
    VerificationWorld() {
        fs::create_directories(drive());
        worker.setReposJSON("[" + orvel::sync_model::testing::repoJSON("r1", "Drive", drive().string()) + "]");
        worker.setReply("content.enumerate", R"({"ok":true,"result":{"items":[]}})");
        worker.start();
    }

    fs::path drive() const { return home / "Library/Application Support/Quillbank/Drive"; }
    // Has to agree with the control path that managedSocketPaths composes, since loadExactAgents()
    // writes it into the bridge output that counts as exact.
    std::string control() const { return home.string() + "/Library/Group Containers/" + verifyControlGroup + "/s"; }
    std::string composedWorkerSocket() const {
        return home.string() + "/Library/Application Support/Quillbank/daemon-worker.sock";
    }
    fs::path writerPlist() const { return home / "Library/LaunchAgents/com.vorne.orvel.daemon.worker.plist"; }

    // Puts clientLines unchanged at the head of the environment block, so each line must bring its
    // own two tabs and its newline. An empty string gives a bridge that names no client socket,
    // while its backend, socket name and group stay correct.
    std::string bridgePrint(const std::string& clientLines) const {
        return "gui/501/com.vorne.orvel.daemon.bridge = {\n\tstate = running\n\tprogram = " + verifyBundle +
               "/Contents/Helpers/orvel-socket-bridge\n\tenvironment = {\n" + clientLines +
               "\t\tORVEL_DAEMON_BACKEND_SOCKET => " + composedWorkerSocket() +
               "\n\t\tORVEL_LAUNCHD_SOCKET_NAME => QuillbankControl\n\t\tORVEL_APP_GROUP => " + verifyControlGroup +
               "\n\t}\n}\n";
    }
    // Program and socket are parameters so that a case can make one of them wrong and keep the
    // other exact.
    std::string workerPrint(const std::string& program, const std::string& socket) const {
        return "gui/501/com.vorne.orvel.daemon = {\n\tstate = running\n\tprogram = " + program +
               "\n\tenvironment = {\n\t\tORVEL_DAEMON_SOCKET => " + socket + "\n\t}\n}\n";
    }
    // Both agents loaded exactly as this build writes them.
    void loadExactAgents() {
        loaded[verifyBridgeTarget] = bridgePrint("\t\tORVEL_CLIENT_SOCKET => " + control() + "\n");
        loaded[verifyWorkerTarget] =
            workerPrint(verifyBundle + "/Contents/Helpers/orvel-daemon-worker", composedWorkerSocket());
    }

    // Gathered anew at each call from the current members, so a case that clears environment or
    // bundleInfo first gets a machine without them.
    orvel::sync_model::AppGroupSources groups() const { return {bundleInfo, entitlements, containers, environment}; }

    // Builds the object under test with its outside dependencies replaced. Its callbacks capture
    // this and it holds a plain pointer to generation, so the machine must not outlive the world,
    // and the world must stay at the same address while the machine is used.
    LoadedAgentVerification machine() {
        LoadedAgentVerification m(home, verifyBundle, verifyDomain, groups());
        m.launchctl = std::make_shared<orvel::quillbank::ScriptedLaunchctlRunner>(
            [this](const std::vector<std::string>& arguments) {
                const auto command = verifyJoined(arguments);
                // A wait polls the same probe many times; one entry stands for them.
                if (commands.empty() || commands.back() != command || arguments.at(0) != "print") {
                    // Only neighbouring repeats of a print are merged. Three equal probes in a row
                    // leave one entry, but a probe after a bootout is recorded again, and two
                    // equal disable commands would both appear.
                    commands.push_back(command);
                }
                const std::string& verb = arguments.at(0);
                if (verb == "print") {
                    auto found = loaded.find(arguments.at(1));
                    // Absence from the map is what makes a job not loaded: print then fails with a
                    // nonzero status and no output. Any entry, whatever its text, makes the probe
                    // succeed.
                    if (found == loaded.end()) return LaunchctlRun::exited(113);
                    return LaunchctlRun::exited(0, found->second);
                }
                // Unloading does not depend on the status returned below, so a test can script a
                // bootout that reports failure and still removes the job, or one that reports
                // success and leaves it.
                if (verb == "bootout" && bootoutUnloads) loaded.erase(arguments.at(1));
                return LaunchctlRun::exited(statusOf.count(verb) ? statusOf[verb] : 0);
            });
        // The real socket probe is wrapped, not replaced, so requests still travel to the worker.
        // Each wrapper keeps its own copy of the function, because this local probe is gone once
        // machine() returns.
        auto probe = WorkerProbe::overSocket();
        m.worker.runtimeInfo = [this, real = probe.runtimeInfo](const std::string& socket, double timeout) {
            // Noted before the request is sent, so one that fails or throws is counted as well.
            timeouts.push_back(timeout);
            return real(socket, timeout);
        };
        m.worker.currentRepos = [this, real = probe.currentRepos](const std::string& socket, double timeout) {
            timeouts.push_back(timeout);
            return real(socket, timeout);
        };
        // Gives no value back, so a refused listing can reach the verification only as an
        // exception.
        m.worker.enumerateRoot = [this, real = probe.enumerateRoot](const std::string& socket, double timeout) {
            timeouts.push_back(timeout);
            real(socket, timeout);
        };
        m.clock = clock;
        m.diagnostics = diagnostics;
        m.generation = &generation;
        return m;
    }

    // Creates the missing parent folders and replaces any earlier content. The temporary stream
    // closes at the end of its statement, so the text can be read by the next step. The default
    // text serves cases where the file merely has to exist.
    void write(const fs::path& path, const std::string& text = "x") {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // The uptime of the manual clock, in seconds.
    double now() const { return static_cast<double>(clock->monotonicMillis()) / 1000.0; }
};

// Pins the set of socket paths that count as managed, and shows that composing them depends on
// names and not on what the folders link to.
TEST(ManagedSocketPaths, ComposesCurrentRetiredAndMainGroupSocketsWithoutFollowingLinks) {
    VerificationWorld world;
    // A retired control container that is a link to the current one is still
    // its own path.
    const auto containers = world.home / "Library/Group Containers";
    fs::create_directories(containers / verifyControlGroup);
    fs::create_directory_symlink(containers / verifyControlGroup,
                                 containers / (verifyTeam + ".com.vorne.orvel.control2"));
    const auto paths = ds::managedSocketPaths(world.home, world.groups());
    ASSERT_TRUE(paths);
    const std::string base = world.home.string() + "/Library/Group Containers/" + verifyTeam;
    // Three control groups end in /s and the main group in /d.sock, which makes four distinct
    // paths.
    const std::set<std::string> expected{base + ".com.vorne.orvel.control3/s", base + ".com.vorne.orvel.control/s",
                                         base + ".com.vorne.orvel.control2/s", base + ".com.vorne.orvel/d.sock"};
    EXPECT_EQ(paths->controlSocketPath, base + ".com.vorne.orvel.control3/s");
    EXPECT_EQ(paths->literalSocketPaths, expected);
    // The resolved set must keep all four as well. Had the control2 link been followed, its path
    // would have become the control3 one and the set would have shrunk to three.
    EXPECT_EQ(paths->resolvedSocketPaths, expected);
    EXPECT_EQ(ds::managedSocketPaths(world.home.string() + "/", world.groups()), paths)
        << "a home given with a trailing separator composes the same paths";

    // The main group alone is not enough: without a control group there is no control socket to
    // compose, and the result is empty.
    orvel::platform::bundle::BundleInfo noControl{orvel::platform::json::Json{{"ORVELAppGroup", verifyMainGroup}}};
    EXPECT_FALSE(
        ds::managedSocketPaths(world.home, {noControl, world.entitlements, world.containers, world.environment}));
}

// One departure from the exact wiring. The change runs after loadExactAgents(), so whatever it
// leaves alone is still correct and the outcome can be put down to that one change.
struct RoutingCase {
    const char* name;
    std::function<void(VerificationWorld&)> change;
    bool exact;
};

// Runs each wiring through exactLoadedRouting. The cases together fix how paths are compared: the
// bridge's client socket by its normalised text, without following links, but a reported worker
// socket by where it leads.
TEST(LoadedAgentVerification, ExactLoadedRoutingAcceptsOnlyTheCurrentWiring) {
    const std::string retiredControl =
        std::string("/Library/Group Containers/") + verifyTeam + ".com.vorne.orvel.control2/s";
    const std::vector<RoutingCase> cases{
        {"exactly as written", [](VerificationWorld&) {}, true},
        {"bridge not loaded", [](VerificationWorld& w) { w.loaded.erase(verifyBridgeTarget); }, false},
        {"worker not loaded", [](VerificationWorld& w) { w.loaded.erase(verifyWorkerTarget); }, false},
        {"bridge judged by ORVEL_DAEMON_SOCKET without a client socket",
         [](VerificationWorld& w) {
             // With no ORVEL_CLIENT_SOCKET line, the bridge's ORVEL_DAEMON_SOCKET is taken as its
             // client socket. It names the current control socket here, so the wiring still counts
             // as exact.
             w.loaded[verifyBridgeTarget] = w.bridgePrint("\t\tORVEL_DAEMON_SOCKET => " + w.control() + "\n");
         },
         true},
        {"bridge client socket written unnormalised",
         [](VerificationWorld& w) {
             // The "/./" and the doubled separator vanish when the path is normalised, leaving the
             // same text as control(), so the spelling alone does not cause a refusal.
             const auto control = w.home.string() + "/Library/./Group Containers//" + verifyControlGroup + "/s";
             w.loaded[verifyBridgeTarget] = w.bridgePrint("\t\tORVEL_CLIENT_SOCKET => " + control + "\n");
         },
         true},
        {"bridge client socket of a retired group linked to the current one",
         [retiredControl](VerificationWorld& w) {
             const auto containers = w.home / "Library/Group Containers";
             fs::create_directories(containers / verifyControlGroup);
             fs::create_directory_symlink(containers / verifyControlGroup,
                                          containers / (verifyTeam + ".com.vorne.orvel.control2"));
             // The retired folder leads to the current one, so following the link would make both
             // sockets equal. The expected refusal shows that the written group name decides.
             w.loaded[verifyBridgeTarget] =
                 w.bridgePrint("\t\tORVEL_CLIENT_SOCKET => " + w.home.string() + retiredControl + "\n");
         },
         false},
        {"bridge without any client socket falls back to the main group",
         [](VerificationWorld& w) { w.loaded[verifyBridgeTarget] = w.bridgePrint(""); }, false},
        {"bridge runs another program",
         [](VerificationWorld& w) {
             auto& text = w.loaded[verifyBridgeTarget];
             // 19 is the length of "orvel-socket-bridge". If that text were not in the output,
             // find would return npos and replace would throw, so the case cannot pass by changing
             // nothing.
             text.replace(text.find("orvel-socket-bridge"), 19, "orvel-socket-relay");
         },
         false},
        {"first program line empty",
         [](VerificationWorld& w) {
             auto& text = w.loaded[verifyBridgeTarget];
             // Puts a program line holding just a tab before the correct one. The first program
             // line decides, even when it is blank; skipping on to the next would wrongly accept
             // this output.
             text.insert(text.find("\tprogram = "), "\tprogram = \t\n");
         },
         false},
        {"bridge backend reaches the worker socket through a link",
         [](VerificationWorld& w) {
             fs::create_directories(w.home / "Library");
             // Gives the real Library folder a second name outside the home. The backend path
             // written below differs in text but reaches the same place, and that is accepted.
             fs::create_directory_symlink(w.home / "Library", w.tree.root() / "lib");
             auto& text = w.loaded[verifyBridgeTarget];
             const auto at = text.find(w.composedWorkerSocket());
             text.replace(at, w.composedWorkerSocket().size(),
                          (w.tree.root() / "lib/Application Support/Quillbank/daemon-worker.sock").string());
         },
         true},
        {"bridge backend is another socket",
         [](VerificationWorld& w) {
             auto& text = w.loaded[verifyBridgeTarget];
             const auto at = text.find(w.composedWorkerSocket());
             text.replace(at, w.composedWorkerSocket().size(), w.home.string() + "/other.sock");
         },
         false},
        {"another launchd socket name",
         [](VerificationWorld& w) {
             auto& text = w.loaded[verifyBridgeTarget];
             // The new name starts with the expected one, so a comparison by prefix would let it
             // through; the whole value has to match.
             text.replace(text.find("=> QuillbankControl"), 19, "=> QuillbankControl2");
         },
         false},
        {"worker runs another program",
         [](VerificationWorld& w) {
             // Same file name in another folder: the program is compared by its full path.
             w.loaded[verifyWorkerTarget] =
                 w.workerPrint("/usr/local/bin/orvel-daemon-worker", w.composedWorkerSocket());
         },
         false},
        {"worker reports its socket through a link to the composed path",
         [](VerificationWorld& w) {
             fs::create_directories(w.home / "Library");
             fs::create_directory_symlink(w.home / "Library", w.tree.root() / "lib");
             w.loaded[verifyWorkerTarget] =
                 w.workerPrint(verifyBundle + "/Contents/Helpers/orvel-daemon-worker",
                               (w.tree.root() / "lib/Application Support/Quillbank/daemon-worker.sock").string());
         },
         true},
        {"composed worker socket runs through a link",
         [](VerificationWorld& w) {
             // The constructor has already created this folder, and it must go before a link can
             // take its name. The worker still reports exactly the composed path, yet the wiring
             // is refused because that path itself now passes through a link.
             fs::remove_all(w.home / "Library/Application Support");
             fs::create_directories(w.home / "Library");
             fs::create_directories(w.tree.root() / "support");
             fs::create_directory_symlink(w.tree.root() / "support", w.home / "Library/Application Support");
         },
         false},
        {"worker without a socket",
         [](VerificationWorld& w) {
             // The program is the expected one, so the missing environment block, and with it the
             // socket, is what this case turns on.
             w.loaded[verifyWorkerTarget] =
                 "state = running\nprogram = " + verifyBundle + "/Contents/Helpers/orvel-daemon-worker\n";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case, since the changes leave links, files and loaded jobs
        // behind.
        VerificationWorld world;
        world.loadExactAgents();
        c.change(world);
        const auto routing = ds::exactLoadedRouting(world.machine());
        EXPECT_EQ(routing.has_value(), c.exact);
        if (routing) {
            EXPECT_EQ(routing, ds::managedSocketPaths(world.home, world.groups()));
        }
        // rfind with position 0 can match at the start alone, so this tests for a prefix. Checking
        // the routing must not disable, unload or start anything.
        for (const auto& command : world.commands) EXPECT_EQ(command.rfind("print ", 0), 0u) << "only probes";
    }
}

// Goes the whole way round: render both property lists, load them into a fake launchd, then read
// the routing back from what it prints. The rendered files and the reader are thus held to each
// other instead of to hand-written output.
TEST(LoadedAgentVerification, AgentsLoadedFromTheirWrittenFilesAreExactlyRouted) {
    // Homes whose paths the property lists must escape.
    for (const std::string homeName : {"alice", "a&b'c <d>"}) {
        SCOPED_TRACE(homeName);
        VerificationWorld world;
        world.home = world.tree.root() / homeName;
        // world.containers was built from the old home and does not follow the assignment above,
        // so the groups need containers of their own here. That is also why this test assembles
        // its machine by hand instead of calling world.machine().
        orvel::platform::bundle::HomeGroupContainers containers{orvel::platform::system::SystemRoots(world.home, "/")};
        const orvel::sync_model::AppGroupSources groups{world.bundleInfo, world.entitlements, containers,
                                                        world.environment};
        const auto managed = ds::managedSocketPaths(world.home, groups);
        ASSERT_TRUE(managed);
        const auto values = orvel::quillbank::AgentValues::make(world.home, verifyBundle, verifyControlGroup,
                                                                managed->controlSocketPath);
        world.write(ds::bridgePlistPath(world.home), ds::renderBridgePlist(values));
        world.write(ds::workerPlistPath(world.home), ds::renderWorkerPlist(values));

        auto launchd = std::make_shared<orvel::test_support::FakeLaunchd>();
        LoadedAgentVerification machine(world.home, verifyBundle, verifyDomain, groups);
        machine.launchctl = std::make_shared<orvel::quillbank::ScriptedLaunchctlRunner>(
            [launchd](const std::vector<std::string>& arguments) { return launchd->answer(arguments); });
        machine.clock = world.clock;
        machine.diagnostics = world.diagnostics;
        // Makes sure the match further down comes from the bootstrap and was not there from the
        // start.
        EXPECT_FALSE(ds::exactLoadedRouting(machine)) << "nothing loaded yet";
        for (const auto& plist : {ds::bridgePlistPath(world.home), ds::workerPlistPath(world.home)}) {
            ASSERT_EQ(ds::runLaunchctl(machine.launchctlContext(), {"bootstrap", verifyDomain, plist.string()}), 0);
        }
        EXPECT_EQ(ds::exactLoadedRouting(machine), managed);
        // The check on the files themselves must agree with the check on the loaded jobs when both
        // are given the same values.
        EXPECT_TRUE(ds::stagedPlistsPreserveWiring(ds::bridgePlistPath(world.home), ds::workerPlistPath(world.home),
                                                   values.bridgeProgram, values.workerProgram, values.controlSocketPath,
                                                   values.workerSocketPath));
    }
}

// One verification and its expected end. The deadline is in seconds relative to the world's clock,
// so 10 leaves ample time, while 0 and negative values have already run out.
struct VerifyCase {
    const char* name;
    std::function<void(VerificationWorld&)> change;
    std::optional<LoadedHelperError> error;  // none: verified
    double deadlineFromNow = 10;
    bool ignoringDeadline = false;
};

// Covers success and each refusal, along with what each leaves behind in the diagnostics, the
// watchdog generation and the requests sent to the worker.
TEST(LoadedAgentVerification, VerifiesTheLoadedWorkerOrSaysWhy) {
    const auto incompatible = [](std::string text) { return LoadedHelperError::incompatible(std::move(text)); };
    // The -1 deadlines fix the order of the checks: a missing worker job, a leftover writer list
    // and a missing socket are each reported in preference to the expired deadline. A deadline of
    // exactly now, 0 seconds away, already counts as passed.
    const std::vector<VerifyCase> cases{
        {"compatible worker", [](VerificationWorld&) {}, std::nullopt},
        {"bridge not loaded", [](VerificationWorld& w) { w.loaded.erase(verifyBridgeTarget); },
         LoadedHelperError::notLoaded()},
        {"worker not loaded, deadline passed", [](VerificationWorld& w) { w.loaded.erase(verifyWorkerTarget); },
         LoadedHelperError::notLoaded(), -1},
        {"transitional writer loaded", [](VerificationWorld& w) { w.loaded[verifyWriterTarget] = "state = running"; },
         incompatible("transitional writer label still exists beside the current writer")},
        {"transitional writer's list on disk", [](VerificationWorld& w) { w.write(w.writerPlist()); },
         incompatible("transitional writer label still exists beside the current writer"), -1},
        {"no worker socket",
         [](VerificationWorld& w) {
             // The socket can come from the environment or from the groups named in the bundle, so
             // both are cleared; with one left there could still be a path to try.
             w.environment = {};
             w.bundleInfo = orvel::platform::bundle::BundleInfo{};
         },
         LoadedHelperError::socketUnavailable(), -1},
        {"deadline already passed", [](VerificationWorld&) {}, LoadedHelperError::deadlineExceeded(), 0},
        {"deadline passed but ignored", [](VerificationWorld&) {}, std::nullopt, -5, true},
        {"helper 14",
         [](VerificationWorld& w) {
             // The protocol is the expected one and only the helper number is too low, so a
             // matching protocol does not make up for an older helper.
             w.worker.setReply("runtime.info",
                               R"({"ok":true,"result":{"helperVersion":14,"protocol":"quillbank-file-provider-v10"}})");
         },
         incompatible("runtime quillbank-file-provider-v10 helper 14, expected quillbank-file-provider-v10 helper 15")},
        {"another protocol",
         [](VerificationWorld& w) {
             w.worker.setReply("runtime.info",
                               R"({"ok":true,"result":{"helperVersion":15,"protocol":"quillbank-file-provider-v9"}})");
         },
         incompatible("runtime quillbank-file-provider-v9 helper 15, expected quillbank-file-provider-v10 helper 15")},
        {"no managed repository", [](VerificationWorld& w) { w.worker.setReposJSON("[]"); },
         incompatible("no managed repositories")},
        {"repository elsewhere",
         [](VerificationWorld& w) {
             // Identifier and name stay the same as in the accepted repository, so the refusal
             // rests on the root path.
             w.worker.setReposJSON("[" + orvel::sync_model::testing::repoJSON("r1", "Drive", "/srv/Drive") + "]");
         },
         incompatible("managed repository root does not match the packaged Quillbank Drive")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VerificationWorld world;
        world.loadExactAgents();
        c.change(world);
        const auto machine = world.machine();
        try {
            ds::verifyLoadedHelper(machine, world.now() + c.deadlineFromNow, c.ignoringDeadline);
            // Reached only when nothing was thrown, so a case that expects an error fails here.
            EXPECT_FALSE(c.error) << "verified";
            // Exactly one message, and it names generation 1: the successful run moved the
            // generation on from 0 once.
            EXPECT_EQ(world.diagnostics->texts(),
                      (std::vector<std::string>{
                          "daemon socket watchdog retired after compatible helper verification (generation 1)."}));
            EXPECT_FALSE(world.generation.isCurrent(0));
        } catch (const LoadedHelperError& error) {
            // Must be fatal, because the next line reads the optional. A failure here ends the
            // whole test, so the remaining cases are not run.
            ASSERT_TRUE(c.error) << error.what();
            EXPECT_EQ(error, *c.error) << error.what();
            EXPECT_TRUE(world.generation.isCurrent(0)) << "a failed verification leaves the watchdog running";
            EXPECT_TRUE(world.diagnostics->texts().empty());
            // Without both jobs or a socket to reach, the worker is never asked.
            if (error == LoadedHelperError::notLoaded() || error == LoadedHelperError::socketUnavailable()) {
                // The first check shows that no request was attempted through the probe, the
                // second that nothing reached the worker by any other way.
                EXPECT_TRUE(world.timeouts.empty());
                EXPECT_TRUE(world.worker.receivedLines().empty());
            }
        }
        // The bridge's job is probed first, the worker's right after it.
        ASSERT_FALSE(world.commands.empty());
        EXPECT_EQ(world.commands.front(), "print " + verifyBridgeTarget);
        const auto workerProbe =
            std::find(world.commands.begin(), world.commands.end(), "print " + verifyWorkerTarget);
        // A run may end at the bridge's probe, and then there is no worker probe to place. If
        // there is one it must be the second command, so a probe of the writer cannot come between
        // them.
        if (workerProbe != world.commands.end()) {
            EXPECT_EQ(workerProbe - world.commands.begin(), 1);
        }
    }
}

// Fixes the full message of the error, the fixed introduction as well as the detail, with the
// version found placed before the version expected.
TEST(LoadedAgentVerification, AnOldHelperIsNamedBeforeTheExpectedOne) {
    VerificationWorld world;
    world.loadExactAgents();
    world.worker.setReply("runtime.info",
                          R"({"ok":true,"result":{"helperVersion":14,"protocol":"quillbank-file-provider-v10"}})");
    try {
        ds::verifyLoadedHelper(world.machine(), world.now() + 10, false);
        FAIL() << "helper 14 verified";
    } catch (const LoadedHelperError& error) {
        EXPECT_STREQ(error.what(),
                     "the loaded embedded daemon did not pass the current socket/content protocol probe: runtime "
                     "quillbank-file-provider-v10 helper 14, expected quillbank-file-provider-v10 helper 15");
    }
}

// Failures from the worker connection must come out as LoadedHelperError and not as the exception
// of a lower layer. Their wording is not fixed here; the detail just has to say something.
TEST(LoadedAgentVerification, WorkerFailuresAreIncompatibleWithTheirDescription) {
    struct Case {
        const char* name;
        std::function<void(VerificationWorld&)> change;
    };
    const std::vector<Case> cases{
        {"worker not listening", [](VerificationWorld& w) { w.worker.stop(); }},
        {"listing refused",
         [](VerificationWorld& w) {
             // The worker is reachable and still answers runtime.info, so this refusal comes from
             // the listing and not from the connection.
             w.worker.setReply("content.enumerate", R"({"ok":false,"error":"unknown_method: content.enumerate"})");
         }},
        {"runtime reply unreadable", [](VerificationWorld& w) { w.worker.setReply("runtime.info", "{\"ok\":tru"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VerificationWorld world;
        world.loadExactAgents();
        c.change(world);
        try {
            ds::verifyLoadedHelper(world.machine(), world.now() + 10, false);
            FAIL() << "verified";
        } catch (const LoadedHelperError& error) {
            EXPECT_EQ(error.errorCase(), LoadedHelperError::Case::incompatible);
            EXPECT_FALSE(error.detail().empty());
        }
        EXPECT_TRUE(world.generation.isCurrent(0));
    }
}

TEST(LoadedAgentVerification, EachRequestWaitsAtMostTwoSecondsOrWhatRemains) {
    struct Case {
        double deadlineFromNow;
        bool ignoringDeadline;
        double expected;
    };
    for (const auto& c : std::vector<Case>{{10, false, 2.0}, {0.75, false, 0.75}, {-3, true, 2.0}}) {
        VerificationWorld world;
        world.loadExactAgents();
        ds::verifyLoadedHelper(world.machine(), world.now() + c.deadlineFromNow, c.ignoringDeadline);
        // A full verification makes three requests. The manual clock stands still between them, so
        // all three get the same timeout.
        EXPECT_EQ(world.timeouts, (std::vector<double>{c.expected, c.expected, c.expected}));
    }
    // The deadline passes between two requests: the next one is not sent.
    VerificationWorld world;
    world.loadExactAgents();
    auto machine = world.machine();
    // Copies the recording wrapper before it is replaced. The new callback calls this copy; going
    // through machine.worker.runtimeInfo would make it call itself without end.
    auto runtime = machine.worker.runtimeInfo;
    machine.worker.runtimeInfo = [&](const std::string& socket, double timeout) {
        auto info = runtime(socket, timeout);
        // Uses up exactly the 1.5 seconds allowed, so nothing remains when the next request is
        // due, and no time left counts as too late.
        world.clock->advance(std::chrono::milliseconds(1500));
        return info;
    };
    try {
        ds::verifyLoadedHelper(machine, world.now() + 1.5, false);
        FAIL() << "verified after its deadline";
    } catch (const LoadedHelperError& error) {
        EXPECT_EQ(error, LoadedHelperError::deadlineExceeded());
    }
    // One entry: the first request had the full 1.5 seconds, which is below the limit of 2, and no
    // second one followed.
    EXPECT_EQ(world.timeouts, (std::vector<double>{1.5}));
}

// A starting state, the launchctl statuses to script, and the full outcome. The commands must
// match exactly, so an extra step or another order fails the case.
struct RetirementCase {
    const char* name;
    bool loaded;
    bool listed;
    std::map<std::string, int> statusOf;
    bool bootoutUnloads;
    std::vector<std::string> commands;
    std::optional<LoadedHelperError> error;
    bool listRemains;
    // Whether the retirement waited the whole 15 seconds for an unload.
    bool waitsOut = false;
};

// Checks which steps each starting state calls for, and that a failure stops the retirement with
// the list still in place.
TEST(LoadedAgentVerification, RetiresTheTransitionalWriter) {
    const std::string probe = "print " + verifyWriterTarget;
    const std::string disable = "disable " + verifyWriterTarget;
    const std::string bootout = "bootout " + verifyWriterTarget;
    // A job or a list is enough to call for disable, but bootout follows only for a loaded job. A
    // failing disable ends the run before bootout. In the last case bootout returns 3 and the job
    // stays, so the error carries rc=3 once the wait is over.
    const std::vector<RetirementCase> cases{
        {"neither job nor list", false, false, {}, true, {probe}, std::nullopt, false},
        {"list only", false, true, {}, true, {probe, disable}, std::nullopt, false},
        {"job only", true, false, {}, true, {probe, disable, bootout, probe}, std::nullopt, false},
        {"job and list", true, true, {}, true, {probe, disable, bootout, probe}, std::nullopt, false},
        {"disable fails",
         true,
         true,
         {{"disable", 5}},
         true,
         {probe, disable},
         LoadedHelperError::incompatible("could not disable transitional writer label (rc=5)"),
         true},
        {"job stays loaded",
         true,
         true,
         {{"bootout", 3}},
         false,
         {probe, disable, bootout, probe},
         LoadedHelperError::incompatible("transitional writer remained loaded (bootout rc=3)"),
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VerificationWorld world;
        // The text does not matter for retirement here; being in the map is what makes the probe
        // find the job.
        if (c.loaded) world.loaded[verifyWriterTarget] = "state = running";
        if (c.listed) world.write(world.writerPlist());
        world.statusOf = c.statusOf;
        world.bootoutUnloads = c.bootoutUnloads;
        std::optional<LoadedHelperError> thrown;
        // Read from the manual clock, so the 15 seconds are scripted time that the wait itself
        // moves forward, and the test does not have to sit through them.
        const auto started = world.clock->monotonicMillis();
        try {
            ds::retireTransitionalWriter(world.machine());
        } catch (const LoadedHelperError& error) {
            thrown = error;
        }
        const auto waited = world.clock->monotonicMillis() - started;
        if (c.waitsOut) {
            EXPECT_GE(waited, 15'000) << "the unload wait runs its 15 seconds on the injected clock";
        } else {
            EXPECT_LT(waited, 15'000);
        }
        EXPECT_EQ(thrown, c.error);
        // The job that stays loaded is polled throughout the wait, yet its list ends with a single
        // probe, because equal neighbouring probes are merged when recorded.
        EXPECT_EQ(world.commands, c.commands);
        EXPECT_EQ(fs::exists(world.writerPlist()), c.listRemains);
        // Success alone is not announced: with neither job nor list there was nothing to retire,
        // so no message may appear.
        const bool retired = !c.error && (c.loaded || c.listed);
        EXPECT_EQ(world.diagnostics->texts(),
                  retired ? std::vector<std::string>{"retired rejected transitional writer label "
                                                     "com.vorne.orvel.daemon.worker."}
                          : std::vector<std::string>{});
    }
}

// Treats a symbolic link at the list's path as the list itself: it blocks verification, and
// retirement removes the link and not the file it names.
TEST(LoadedAgentVerification, ALinkInPlaceOfTheWritersListIsRetiredItself) {
    struct Case {
        const char* name;
        bool targetExists;
    };
    for (const auto& c : {Case{"dangling link", false}, Case{"link to a file elsewhere", true}}) {
        SCOPED_TRACE(c.name);
        VerificationWorld world;
        world.loadExactAgents();
        const auto elsewhere = world.tree.root() / "elsewhere.plist";
        if (c.targetExists) world.write(elsewhere, "kept");
        fs::create_directories(world.writerPlist().parent_path());
        // Creating a link does not require its target, so this works for the dangling case too.
        fs::create_symlink(elsewhere, world.writerPlist());
        // A dangling link must block as well. A plain existence test follows the link and would
        // report nothing there, so presence has to be judged by the link itself.
        EXPECT_THROW(ds::verifyLoadedHelper(world.machine(), world.now() + 10, false), LoadedHelperError);

        ds::retireTransitionalWriter(world.machine());
        // symlink_status looks at the link without following it. Plain fs::exists would be false
        // for a dangling link that had been left in place, and the check would prove nothing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(world.writerPlist())));
        EXPECT_EQ(fs::exists(elsewhere), c.targetExists) << "what the link names is left alone";
        EXPECT_EQ(world.diagnostics->texts(), std::vector<std::string>{"retired rejected transitional writer label "
                                                                       "com.vorne.orvel.daemon.worker."});
        // Nothing of the writer is left to refuse the verification.
        EXPECT_NO_THROW(ds::verifyLoadedHelper(world.machine(), world.now() + 10, false));
    }
}

// Makes the removal fail on purpose and checks that the failure is reported as an error, with the
// list kept and no retirement announced.
TEST(LoadedAgentVerification, AListThatCannotBeRemovedStopsTheRetirement) {
    VerificationWorld world;
    world.write(world.writerPlist());
    auto machine = world.machine();
    // Keeps the standard barrier and adds a callback that runs around each durable step, so the
    // failure can be placed at one exact point of the real removal.
    machine.fileManager = std::make_shared<orvel::sync_model::DurableFileManager>(
        orvel::sync_model::DurableFileManager::standard().barrier(),
        [](orvel::sync_model::DurableFileStep step, orvel::sync_model::DurableStepMoment moment, const fs::path&) {
            // Other steps pass untouched. Throwing before the removal and not after it means the
            // file is still there, as the check at the end expects.
            if (step == orvel::sync_model::DurableFileStep::remove &&
                moment == orvel::sync_model::DurableStepMoment::before) {
                throw std::system_error(EACCES, std::generic_category(), "unlink");
            }
        });
    try {
        ds::retireTransitionalWriter(machine);
        FAIL() << "retired";
    } catch (const LoadedHelperError& error) {
        EXPECT_EQ(error.errorCase(), LoadedHelperError::Case::incompatible);
        // Compares up to "unlink" alone, because the words the system error adds after it depend
        // on the platform.
        EXPECT_EQ(error.detail().rfind("could not remove transitional writer plist: unlink", 0), 0u) << error.detail();
    }
    // The label was disabled before the removal was tried, so a failed removal leaves it disabled.
    // No bootout appears, since the job was never loaded.
    EXPECT_EQ(world.commands,
              (std::vector<std::string>{"print " + verifyWriterTarget, "disable " + verifyWriterTarget}));
    EXPECT_TRUE(fs::exists(world.writerPlist()));
    EXPECT_TRUE(world.diagnostics->texts().empty());
}

}  // namespace
