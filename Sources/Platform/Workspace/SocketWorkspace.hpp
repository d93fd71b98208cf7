#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/System/Environment.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace orvel::platform::workspace {

// Where the instances of one user register: "quillbank" in
// $XDG_RUNTIME_DIR when it is set and not empty, else ".quillbank-runtime"
// in the home folder. Each live instance of a bundle listens on
// "<registry>/<bundle id>/<pid>.sock"; the folders are mode 0700 and the
// sockets 0600, and both must belong to the user.
struct WorkspaceRegistry {
    std::filesystem::path folder;
    uid_t uid = 0;

    static WorkspaceRegistry forUser(const system::Environment& environment, const std::filesystem::path& home,
                                     uid_t uid);

    // Throws WorkspaceError(invalidBundleIdentifier).
    std::filesystem::path bundleFolder(std::string_view bundleIdentifier) const;
    std::filesystem::path socketPath(std::string_view bundleIdentifier, pid_t pid) const;
};

// Whether a process identifier names a live process (signal 0).
using ProcessLiveness = std::function<bool(pid_t)>;
ProcessLiveness systemProcessLiveness();

// The workspace over the registry's sockets. Listing removes the sockets of
// dead processes. Activation connects to the instance's socket, requires its
// peer to be the listed process of the same user, sends one line
// ("activate <options>") and waits for "ok".
class SocketWorkspace final : public Workspace {
public:
    SocketWorkspace(WorkspaceRegistry registry, ProcessLiveness isAlive = systemProcessLiveness(),
                    std::chrono::milliseconds replyDeadline = std::chrono::seconds(5));

    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
    bool activate(const RunningApplication& application, ActivationOptions options) override;

private:
    WorkspaceRegistry registry_;
    ProcessLiveness isAlive_;
    std::chrono::milliseconds replyDeadline_;
};

// The listening side of one instance: registers `<pid>.sock` for the bundle
// and calls `onActivate` (on the listener's own thread) for every activation
// line from a peer of the same user. Other peers, longer lines and unknown
// words are closed without a call. Destruction stops the thread and removes
// the socket.
class ActivationListener {
public:
    using Handler = std::function<void(ActivationOptions)>;

    // Creates the folders (0700) and the socket (0600), replacing a stale
    // socket of the same pid. Throws WorkspaceError.
    ActivationListener(const WorkspaceRegistry& registry, std::string_view bundleIdentifier, pid_t pid,
                       Handler onActivate);
    ~ActivationListener();
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Longest line accepted, line feed included.
    static constexpr std::size_t maximumLine = 64;

private:
    void run();
    void serve(int connection);

    uid_t uid_;
    std::filesystem::path socketPath_;
    Handler onActivate_;
    int listenFD_ = -1;
    int stopFD_ = -1;
    std::thread thread_;
};

}  // namespace orvel::platform::workspace
