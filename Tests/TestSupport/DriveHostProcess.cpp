/*
 * Runs a drive host as a child process for a test and takes it down again. The constructor goes
 * through start(), which lays out folders, containers and control state first, then launches the
 * process and waits for its control socket, the registration and the mount in that order. stop()
 * ends the process and records what it left mounted, and leftovers() combines that record with a
 * fresh look at the machine. cleanUp() serves both the destructor and a failed construction, so it
 * copes with members that start() never reached.
 */
#include "TestSupport/DriveHostProcess.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/FuseMount.hpp"
#include "TestSupport/AppGroupTestHome.hpp"
#include "TestSupport/DriveTestGeneration.hpp"
#include "TestSupport/FixtureProcess.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace orvel::file_provider::testing {
namespace {

namespace fp = platform::file_provider;
namespace process = test_support::fixture_process;
using test_support::AppGroupTestHome;

constexpr const char* driveHostLogName = "host.log";

// The mount points below `folder` (or at it) in the mount table, unescaped
// enough to be named in a message.
std::vector<std::string> driveHostMountsBelow(const std::filesystem::path& folder) {
    // The folder is escaped the way the table's entries are, or a path with a space would not
    // match. The added "/" keeps siblings out: for "/tmp/home", "/tmp/home/a" counts and
    // "/tmp/home2" does not.
    const std::string prefix = fp::fuse::testing::mountTableEscaped(folder.string());
    std::vector<std::string> found;
    for (const auto& point : fp::fuse::testing::mountTablePoints()) {
        if (point == prefix || point.starts_with(prefix + "/")) found.push_back(point);
    }
    return found;
}

}  // namespace

std::filesystem::path DriveHostProcess::defaultExecutable() {
    return test_support::testBuildFolder() / "Sources/orvel-file-provider/orvel-file-provider";
}

std::string DriveHostProcess::unavailableReason() {
    if (auto reason = fp::fuse::testing::mountUnavailableReason(); !reason.empty()) {
        return reason;
    }
    const auto host = defaultExecutable();
    if (::access(host.c_str(), X_OK) != 0) {
        return "the drive host is not built at " + host.string();
    }
    return {};
}

DriveHostProcess::DriveHostProcess(Options options) : options_(std::move(options)) {
    try {
        start();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so a half-finished
        // start is undone here. cleanUp() is noexcept, so the caller still gets the first error.
        cleanUp();
        throw;
    }
}

DriveHostProcess::~DriveHostProcess() { cleanUp(); }

void DriveHostProcess::start() {
    home_ = std::filesystem::weakly_canonical(options_.home);
    if (!std::filesystem::is_directory(home_)) {
        throw std::runtime_error("the drive host's home " + home_.string() + " is not a folder");
    }
    const auto built = options_.executable.value_or(defaultExecutable());
    if (::access(built.c_str(), X_OK) != 0) {
        throw std::runtime_error("the drive host is not built at " + built.string());
    }
    domain_ = DriveTestGeneration::domain(options_.domainIdentifier, options_.displayName);
    driveFolder_ = fp::fuse::DomainRegistry(home_).mountPoint(domain_);

    // The host reads its bundle's information and entitlements beside its
    // own executable, as a staged bundle's helpers do.
    folder_ = process::makeFolder("qb-drive-host");
    // The copy's path belongs to this fixture alone, which lets leftovers() find its processes by
    // executable without counting another fixture's host.
    executable_ = folder_ / built.filename();
    std::filesystem::copy_file(built, executable_);
    AppGroupTestHome::writeHelperBundleFiles(folder_);

    const auto control = AppGroupTestHome::makeContainer(home_, AppGroupTestHome::controlGroup);
    AppGroupTestHome::makeContainer(home_, AppGroupTestHome::mainGroup);
    DriveTestGeneration::writeControlState(control);

    workerSocket_ = options_.workerSocket.value_or(AppGroupTestHome::controlSocket(home_));
    auto environment = process::baseEnvironment();
    environment.push_back("HOME=" + home_.string());
    if (workerSocket_ != AppGroupTestHome::controlSocket(home_)) {
        environment.push_back("ORVEL_DAEMON_SOCKET=" + workerSocket_.string());
    }
    pid_ = process::start(executable_, {}, environment, folder_ / driveHostLogName);

    // The deadline is fixed once and shared by both waits below. With 60 s, a listing that answers
    // after 20 s and a registration that takes 5 s leave 35 s for the mount.
    const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    const auto failed = [&](const std::string& what) {
        return std::runtime_error("the drive host " + what + "; its log:\n" + log());
    };
    fp::SocketFileProviderSystem::Options managerOptions;
    managerOptions.answerTimeout = options_.startTimeout;
    manager_ = std::make_unique<fp::SocketFileProviderSystem>(controlSocketContext(), managerOptions);

    // Serving once a listing answers.
    std::string lastError;
    const bool serving = process::waitUntil(deadline, [&] {
        // A dead host ends the wait at once instead of using up the deadline. `serving` is then
        // true as well, so the check for a live process has to come before the check of `serving`.
        if (!process::alive(pid_)) return true;
        try {
            manager_->listDomains();
            return true;
        } catch (const fp::FileProviderError& error) {
            // Only this error type means "not yet" and is retried; any other exception leaves
            // start().
            lastError = error.what();
            return false;
        }
    });
    if (!process::alive(pid_)) throw failed("ended before it served its control socket");
    if (!serving) throw failed("did not answer on " + controlSocket().string() + " (" + lastError + ")");

    try {
        manager_->addDomain(domain_);
    } catch (const fp::FileProviderError& error) {
        throw failed(std::string("refused the domain: ") + error.what());
    }
    // The wait also succeeds when the host dies, so the mount is checked again to tell the two
    // outcomes apart.
    if (!process::waitUntil(deadline, [&] { return isMounted() || !process::alive(pid_); }) || !isMounted()) {
        throw failed("did not mount the drive at " + driveFolder_.string());
    }
}

