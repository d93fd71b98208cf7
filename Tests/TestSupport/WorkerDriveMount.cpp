/*
 * Builds a complete drive in a temporary folder, from the content worker through the extension and
 * the file system to the kernel mount, and takes it down again. The constructor prepares
 * everything but the mount; mount() starts the file system and then attaches it. A file call
 * travels from the kernel through the file system to the extension, which fetches content over the
 * worker's socket. The replica, made up of the host folder and the journal, outlives a single file
 * system, so remount() can build a new one over it while worker and extension keep running.
 */
#include "TestSupport/WorkerDriveMount.hpp"

#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/TemporaryRoots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::file_provider::testing {

namespace fuse = platform::file_provider::fuse;
using sync_model::testing::ContentTestWorker;

std::string WorkerDriveMount::unavailableReason() {
    return fuse::testing::mountUnavailableReason();
}

WorkerDriveMount::WorkerDriveMount() : WorkerDriveMount(Options{}) {}

WorkerDriveMount::WorkerDriveMount(Options options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-drive-mount-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real
    // folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    // Canonical, so that the mount table shows the mount point as named here.
    folder_ = std::filesystem::weakly_canonical(std::filesystem::path(pattern));
    // create_directory makes one level, so folder_ must exist by now. The host folder is not in
    // this list; its path goes to HostFileStore below.
    for (const auto& made : {controlContainer(), documentContainer(), mountPoint()}) {
        std::filesystem::create_directory(made);
    }

    DriveTestGeneration::writeControlState(controlContainer());

    worker_ = std::make_unique<ContentTestWorker>(folder_ / "content.sock");
    worker_->start();

    sink_ = std::make_shared<platform::log::CapturingSink>();
    executor_ = std::make_shared<sync_model::ThreadPoolExecutor>(options.extensionThreads);
    standardError_ = std::make_shared<std::string>();
    // Loggers of each category share one sink, which is why logMessages() returns the extension's
    // and the drive's messages together.
    const auto logger = [this](const char* category) {
        return platform::log::Logger(sink_, "com.vorne.orvel.fp", category);
    };
    auto files = std::make_shared<fuse::HostFileStore>(hostFolder());
    auto random = std::make_shared<platform::crypto::SystemRandomSource>();

    auto domain = DriveTestGeneration::domain("drive-mount-test", "Drive");
    OrvelFileProviderExtension::StartupSources sources;
    sources.hostKeepsUserInfo = true;
    // The fixture's own worker is running even when another socket is given; the extension then
    // talks to the other one.
    sources.daemonSocketURL = options.contentSocket.value_or(worker_->socketPath());
    // The callback holds its own reference to the string, so text written late in the extension's
    // life still has somewhere to go.
    sources.standardError = [captured = standardError_](std::string_view text) { captured->append(text); };
    OrvelFileProviderExtension::Environment environment{executor_,
                                                        random,
                                                        logger("lifecycle"),
                                                        logger("mutation"),
                                                        logger("enumerator"),
                                                        controlContainer(),
                                                        documentContainer(),
                                                        files->folder(),
                                                        {random, sync_model::DurableFileManager()}};
    extension_ = std::make_shared<OrvelFileProviderExtension>(std::move(domain), sources, std::move(environment));

    // Kept in a member because remount() builds its file system from the same options, and so
    // finds the same journal and keeps the same limits.
    filesystemOptions_.logger = logger("drive");
    filesystemOptions_.callTimeout = options.callTimeout;
    filesystemOptions_.owner = ::getuid();
    filesystemOptions_.group = ::getgid();
    filesystemOptions_.journal = folder_ / "replica.journal";
    // What the host executable refuses at once.
    filesystemOptions_.maximumFileBytes = OrvelFileProviderExtension::maximumContentsBytes;
    filesystemOptions_.refusesName = [](std::string_view name) {
        return sync_model::ContentClassifier::isExcludedFromFileProvider(name);
    };
    files_ = std::move(files);
    filesystem_ = std::make_shared<fuse::DriveFilesystem>(extension_, std::make_shared<platform::system::SystemClock>(),
                                                          files_, filesystemOptions_);
}

