// orvel-file-provider: the drive host of one user. Takes no arguments.
//
// Kept single per user by its lock file; mounts every registered drive domain
// with the drive extension in this process; answers the domain manager on its
// control socket until SIGTERM or SIGINT, then unmounts every drive. Without
// FUSE it still answers, and every mount fails with the reason.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"
#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/DriveControlServer.hpp"
#include "Platform/FileProvider/DriveControlSocket.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/FuseMount.hpp"
#include "Platform/FileProvider/Fuse/HostInstanceLock.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace {

namespace fp = orvel::platform::file_provider;
namespace fuse = orvel::platform::file_provider::fuse;
using orvel::platform::log::Logger;

// Serves both as the prefix of the lines on standard error and as the name handed to the FUSE
// mounts.
constexpr std::string_view programName = "orvel-file-provider";
constexpr const char* logSubsystem = "com.vorne.orvel.fp";
// How long unmounting a drive waits for programs still using it to let go
// before their access is ended: a removal answers, and the host ends, within
// about this much per drive.
constexpr std::chrono::milliseconds driveUnmountTimeout{2'000};

// Writes by length, since a string_view need not end in a null character. The extension gets this
// same function as its standardError.
void writeStandardError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Returns the exit status, so that a caller can end with return fail(...). The message "takes no
// arguments" comes out as "orvel-file-provider: takes no arguments".
int fail(const std::string& message) {
    writeStandardError(std::string(programName) + ": " + message + "\n");
    return 1;
}

// Asks the kernel for the running executable instead of relying on argv[0], which the starting
// program chooses. A failed lookup gives an empty path and no exception; the result is the folder
// the entitlements are read from.
std::filesystem::path executableFolder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}

