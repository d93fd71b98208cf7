/*
 * Provisions a system root, starts the daemon on it and runs short-lived client programs against
 * it, turning their printed lines into typed answers. start must come first: it fills the shared
 * State with the root, the facts printed by the provisioning tool and the daemon's handle, which
 * the later calls read. Clients need the daemon alive, because without root they enter its user
 * namespace through its pid. stop ends the daemon and keeps its ending, leftovers then looks for
 * what remains, and destruction removes a folder made here.
 */
#include "TestSupport/TrustedCoreDeploymentProcess.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"
#include "TestSupport/BoundedChildProcess.hpp"

namespace orvel::test_support {

namespace {

namespace fs = std::filesystem;
using trusted_ipc::TrustedXPC;

// What the daemon logs once its three listeners serve.
constexpr std::string_view kDeploymentActivatedLine = "protected service listeners activated";
// The variables the test deployment and its peers read.
constexpr const char* kDeploymentSystemRootVariable = "ORVEL_TEST_SYSTEM_ROOT";
constexpr const char* kDeploymentGateVariable = "ORVEL_TEST_ACTIVATION_GATE";
constexpr const char* kDeploymentServiceBuildVariable = "ORVEL_TEST_SERVICE_BUILD";
// The prefix of the stores' temporary files.
constexpr std::string_view kDeploymentTemporaryPrefix = ".tmp-";

// One list serves the length check, socketPaths and the wait in start, so a service added here
// must also have its socket file before start succeeds.
const std::vector<std::string_view>& deploymentServices() {
    static const std::vector<std::string_view> services = {
        TrustedXPC::mountMachService, TrustedXPC::controlMachService, TrustedXPC::syncAgentMachService};
    return services;
}

// The service folder's socket path for `service` below `systemRoot`.
fs::path deploymentSocketPath(const fs::path& systemRoot, std::string_view service) {
    // The same root fills both arguments. stop has to build its SystemRoots in the same way, or it
    // would remove a different folder from the one holding these sockets.
    return platform::xpc::XpcServiceDirectory::socketPath(platform::system::SystemRoots(systemRoot, systemRoot),
                                                          service);
}

// Whether every socket path below "<folder>/root" fits a socket address.
bool deploymentSocketsFitBelow(const fs::path& folder) {
    for (const auto service : deploymentServices()) {
        // The address also needs a terminating null byte, hence ">=". With Linux's 108-byte
        // sun_path, a path of 107 characters fits and one of 108 does not.
        if (deploymentSocketPath(folder / "root", service).string().size() >= sizeof(sockaddr_un::sun_path)) {
            return false;
        }
    }
    return true;
}

// `name` found on PATH as an executable file, or nothing.
std::optional<fs::path> deploymentToolOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    // An unset and an empty PATH both fall back to the fixed list.
    std::stringstream folders(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty entry would mean the current folder to a shell; here it is skipped.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// "key=value" lines as a map (a later key wins).
std::map<std::string, std::string> deploymentFacts(const std::string& text) {
    std::map<std::string, std::string> facts;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        // The split is at the first equals sign, so "a=b=c" gives key "a" and value "b=c". A line
        // without one is dropped.
        if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

// Joins only the parts that are present, for use in error texts: a run that printed "bad" to its
// error stream and exited with 1 gives "exit status 1; error output: bad".
std::string describeRun(const ChildProcessRun& run) {
    std::string text;
    if (run.timedOut) text += "ran past its limit; ";
    if (run.exitStatus) text += "exit status " + std::to_string(*run.exitStatus);
    if (run.signal) text += "signal " + std::to_string(*run.signal);
    if (!run.standardOutput.empty()) text += "; output: " + run.standardOutput;
    if (!run.standardError.empty()) text += "; error output: " + run.standardError;
    return text;
}

// Gives the owner its rights back on every folder below `folder`, then
// removes it with everything in it.
void removeDeploymentFolder(const fs::path& folder) {
    // The destructor calls this, so errors are collected here and dropped instead of thrown.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ignored);
         !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // A folder is visited before the walk enters it, so the rights added here let the next
        // increment go inside. Links are left out because setting permissions follows them and
        // would change a target that may lie outside the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(folder, ignored);
}

}  // namespace

// What start learns and the other methods use. The facts stay empty until the provisioning has
// succeeded, and ending is set once, by stop.
struct TrustedCoreDeploymentProcess::State {
    TrustedCoreDeploymentOptions options;
    // The folder the fixture made (removed with it), or empty.
    fs::path ownFolder;
    fs::path systemRoot;
    bool started = false;
    // Not root: the tool and the daemon run as root of a user namespace of
    // their own, and the clients join the daemon's.
    bool inUserNamespace = false;
    fs::path unshare;
    fs::path nsenter;
    std::map<std::string, std::string> facts;
    std::map<std::string, std::string> daemonEnvironment;
    std::unique_ptr<BackgroundChildProcess> daemon;
    std::optional<TrustedCoreDeploymentEnding> ending;

    // An empty value counts as missing, so a gap in the provisioning's output fails here with the
    // key's name and not later as an odd client argument.
    const std::string& fact(const std::string& key) const {
        const auto found = facts.find(key);
        if (found == facts.end() || found->second.empty()) {
            throw std::runtime_error("trusted core deployment: the provisioning named no " + key);
        }
        return found->second;
    }

    // One client command of the installed peer of `role`, run to its end.
    ChildProcessRun peer(const std::string& role, std::vector<std::string> arguments) const {
        // Checked before anything else because the namespace entry below needs the pid of a daemon
        // that has not been reaped. After stop this is a logic_error.
        if (!daemon || !daemon->running()) {
            throw std::logic_error("trusted core deployment: the daemon is not running");
        }
        const std::string program = fact("peer." + role);
        std::string executable = program;
        if (inUserNamespace) {
            // The client's own arguments must follow its program, so all of this goes in front:
            // "nsenter --user --target 4242 --preserve-credentials <peer> health". Keeping the
            // credentials stops nsenter from changing the user and group ids on entry.
            arguments.insert(arguments.begin(),
                             {"--user", "--target", std::to_string(daemon->pid()), "--preserve-credentials", program});
            executable = nsenter.string();
        }
        ChildProcessLaunch launch(executable, std::move(arguments));
        // The client has to look for its sockets below the same root as the daemon, and gets the
        // build value that the provisioning printed.
        launch.environment = {{kDeploymentSystemRootVariable, systemRoot.string()},
                              {kDeploymentServiceBuildVariable, fact("build")}};
        launch.limit = options.waitLimit;
        return runChildProcess(launch);
    }
};

// The three paths are macros that the build has to define for this source.
TrustedCoreDeploymentPrograms TrustedCoreDeploymentPrograms::built() {
    return {ORVEL_TRUSTED_CORE_TEST_DEPLOYMENT_PROGRAM, ORVEL_TRUSTED_CORE_TEST_PEER_PROGRAM,
            ORVEL_TRUSTED_CORE_TEST_PROVISION_PROGRAM};
}

// Nothing is created or run until start, so a fixture that is never started leaves nothing to
// remove.
TrustedCoreDeploymentProcess::TrustedCoreDeploymentProcess(TrustedCoreDeploymentOptions options)
    : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}

TrustedCoreDeploymentProcess::~TrustedCoreDeploymentProcess() {
    // The child's own destructor kills and reaps a daemon still running.
    state_->daemon.reset();
    // The daemon is gone by now, so it cannot write below the folder during the removal. A folder
    // given by the caller leaves ownFolder empty and is kept.
    if (!state_->ownFolder.empty()) removeDeploymentFolder(state_->ownFolder);
}

// Tests the cheap conditions first and starts a process only at the end. The executables are
// needed in both modes, so they are checked before root returns early.
std::string TrustedCoreDeploymentProcess::unavailableReason(const TrustedCoreDeploymentPrograms& programs) {
    const std::vector<std::pair<std::string, fs::path>> executables = {
        {"orvel-trusted-core-test-deployment", programs.daemon},
        {"orvel-trusted-core-test-peer", programs.peer},
        {"orvel-trusted-core-test-provision", programs.provision}};
    for (const auto& [target, path] : executables) {
        if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
            return "the trusted core's test deployment needs " + target + ", which is not built (" + path.string() +
                   ")";
        }
    }
    if (::geteuid() == 0) return {};
    const auto unshare = deploymentToolOnPath("unshare");
    const auto nsenter = deploymentToolOnPath("nsenter");
    const auto isTrue = deploymentToolOnPath("true");
    if (!unshare || !nsenter || !isTrue) {
        return "the trusted core needs root: this is not root, and unshare, nsenter or true is not on PATH to run it "
               "as root of a user namespace";
    }
    // Having the tools installed does not show that the kernel lets this user create a namespace,
    // so one is really entered, with "true" as a command that does nothing.
    ChildProcessLaunch probe(unshare->string(), {"-r", isTrue->string()});
    const ChildProcessRun run = runChildProcess(probe);
    // Comparing with an optional makes a run without an exit status count as a failure too.
    if (run.exitStatus != std::optional<int>(0)) {
        return "the trusted core needs root: this is not root, and no user namespace could be entered (unshare -r: " +
               describeRun(run) + ")";
    }
    return {};
}

void TrustedCoreDeploymentProcess::start() {
    State& state = *state_;
    if (state.started) throw std::logic_error("trusted core deployment: started twice");
    // Set before any work, so a start that throws cannot be tried again on the same object.
    state.started = true;
    const TrustedCoreDeploymentPrograms& programs = state.options.programs;
    // Besides giving a readable error, this check has found unshare and nsenter for a user who is
    // not root, which the unchecked dereferences below rely on.
    if (const std::string reason = unavailableReason(programs); !reason.empty()) throw std::runtime_error(reason);
    state.inUserNamespace = ::geteuid() != 0;
    if (state.inUserNamespace) {
        state.unshare = *deploymentToolOnPath("unshare");
        state.nsenter = *deploymentToolOnPath("nsenter");
    }

    fs::path folder = state.options.folder;
    if (folder.empty()) {
        // The temporary folder, unless the socket paths below it would not
        // fit a socket address; then "/tmp".
        const fs::path base = deploymentSocketsFitBelow(fs::temp_directory_path() / "orvel-trusted-core-XXXXXX")
                                  ? fs::temp_directory_path()
                                  : fs::path("/tmp");
        // mkdtemp writes over the six X characters in place, so it needs a writable string. The
        // length stays the same, which makes the socket check on the unfilled pattern valid for
        // the final name.
        std::string pattern = (base / "orvel-trusted-core-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "trusted core deployment: mkdtemp");
        }
        // Recorded at once, so the destructor removes the folder even if a later step throws.
        // mkdtemp creates it with mode 0700, which is why the mode is widened next.
        folder = state.ownFolder = pattern;
        // The provisioning sets the system root's own mode; its parent only
        // has to let the daemon's clients through.
        fs::permissions(folder, fs::perms(0755));
    } else if (!deploymentSocketsFitBelow(fs::absolute(folder))) {
        throw std::invalid_argument("trusted core deployment: the socket paths below " + folder.string() +
                                    " would not fit a socket address");
    }
    // Made absolute because leftovers compares it with the absolute executable paths that /proc
    // reports.
    state.systemRoot = fs::absolute(folder) / "root";

    std::vector<std::string> arguments{state.systemRoot.string(), fs::absolute(programs.daemon).string(),
                                       fs::absolute(programs.peer).string()};
    std::string executable = programs.provision.string();
    if (state.inUserNamespace) {
        // Turns the command into "unshare -r <provision> <root> <daemon> <peer>"; the tool's own
        // arguments keep their order behind its name.
        arguments.insert(arguments.begin(), {"-r", executable});
        executable = state.unshare.string();
    }
    ChildProcessLaunch provision(executable, arguments);
    provision.limit = state.options.waitLimit;
    const ChildProcessRun provisioned = runChildProcess(provision);
    if (provisioned.exitStatus != std::optional<int>(0)) {
        throw std::runtime_error("trusted core deployment: provisioning " + state.systemRoot.string() + " failed: " +
                                 describeRun(provisioned));
    }
    // The tool's standard output is the only source of the facts, so each key used later, such as
    // "daemon", "build" or "peer.mount-adapter", must be printed there as a key=value line.
    state.facts = deploymentFacts(provisioned.standardOutput);

    // What the unit gives the daemon: its environment file's lines (the
    // checkout), then the test deployment's system root and gate.
    std::ifstream environmentFile(state.fact("environment"));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string environmentText((std::istreambuf_iterator<char>(environmentFile)), std::istreambuf_iterator<char>());
    state.daemonEnvironment = deploymentFacts(environmentText);
    // Assigned after the file's lines are read, so these two values win over lines with the same
    // keys.
    state.daemonEnvironment[kDeploymentSystemRootVariable] = state.systemRoot.string();
    state.daemonEnvironment[kDeploymentGateVariable] = "test";

    BackgroundChildProcess::Launch launch;
    launch.program = state.fact("daemon");
    if (state.inUserNamespace) {
        // The arguments take the daemon's path before the next line replaces program. unshare
        // without a fork option executes the daemon in its own place, so the child's pid is the
        // daemon's, as nsenter and the signals in stop need.
        launch.arguments = {"-r", launch.program.string()};
        launch.program = state.unshare;
    }
    launch.environment = state.daemonEnvironment;
    launch.limit = state.options.waitLimit;
    state.daemon = std::make_unique<BackgroundChildProcess>(launch);
    const bool activated = state.daemon->waitForText(std::string(kDeploymentActivatedLine));
    std::vector<std::string> missing;
    // The files are looked up even if the log line never came, so the error can name each missing
    // socket. The status is taken without following links, so a link to a socket counts as
    // missing.
    for (const auto& socket : socketPaths()) {
        std::error_code error;
        if (!fs::is_socket(fs::symlink_status(socket, error))) missing.push_back(socket.string());
    }
    if (!activated || !missing.empty()) {
        // The process is ended and waited for before its output goes into the error. The handle
        // stays in State, so daemonOutput still answers after a failed start.
        state.daemon->kill(SIGKILL);
        static_cast<void>(state.daemon->waitForExit());
        std::string text = "trusted core deployment: the daemon on " + state.systemRoot.string() +
                           (activated ? " logged its activation without the socket files" : " did not come up serving");
        for (const auto& socket : missing) text += "; no socket " + socket;
        throw std::runtime_error(text + "; its output: " + state.daemon->text());
    }
}

bool TrustedCoreDeploymentProcess::running() const { return state_->daemon && state_->daemon->running(); }

pid_t TrustedCoreDeploymentProcess::pid() const { return state_->daemon ? state_->daemon->pid() : -1; }

std::string TrustedCoreDeploymentProcess::daemonOutput() const {
    return state_->daemon ? state_->daemon->text() : std::string();
}

const std::filesystem::path& TrustedCoreDeploymentProcess::systemRoot() const { return state_->systemRoot; }

std::vector<std::filesystem::path> TrustedCoreDeploymentProcess::socketPaths() const {
    std::vector<fs::path> paths;
    // Before start has set the root there is nothing to build on, and the list is empty instead of
    // holding paths relative to an empty root.
    if (state_->systemRoot.empty()) return paths;
    for (const auto service : deploymentServices()) paths.push_back(deploymentSocketPath(state_->systemRoot, service));
    return paths;
}

std::string TrustedCoreDeploymentProcess::healthOverHostControl() {
    const ChildProcessRun run = state_->peer("host-control", {"health"});
    constexpr std::string_view prefix = "health: ";
    const std::string& line = run.standardOutput;
    // The prefix test comes before back(), which must not be called on an empty string.
    if (run.exitStatus != std::optional<int>(0) || line.rfind(prefix, 0) != 0 || line.back() != '\n') {
        throw std::runtime_error("trusted core deployment: no health answer over host control: " + describeRun(run));
    }
    // Cuts the prefix and the final newline: "health: ready" with its newline is 14 characters, so
    // 14 - 8 - 1 leaves the 5 of "ready".
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// A client that fails is reported in the result and not thrown. Exceptions still come from a
// missing fact or a daemon that is not running. The peer takes these arguments by position, so
// their order matters.
TrustedCoreDeploymentRead TrustedCoreDeploymentProcess::mountAndRead(const std::string& path) {
    const State& state = *state_;
    const ChildProcessRun run =
        state.peer("mount-adapter", {"read", state.fact("account"), state.fact("checkout"), state.fact("namespace"),
                                     state.fact("capability"), state.fact("view"), state.fact("generation"),
                                     state.fact("root-handle"), path});
    std::string line = run.standardOutput;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    TrustedCoreDeploymentRead read;
    constexpr std::string_view readPrefix = "read: ";
    constexpr std::string_view refusedPrefix = "refused: ";
    if (run.exitStatus == std::optional<int>(0) && line.rfind(readPrefix, 0) == 0) {
        // Base64 keeps file bytes, newlines included, on one output line: "read: YWxwaGE=" gives
        // "alpha". Text that does not decode falls through to the general failure at the end.
        if (const auto bytes = platform::encoding::tryBase64Decode(std::string_view(line).substr(readPrefix.size()))) {
            read.bytes = std::string(bytes->begin(), bytes->end());
            return read;
        }
    } else if (line.rfind(refusedPrefix, 0) == 0) {
        const std::string rest = line.substr(refusedPrefix.size());
        // The first space ends the code and the rest is the message, spaces included. Without a
        // space the whole rest is the code and the message is empty. The exit status is not looked
        // at for a refusal.
        const auto space = rest.find(' ');
        read.refusal = trusted_ipc::parseTrustedXPCDataPlaneErrorCode(rest.substr(0, space));
        // A code the parser does not know is no typed refusal; it ends up as a general failure
        // that quotes the client's whole output.
        if (read.refusal) {
            read.failure = space == std::string::npos ? std::string() : rest.substr(space + 1);
            return read;
        }
    }
    read.failure = "the mount adapter's read of " + path + " failed: " + describeRun(run);
    return read;
}

TrustedCoreDeploymentEnding TrustedCoreDeploymentProcess::stop() {
    State& state = *state_;
    // A repeated call returns here, before a signal could be sent to a process that has already
    // been reaped.
    if (state.ending) return *state.ending;
    // With no daemon the empty ending is not stored, so a stop before start does not affect a
    // later one.
    if (!state.daemon) return {};
    state.daemon->kill(SIGTERM);
    const BackgroundChildProcess::Ending ended = state.daemon->waitForExit();
    state.ending = TrustedCoreDeploymentEnding{ended.exitStatus, ended.signal, ended.timedOut};
    // The service manager removes a unit's runtime directory when it stops.
    std::error_code ignored;
    // Done only after the daemon has ended, so it is no longer serving on the sockets being
    // removed. Errors are dropped, as the folder may not exist.
    fs::remove_all(platform::xpc::XpcServiceDirectory::folder(
                       platform::system::SystemRoots(state.systemRoot, state.systemRoot)),
                   ignored);
    return *state.ending;
}

std::vector<std::string> TrustedCoreDeploymentProcess::leftovers() const {
    std::vector<std::string> found;
    const fs::path& root = state_->systemRoot;
    if (root.empty()) return found;
    std::error_code error;
    // A walk that meets an entry removed under it (a serving daemon's
    // temporary file) ends early: it is walked again, a bounded number of
    // times, until it sees the whole tree.
    for (int walks = 0; walks < 20; ++walks) {
        // Each walk starts from an empty list, or entries seen by a walk that broke off would be
        // reported twice.
        found.clear();
        error.clear();
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::file_status status = it->symlink_status(error);
            // Leaves the error set, which is what makes the outer loop walk again. If the last
            // walk fails too, its partial findings stand.
            if (error) break;
            if (fs::is_socket(status)) found.push_back("socket " + it->path().string());
            // Tests the entry's own name, so files inside a folder with this prefix are not listed
            // for the folder's sake.
            if (it->path().filename().string().rfind(kDeploymentTemporaryPrefix, 0) == 0) {
                found.push_back("temporary " + it->path().string());
            }
        }
        if (!error) break;
    }
    error.clear();
    // The closing slash keeps a sibling out: for "/tmp/a/root", a program in "/tmp/a/root2" does
    // not match.
    const std::string below = root.string() + "/";
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Process folders in /proc are named by their pid; other entries are passed over. The cast
        // is needed because isdigit is undefined for negative char values.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) continue;
        std::error_code unreadable;
        const fs::path executable = fs::read_symlink(it->path() / "exe", unreadable);
        // A process that ended meanwhile, or whose link may not be read, is skipped. Comparing
        // just the start still finds a running program whose file was deleted, since Linux appends
        // " (deleted)" to the link's text.
        if (!unreadable && executable.string().rfind(below, 0) == 0) {
            found.push_back("process " + name + " " + executable.string());
        }
    }
    return found;
}

}  // namespace orvel::test_support