// Tears down from the kernel inwards. The mount goes first, as it shares ownership of the file
// system, which in turn was given the extension. The worker stops after the executor has been
// released, so tasks still finishing there can reach its socket, and the folder goes last because
// the socket, journal and files live in it.
WorkerDriveMount::~WorkerDriveMount() {
    unmount();
    mount_.reset();
    filesystem_.reset();
    extension_.reset();
    executor_.reset();  // runs what is left, then joins
    worker_->stop();
    test_support::removeTemporaryFolder(folder_);
}

int WorkerDriveMount::mount() {
    // A failed start does not prevent the mount: the errno is kept and returned once the mount is
    // made. If making the mount throws, the errno is lost and mount_ keeps its former value.
    const int started = filesystem_->start();
    fuse::FuseMount::Options mountOptions;
    mountOptions.sourceName = "orvel-drive-mount-test";
    mountOptions.owner = ::getuid();
    mountOptions.group = ::getgid();
    mount_ = std::make_unique<fuse::FuseMount>(filesystem_, mountPoint(), std::move(mountOptions));
    return started;
}

void WorkerDriveMount::unmount() {
    // Null before the first mount(), where this does nothing. The object is kept after unmounting,
    // so fuseMount() still refers to it until remount() or the destructor.
    if (mount_) {
        mount_->unmount();
    }
}

int WorkerDriveMount::remount() {
    return remount([] {});
}

int WorkerDriveMount::remount(const std::function<void()>& whileDown) {
    unmount();
    // The mount's reference has to go before filesystem_ is reset, or the old file system would
    // live on while whileDown changes the replica beneath it.
    mount_.reset();
    filesystem_.reset();
    // filesystem_ and mount_ are null here, so the callback must not use filesystem() or
    // fuseMount(); worker() and extension() remain usable.
    whileDown();
    filesystem_ = std::make_shared<fuse::DriveFilesystem>(extension_, std::make_shared<platform::system::SystemClock>(),
                                                          files_, filesystemOptions_);
    return mount();
}

// Asks the mount table instead of mount_, so it also notices a mount that went away by other
// means.
bool WorkerDriveMount::isMounted() const { return fuse::testing::isMounted(mountPoint()); }

void WorkerDriveMount::copyReplica(const std::filesystem::path& to) const {
    // Whatever `to` held is deleted, so it must not name anything still needed. The copy is flat
    // and expects plain files in the host folder; a missing journal makes the last copy throw.
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to / "host");
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder())) {
        std::filesystem::copy_file(entry.path(), to / "host" / entry.path().filename());
    }
    std::filesystem::copy_file(folder_ / "replica.journal", to / "replica.journal");
}

void WorkerDriveMount::putReplicaBack(const std::filesystem::path& from) const {
    // Emptying the folder first removes files made since the copy, and lets copy_file work without
    // overwriting. With a and b on disk and a alone in the copy, a alone remains. The journal is
    // not removed beforehand, hence overwrite_existing below.
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder())) std::filesystem::remove(entry.path());
    for (const auto& entry : std::filesystem::directory_iterator(from / "host")) {
        std::filesystem::copy_file(entry.path(), hostFolder() / entry.path().filename());
    }
    std::filesystem::copy_file(from / "replica.journal", folder_ / "replica.journal",
                               std::filesystem::copy_options::overwrite_existing);
}

bool WorkerDriveMount::refreshRequested() const {
    struct stat st {};
    // lstat does not follow links, so a marker that is a dangling link still counts. Any failure,
    // not just a missing marker, reads as no request.
    return ::lstat((controlContainer() / std::string(sync_model::ProjectionRefreshRequest::markerName)).c_str(),
                   &st) == 0;
}

void WorkerDriveMount::clearRefreshRequest() const {
    std::error_code ignored;
    // A marker that is not there is no error for remove; other failures are dropped too, so check
    // refreshRequested() if the removal matters.
    std::filesystem::remove(controlContainer() / std::string(sync_model::ProjectionRefreshRequest::markerName),
                            ignored);
}

std::vector<std::string> WorkerDriveMount::logMessages() const { return sink_->messages(); }

std::string WorkerDriveMount::standardError() const { return *standardError_; }

}  // namespace orvel::file_provider::testing