// Runs the host from start-up to the end signal on the calling thread. The order carries the
// rules: signals are blocked before a thread exists, the lock is taken before the socket, and the
// drive host starts before requests are accepted. Locals are destroyed in reverse, so what the
// host uses must be declared above it.
int serve() {
    // Every thread started from here on leaves SIGTERM and SIGINT to sigwait.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    // A blocked signal stays pending, so a SIGTERM during start-up is picked up by sigwait below
    // and still leads to the orderly unmount. Threads inherit the mask of the thread that makes
    // them, hence the place ahead of the executor and the server thread.
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    const auto environment = orvel::platform::system::Environment::fromProcess();
    // Optional only so that it can be filled inside the try block and still be used after it.
    std::optional<orvel::platform::system::SystemRoots> roots;
    try {
        roots = orvel::platform::system::SystemRoots::fromEnvironment(environment);
    } catch (const std::exception& error) {
        return fail(std::string("no home folder: ") + error.what());
    }
    const auto home = roots->home();

    std::string lockError;
    // Two failures come out as nullopt: a lock that cannot be opened, which also fills lockError,
    // and a lock held by another process. The value stays in this scope until serve() returns, so
    // it outlives the drive host.
    const auto instance = [&]() -> std::optional<fuse::HostInstanceLock> {
        try {
            return fuse::HostInstanceLock::tryAcquire(home);
        } catch (const std::exception& error) {
            lockError = error.what();
            return std::nullopt;
        }
    }();
    // Tested before the empty optional, which alone would report an unopenable lock as a second
    // instance.
    if (!lockError.empty()) {
        return fail("the instance lock cannot be opened: " + lockError);
    }
    if (!instance) {
        return fail("another instance already runs for this user (it holds " +
                    (home / fuse::DomainRegistry::folder / fuse::HostInstanceLock::fileName).string() + ")");
    }

    const Logger hostLog = Logger::standard(logSubsystem, "host");
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const fp::DriveControlSocketContext socketContext{environment, home, uid};
    std::optional<fp::DriveControlListener> listener;
    // Reached only with the lock held, so a second instance ends before it touches the control
    // socket of the first.
    try {
        listener.emplace(socketContext);
    } catch (const std::exception& error) {
        return fail(std::string("the control socket cannot be served: ") + error.what());
    }

    const auto bundle = orvel::platform::bundle::MainBundle::info();
    const auto entitlements = orvel::platform::bundle::Entitlements::fromDirectoryOrEmpty(executableFolder());
    const orvel::platform::bundle::HomeGroupContainers containers(*roots);
    const orvel::sync_model::AppGroupSources sources{*bundle, entitlements, containers, environment};
    // The executor and the random source are shared: makeExtension copies these pointers into the
    // environment of each extension it builds.
    auto executor = std::make_shared<orvel::sync_model::ThreadPoolExecutor>(4);
    auto random = std::make_shared<orvel::platform::crypto::SystemRandomSource>();

    fuse::DriveHost::Options options;
    options.home = home;
    options.workerDriveFolder = home / fuse::DriveHost::workerDriveFolderPath;
    options.clock = std::make_shared<orvel::platform::system::SystemClock>();
    options.drive.owner = uid;
    options.drive.group = gid;
    options.drive.logger = Logger::standard(logSubsystem, "upload");
    // What the extension refuses, refused at once with its errno.
    options.drive.maximumFileBytes = orvel::file_provider::OrvelFileProviderExtension::maximumContentsBytes;
    options.drive.refusesName = [](std::string_view name) {
        return orvel::sync_model::ContentClassifier::isExcludedFromFileProvider(name);
    };
    options.log = [hostLog](std::string_view line) { hostLog.notice(line); };
    // Captures by reference the executor, the random source and the sources above. They are
    // declared before the host and therefore outlive it; moving one of them into a narrower scope
    // would leave this callback with a dangling reference.
    options.makeExtension = [&](const fp::FileProviderDomain& domain, const std::filesystem::path& fetchFolder) {
        // Built anew on each call, with the container locations looked up again; of these values
        // only the fetch folder comes from the caller.
        orvel::file_provider::OrvelFileProviderExtension::Environment extensionEnvironment{
            executor,
            random,
            Logger::standard(logSubsystem, "lifecycle"),
            Logger::standard(logSubsystem, "mutation"),
            Logger::standard(logSubsystem, "enumerator"),
            orvel::sync_model::FileProviderControlGroup::containerURL(sources),
            orvel::sync_model::AppGroup::containerURL(sources),
            fetchFolder,
            orvel::sync_model::FileProviderMutationLease::Environment::system(),
        };
        orvel::file_provider::OrvelFileProviderExtension::StartupSources startup;
        startup.hostKeepsUserInfo = true;
        startup.daemonSocketURL = orvel::sync_model::DaemonIPCGroup::socketURL(sources);
        startup.standardError = writeStandardError;
        return std::make_shared<orvel::file_provider::OrvelFileProviderExtension>(domain, startup,
                                                                                  std::move(extensionEnvironment));
    };
    // Takes the user and group by value and reads only constants besides, so it depends on no
    // local of serve().
    options.mount = [uid, gid](std::shared_ptr<fuse::DriveFilesystem> drive, const std::filesystem::path& point) {
        fuse::FuseMount::Options mountOptions{std::string(programName), uid, gid, {}};
        mountOptions.unmountTimeout = driveUnmountTimeout;
        return fuse::mountWithFuse(std::move(drive), point, std::move(mountOptions));
    };
    // The host gets the function itself, while the next statement calls it once to log the reason.
    // A reason does not end start-up, because the control socket must still answer.
    options.mountUnavailableReason = fuse::fuseUnavailableReason;
    if (const auto reason = fuse::fuseUnavailableReason(); !reason.empty()) {
        hostLog.error("drives cannot be mounted (" + reason + "); the control socket answers every mount with an error");
    }

    fuse::DriveHost host(options);
    host.start();
    // The handler refers to the host, which must therefore outlive the server and the thread that
    // runs it.
    fp::DriveControlServer server(
        listener->descriptor(), [&host](const fp::DriveControlRequest& request) { return host.handle(request); },
        fp::DriveControlServer::Options{.uid = uid, .log = [hostLog](std::string_view line) { hostLog.notice(line); }});
    // The server runs on a thread of its own because the main thread waits for signals.
    std::thread serving([&] {
        try {
            server.run();
        } catch (const std::exception& error) {
            // An exception that left the thread function would terminate the process with the
            // drives still mounted. It is logged instead, and the SIGTERM sent to this process
            // wakes sigwait, so the usual teardown runs.
            hostLog.fault(std::string("the control socket stopped: ") + error.what());
            ::kill(::getpid(), SIGTERM);
        }
    });
    hostLog.notice("serving on " + listener->path().string());

    int received = 0;
    // Blocks until one of the two signals is pending and takes it, leaving its number in received,
    // for example 15 for SIGTERM on Linux.
    sigwait(&endSignals, &received);
    hostLog.notice(std::string("ending on signal ") + std::to_string(received));
    // The server is stopped and its thread joined before the host stops, so that no request is
    // being handled while the drives are unmounted. Destroying a thread that is still joinable
    // would also terminate the process.
    server.stop();
    serving.join();
    host.stop();
    return 0;
}

}  // namespace

// The catch turns an exception from serve() into a line on standard error and status 1, where an
// uncaught one would abort.
int main(int argc, char**) {
    if (argc > 1) {
        return fail("takes no arguments");
    }
    try {
        return serve();
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}
