#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/DriveControlSocket.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"

namespace orvel::file_provider::testing {

// The real drive host (orvel-file-provider) of a home folder, with one drive
// domain registered through the real domain-manager client
// (SocketFileProviderSystem, over the host's 0600 control socket) and
// mounted by the kernel at "<home>/Library/CloudStorage/<display name>".
//
// The host is a copy of the built executable in a private folder of the
// fixture, beside the "Info.json" and "Entitlements.json" a staged bundle's
// helpers have (AppGroupTestHome::writeHelperBundleFiles), so it resolves the
// test bundle's control and main app groups below the home folder. Its
// drive extension therefore reaches the worker at the control container's
// "s" (AppGroupTestHome::controlSocket), where SocketBridgeProcess listens;
// a workerSocket other than that is handed to the host in
// ORVEL_DAEMON_SOCKET instead. The fixture writes the control state of
// DriveTestGeneration into the control container and registers the domain
// with that generation's user information, so the extension accepts it.
//
// The host runs with an environment of its own: HOME, PATH, the sanitizer
// options of this process, no XDG_RUNTIME_DIR (its control socket is
// "<home>/.orvel-file-provider/control.sock", controlSocketContext()) and
// ORVEL_DAEMON_SOCKET only as said above. Its standard error goes to a log in
// the fixture's folder. It is killed should the thread that made the fixture
// end first (make it on a thread that outlives it).
//
// Mounting needs /dev/fuse, fusermount3, and root or a set-user-ID
// fusermount3 (unavailableReason()).
class DriveHostProcess {
public:
    struct Options {
        // The home folder (it must exist; the caller removes it).
        std::filesystem::path home;
        // The worker socket the drive extension reaches; absent: the control
        // container's "s" (the bridge's socket).
        std::optional<std::filesystem::path> workerSocket;
        // The domain registered: the application's drive by default.
        std::string domainIdentifier = "com.vorne.orvel.drive";
        std::string displayName = "Quillbank";
        // The host executable; absent: the built one below testBuildFolder()
        // ("Sources/orvel-file-provider/orvel-file-provider").
        std::optional<std::filesystem::path> executable;
        // Bounds the start: the control socket answering, the registration,
        // the mount showing in the mount table.
        std::chrono::milliseconds startTimeout{60'000};
        // How long stop() waits after SIGTERM before it kills.
        std::chrono::milliseconds stopTimeout{30'000};
    };

    // The built host executable this fixture runs by default.
    static std::filesystem::path defaultExecutable();
    // Why the drive cannot be mounted here (not root, no /dev/fuse, no
    // fusermount3), or the host executable is missing; empty when it can.
    static std::string unavailableReason();

    // Starts the host, registers the domain and waits until the kernel shows
    // the mount. Throws std::runtime_error (with the host's log) when any of
    // it fails or takes longer than startTimeout; nothing is left running.
    explicit DriveHostProcess(Options options);
    // stop(); a mount still there is detached lazily (fusermount3 -uz, else
    // umount2 MNT_DETACH); the fixture's folder goes, the home stays.
    ~DriveHostProcess();
    DriveHostProcess(const DriveHostProcess&) = delete;
    DriveHostProcess& operator=(const DriveHostProcess&) = delete;

    // "<home>/Library/CloudStorage/<display name>", canonical.
    const std::filesystem::path& driveFolder() const { return driveFolder_; }
    const std::filesystem::path& home() const { return home_; }
    const platform::file_provider::FileProviderDomain& domain() const { return domain_; }
    // What the host's control socket is found from (home, no runtime folder,
    // this user); a SocketFileProviderSystem over it reaches this host.
    platform::file_provider::DriveControlSocketContext controlSocketContext() const;
    std::filesystem::path controlSocket() const;
    // The domain manager the fixture registered the domain with.
    platform::file_provider::SocketFileProviderSystem& domainManager() { return *manager_; }
    // The host's private folder of the domain
    // ("Library/Application Support/FileProvider/Host/<domain>").
    std::filesystem::path privateFolder() const;
    // The socket the drive extension reaches the worker at.
    const std::filesystem::path& workerSocket() const { return workerSocket_; }

    pid_t pid() const { return pid_; }
    bool running() const;
    // Whether the mount table lists a mount at driveFolder().
    bool isMounted() const;

    // SIGTERM, a bounded wait (then SIGKILL), reaped; then checks that the
    // mount is gone (one still there is detached and kept in leftovers()).
    // Answers the exit status (128 + signal when it was killed by one);
    // later calls answer the first status.
    int stop();
    // What is left after stop(), one line each: a mount below the home, the
    // control socket file, a process running the fixture's host executable,
    // a file in the host's private folder of the domain but the replica's
    // journal. Empty when nothing.
    std::vector<std::string> leftovers() const;

    // Everything the host wrote to standard error so far.
    std::string log() const;

private:
    void start();
    void cleanUp() noexcept;

    Options options_;
    std::filesystem::path folder_;
    std::filesystem::path home_;
    std::filesystem::path executable_;
    std::filesystem::path workerSocket_;
    std::filesystem::path driveFolder_;
    platform::file_provider::FileProviderDomain domain_;
    std::unique_ptr<platform::file_provider::SocketFileProviderSystem> manager_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    std::vector<std::string> mountsLeftAtStop_;
};

}  // namespace orvel::file_provider::testing
