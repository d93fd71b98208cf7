#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test_support {

// The real orvel-socket-bridge run as its agent runs it (scripts/run-bridge):
// systemd-socket-activate listens on "s" in the control app-group container
// of a home folder (AppGroupTestHome::controlSocket), hands the socket over
// under the name "QuillbankControl" and starts the bridge in its own process
// on the first connection; the bridge forwards every connection to the
// worker's socket (ORVEL_DAEMON_BACKEND_SOCKET).
//
// The constructor makes the control container (0700) when missing, starts
// systemd-socket-activate and returns once the socket is bound (bounded by
// startTimeout); it connects nothing, so the bridge itself starts with the
// first client. The process is killed should the thread that made the
// fixture end first (make it on a thread that outlives it).
//
// The bridge run is a copy of the executable in a private temporary folder
// of the fixture, where everything the process writes goes to a log too;
// the folder goes with the fixture, the home folder is the caller's.
class SocketBridgeProcess {
public:
    struct Options {
        // The home folder (it must exist).
        std::filesystem::path home;
        // Where the worker listens.
        std::filesystem::path workerSocket;
        // The bridge executable; absent: the built one below testBuildFolder()
        // ("Sources/socket-bridge/orvel-socket-bridge").
        std::optional<std::filesystem::path> executable;
        std::chrono::milliseconds startTimeout{20'000};
        // How long stop() waits after SIGTERM before it kills.
        std::chrono::milliseconds stopTimeout{20'000};
        // Where the bridge listens; absent: "s" in the home's control
        // container (AppGroupTestHome::controlSocket), which is made.
        std::optional<std::filesystem::path> listenSocket;
    };

    // The built bridge executable this fixture runs by default.
    static std::filesystem::path defaultExecutable();
    // Why the bridge cannot be run here (no systemd-socket-activate on PATH,
    // no bridge executable); empty when it can.
    static std::string unavailableReason();

    // A socket file nobody answers on (left by a bridge that was killed) is
    // removed first. Throws std::runtime_error when something already
    // listens there, and (with the log) when the socket is not bound in time
    // or the process ends first.
    explicit SocketBridgeProcess(Options options);
    // stop(), then the fixture's folder goes.
    ~SocketBridgeProcess();
    SocketBridgeProcess(const SocketBridgeProcess&) = delete;
    SocketBridgeProcess& operator=(const SocketBridgeProcess&) = delete;

    // Where the tray and the drive extension connect: the control socket.
    const std::filesystem::path& listenPath() const { return listenPath_; }
    const std::filesystem::path& workerSocket() const { return options_.workerSocket; }
    // The process (systemd-socket-activate, which becomes the bridge); -1
    // once stopped.
    pid_t pid() const { return pid_; }
    bool running() const;
    // SIGTERM, a bounded wait (then SIGKILL), reaped; then the listening
    // socket file is removed, as the agent's service manager removes it.
    // Answers the exit status (128 + signal when it was killed by one);
    // later calls answer the first status.
    int stop();
    // What is left after stop(): the process, the socket file. Empty when
    // nothing is.
    std::vector<std::string> leftovers() const;

    // Everything systemd-socket-activate and the bridge wrote so far.
    std::string log() const;

private:
    Options options_;
    std::filesystem::path folder_;
    std::filesystem::path executable_;
    std::filesystem::path listenPath_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

}  // namespace orvel::test_support
