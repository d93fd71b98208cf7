/*
 * Runs a private copy of the bridge under systemd-socket-activate and takes it down again. The
 * constructor finds the activator, settles the listening path, clears a stale socket there, starts
 * the process and then polls its log until the socket listens. stop() ends the process and removes
 * the socket file, and leftovers() checks that both are gone. The log lies in the fixture's
 * folder, so the folder has to be removed last.
 */
#include "TestSupport/SocketBridgeProcess.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "TestSupport/AppGroupTestHome.hpp"
#include "TestSupport/FixtureProcess.hpp"

namespace orvel::test_support {
namespace {

namespace process = fixture_process;

// Passed both as --fdname and in ORVEL_LAUNCHD_SOCKET_NAME, so the descriptor's name and the name
// the bridge is told stay equal.
constexpr const char* bridgeSocketName = "QuillbankControl";
constexpr const char* bridgeSocketActivator = "systemd-socket-activate";

// The activator on PATH; empty when there is none.
std::filesystem::path bridgeActivatorPath() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // The last entry has no colon after it, so the end is capped at the length. With
        // "/usr/bin:/bin" the first round takes 0 to 8, the second 9 to 13, and start becomes 14,
        // which ends the loop. Empty entries are skipped.
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        if (end > start) {
            const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / bridgeSocketActivator;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// lstat does not follow links, so a symbolic link to a socket does not count as one and is never
// removed as stale.
bool bridgeSocketExists(const std::filesystem::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether something accepts connections on the socket at `path`.
bool bridgeSocketAnswers(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit into sun_path together with its terminating zero byte, which the copy
    // below includes.
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    int result;
    // A signal can interrupt connect before it has an answer; only that case is tried again.
    do {
        result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    ::close(probe);
    return result == 0;
}

}  // namespace

std::filesystem::path SocketBridgeProcess::defaultExecutable() {
    return testBuildFolder() / "Sources/socket-bridge/orvel-socket-bridge";
}

// Looks at the default executable only; a bridge named in Options is checked by the constructor.
std::string SocketBridgeProcess::unavailableReason() {
    if (bridgeActivatorPath().empty()) {
        return "the socket bridge runs under systemd-socket-activate, which is not on the path";
    }
    const auto bridge = defaultExecutable();
    if (::access(bridge.c_str(), X_OK) != 0) {
        return "the socket bridge is not built at " + bridge.string();
    }
    return {};
}

// A constructor that throws never reaches the destructor, so from makeFolder on each failure path
// removes the folder itself.
SocketBridgeProcess::SocketBridgeProcess(Options options) : options_(std::move(options)) {
    const auto activator = bridgeActivatorPath();
    if (activator.empty()) throw std::runtime_error(unavailableReason());
    const auto bridge = options_.executable.value_or(defaultExecutable());
    if (::access(bridge.c_str(), X_OK) != 0) {
        throw std::runtime_error("the socket bridge is not built at " + bridge.string());
    }
    const auto home = std::filesystem::weakly_canonical(options_.home);
    // A given path is used as it stands, and no control container is made for it.
    if (options_.listenSocket) {
        listenPath_ = *options_.listenSocket;
    } else {
        AppGroupTestHome::makeContainer(home, AppGroupTestHome::controlGroup);
        listenPath_ = AppGroupTestHome::controlSocket(home);
    }
    if (bridgeSocketExists(listenPath_)) {
        if (bridgeSocketAnswers(listenPath_)) {
            throw std::runtime_error("something already listens on " + listenPath_.string());
        }
        // Left by a bridge that was killed; binding would fail on it.
        std::filesystem::remove(listenPath_);
    }
    // A copy of its own, so that what runs it is this fixture's bridge alone.
    folder_ = process::makeFolder("qb-socket-bridge");
    executable_ = folder_ / bridge.filename();
    try {
        std::filesystem::copy_file(bridge, executable_);
    } catch (...) {
        process::removeFolder(folder_);
        throw;
    }
    // The activator gets HOME in its own environment, while the --setenv arguments set what the
    // bridge sees once it is launched.
    auto environment = process::baseEnvironment();
    environment.push_back("HOME=" + home.string());
    try {
        pid_ = process::start(activator,
                              {"--listen=" + listenPath_.string(), std::string("--fdname=") + bridgeSocketName,
                               "--setenv=HOME=" + home.string(),
                               std::string("--setenv=ORVEL_LAUNCHD_SOCKET_NAME=") + bridgeSocketName,
                               "--setenv=ORVEL_DAEMON_BACKEND_SOCKET=" + options_.workerSocket.string(), executable_.string()},
                              environment, folder_ / "bridge.log");
    } catch (...) {
        process::removeFolder(folder_);
        throw;
    }
    // The activator says so once its socket listens.
    const std::string listening = "Listening on " + listenPath_.string();
    int status = -1;
    // The wait also ends when the process exits, so the log and the socket file are checked once
    // more afterwards. Readiness is read from these alone, because a test connection would already
    // start the bridge.
    const bool ready =
        process::waitUntil(std::chrono::steady_clock::now() + options_.startTimeout, [&] {
            return log().find(listening) != std::string::npos || !process::running(pid_, &status);
        }) &&
        log().find(listening) != std::string::npos && bridgeSocketExists(listenPath_);
    if (!ready) {
        // Read before the folder goes, since the log file is inside it and the exception carries
        // its text.
        const std::string text = log();
        stop();
        process::removeFolder(folder_);
        throw std::runtime_error("the socket bridge did not listen on " + listenPath_.string() + ":\n" + text);
    }
}

SocketBridgeProcess::~SocketBridgeProcess() {
    stop();
    process::removeFolder(folder_);
}

bool SocketBridgeProcess::running() const { return process::alive(pid_); }

int SocketBridgeProcess::stop() {
    // Clearing pid_ makes a second call skip the block and answer the stored status, so the
    // destructor may follow an explicit stop().
    if (pid_ > 0) {
        exitStatus_ = process::terminate(pid_, options_.stopTimeout);
        pid_ = -1;
        std::error_code ignored;
        if (bridgeSocketExists(listenPath_)) std::filesystem::remove(listenPath_, ignored);
    }
    return exitStatus_.value_or(-1);
}

std::vector<std::string> SocketBridgeProcess::leftovers() const {
    std::vector<std::string> left;
    if (running()) left.push_back("process " + std::to_string(pid_) + " (the socket bridge)");
    // The executable is this fixture's own copy, so a match cannot be the bridge of another
    // fixture. The main process is left out here because it is reported above.
    for (const pid_t other : process::processesRunning(executable_)) {
        if (other != pid_) left.push_back("process " + std::to_string(other) + " runs " + executable_.string());
    }
    std::error_code ignored;
    // Anything but a clear absence is reported: a dangling link or an ordinary file at the path
    // counts, and so does a status that could not be read.
    if (std::filesystem::symlink_status(listenPath_, ignored).type() != std::filesystem::file_type::not_found) {
        left.push_back("socket file " + listenPath_.string());
    }
    return left;
}

std::string SocketBridgeProcess::log() const { return process::fileText(folder_ / "bridge.log"); }

}  // namespace orvel::test_support