fp::DriveControlSocketContext DriveHostProcess::controlSocketContext() const {
    return {platform::system::Environment{}, home_, ::geteuid()};
}

std::filesystem::path DriveHostProcess::controlSocket() const {
    return fp::controlSocketPlace(controlSocketContext()).path;
}

std::filesystem::path DriveHostProcess::privateFolder() const {
    return fp::fuse::DriveHost::privateFolder(home_, domain_);
}

bool DriveHostProcess::running() const { return process::alive(pid_); }

bool DriveHostProcess::isMounted() const { return fp::fuse::testing::isMounted(driveFolder_); }

int DriveHostProcess::stop() {
    if (pid_ > 0) {
        exitStatus_ = process::terminate(pid_, options_.stopTimeout);
        // Clearing the pid makes later calls skip this block and return the stored status; without
        // any process started the answer is -1.
        pid_ = -1;
        // The table is read after the process has ended and before the detach below, so a mount
        // the host failed to remove is still reported once it is gone.
        for (const auto& point : driveHostMountsBelow(home_)) {
            mountsLeftAtStop_.push_back(point);
        }
        if (isMounted()) {
            fp::fuse::detachMount(driveFolder_);
        }
    }
    return exitStatus_.value_or(-1);
}

std::vector<std::string> DriveHostProcess::leftovers() const {
    std::vector<std::string> left;
    for (const auto& point : mountsLeftAtStop_) {
        left.push_back("mount at " + point + " (still there when the host ended)");
    }
    if (!home_.empty()) {
        for (const auto& point : driveHostMountsBelow(home_)) {
            left.push_back("mount at " + point);
        }
    }
    if (running()) {
        left.push_back("process " + std::to_string(pid_) + " (the drive host)");
    }
    if (!executable_.empty()) {
        // After stop() pid_ is -1, so every process found here is listed; before it, the host
        // itself was already named above.
        for (const pid_t other : process::processesRunning(executable_)) {
            if (other != pid_) left.push_back("process " + std::to_string(other) + " runs " + executable_.string());
        }
    }
    if (!home_.empty()) {
        std::error_code ignored;
        const auto socket = controlSocket();
        // The link itself is examined, not its target, so a dangling link at the socket's path
        // also counts as left.
        if (std::filesystem::symlink_status(socket, ignored).type() != std::filesystem::file_type::not_found) {
            left.push_back("socket file " + socket.string());
        }
        const auto kept = privateFolder();
        std::error_code walking;
        // A missing folder sets `walking` and the body never runs. Plain directories are walked
        // but not listed, while links to directories are. Only the journal at the top is exempt:
        // "sub/replica.journal" would be reported.
        for (std::filesystem::recursive_directory_iterator entry(kept, walking), end; !walking && entry != end;
             entry.increment(walking)) {
            // The replica's journal outlives the host by design.
            if ((!entry->is_directory(ignored) || entry->is_symlink(ignored)) &&
                entry->path() != kept / "replica.journal") {
                left.push_back("file " + entry->path().string());
            }
        }
    }
    return left;
}

std::string DriveHostProcess::log() const {
    return folder_.empty() ? std::string() : process::fileText(folder_ / driveHostLogName);
}

void DriveHostProcess::cleanUp() noexcept {
    try {
        stop();
    } catch (...) {
    }
    // The client goes only after the host has been stopped, and also when stop() threw.
    manager_.reset();
    try {
        // This catches a mount that stop() did not get to because it threw or had no process to
        // end. The path is empty when start() failed before working it out.
        if (!driveFolder_.empty() && isMounted()) {
            fp::fuse::detachMount(driveFolder_);
        }
    } catch (...) {
    }
    // The folder goes last because it holds the running executable and the log; a start failure
    // has already copied the log into its message.
    process::removeFolder(folder_);
}

}  // namespace orvel::file_provider::testing
