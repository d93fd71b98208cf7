/*
 * Runs a real DriveHost in the test process with its worker extensions and mounts replaced by
 * fakes that the test can inspect. The callbacks built by hostOptions() record each extension by
 * domain identifier and each drive by mount folder name, and the mount handles write to one shared
 * HostMountLog. A test calls startHost() first, and then serve() if it wants to reach the host
 * through the socket, because the request handler uses the host. The fixture's recorded state is
 * filled from inside the host's calls, which may run on the serving thread, so those callbacks
 * lock.
 */
#pragma once

// The fixture the drive host's tests share: a host over fake drives and
// recorded mounts, with the helpers its tests use.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/FileProvider/DriveControlServer.hpp"
#include "Platform/FileProvider/DriveControlSocket.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/FileProviderSystem.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "PlatformFileProviderFuseTests/ControlSocketTestFolders.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace orvel::platform::file_provider::fuse::testing {

// What the host did with its mounts, as lines: "mount <point>",
// "invalidate <count>", "unmount <point>", "unmount refused <point>"; and
// whether the mounts can be detached now.
struct HostMountLog {
    // Guards both fields below, since the host may unmount on the serving thread while the test
    // reads the log.
    std::mutex mutex;
    std::vector<std::string> events;
    bool detachable = true;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Empties the log as it returns it, so each call gives only the events since the one before.
    // Tests call it once after setup to drop the first "mount" line.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    void setDetachable(bool can) {
        std::lock_guard lock(mutex);
        detachable = can;
    }
    bool canDetach() {
        std::lock_guard lock(mutex);
        return detachable;
    }
};

// Stands in for a kernel mount and touches no files. It shares ownership of the log, so the line
// its destructor may write has somewhere to go.
class RecordingDriveMount final : public DriveMountHandle {
public:
    RecordingDriveMount(std::shared_ptr<HostMountLog> log, std::filesystem::path point)
        : log_(std::move(log)), point_(std::move(point)) {}
    // Dropping a handle that is still mounted logs an unmount too, or a refusal. After a
    // successful unmount() it adds nothing.
    ~RecordingDriveMount() override { unmount(); }
    void invalidate(const std::vector<KernelInvalidation>& invalidations) override {
        log_->add("invalidate " + std::to_string(invalidations.size()));
    }
    // Returns true without a log line when already unmounted. A refusal leaves mounted_ true, so a
    // later call can still succeed once the log allows detaching.
    bool unmount() override {
        if (!mounted_) return true;
        if (!log_->canDetach()) {
            log_->add("unmount refused " + point_.string());
            return false;
        }
        mounted_ = false;
        log_->add("unmount " + point_.string());
        return true;
    }

private:
    std::shared_ptr<HostMountLog> log_;
    std::filesystem::path point_;
    bool mounted_ = true;
};

// Creates `name` in the drive's top folder and writes `text` to it, leaving
// it unsent.
inline void writeUnsentFile(DriveFilesystem& drive, const std::string& name, const std::string& text) {
    // The handle from create is never released, which leaves the file open and its content unsent.
    // A failed ASSERT here returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto created = drive.create(DriveFilesystem::rootInode, name, O_WRONLY);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(drive.write(created.value.handle, 0, text).ok());
}

// A host over fake drives and recorded mounts, serving its control socket
// on a thread; a client reaches it through SocketFileProviderSystem.
class DriveHostTest : public ControlSocketFolderTest {
protected:
    DriveHostTest() : ControlSocketFolderTest("drive-host") {}

    // The serving thread goes first because its handler dereferences host. The host is destroyed
    // next, before the base class tears down.
    void TearDown() override {
        stopServing();
        host.reset();
        ControlSocketFolderTest::TearDown();
    }

    // The listener and the clients both take this context, so they work out the same socket.
    DriveControlSocketContext socketContext() const {
        return {system::Environment{{"XDG_RUNTIME_DIR", runtime.string()}}, home, ::geteuid()};
    }

    // The callbacks capture this fixture, so a host built from these options must not outlive it.
    DriveHost::Options hostOptions() {
        DriveHost::Options options;
        options.home = home;
        options.workerDriveFolder = home / DriveHost::workerDriveFolderPath;
        options.clock = std::make_shared<orvel::platform::system::ManualClock>();
        options.makeExtension = [this](const FileProviderDomain& domain, const std::filesystem::path& fetchFolder) {
            std::lock_guard lock(mutex);
            auto drive = std::make_shared<FakeDriveExtension>(fetchFolder);
            notes[domain.identifier] =
                drive->addFile(std::string(FileProviderItemIdentifier::rootContainer), "notes.txt", "first");
            extensions[domain.identifier] = drive;
            // Adding a domain again replaces its entry in the maps, but this count keeps growing,
            // so a test can tell a new extension from a reused one.
            ++extensionsMade;
            return drive;
        };
        options.mount = [this](std::shared_ptr<DriveFilesystem> drive, const std::filesystem::path& point)
            -> std::unique_ptr<DriveMountHandle> {
            // Thrown before anything is recorded: after a failed mount neither drives nor the log
            // has changed.
            if (!mountFailure.empty()) throw FuseMountError(FuseMountError::Code::mountFailed, mountFailure);
            std::lock_guard lock(mutex);
            // For a point ending in CloudStorage/Quillbank the key is "Quillbank". Mounting there
            // again overwrites the entry, which lets a test compare the new drive with the old.
            drives[point.filename().string()] = drive;
            mounts->add("mount " + point.string());
            return std::make_unique<RecordingDriveMount>(mounts, point);
        };
        options.mountUnavailableReason = [this] { return unmountable; };
        options.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            // Copies the text, because the view need not stay valid after the call.
            logged.emplace_back(line);
        };
        return options;
    }

    void startHost() {
        // The new host is built before the assignment destroys an old one. A test that restarts
        // the host therefore resets it first, so that two never overlap on the same home.
        host = std::make_unique<DriveHost>(hostOptions());
        host->start();
    }
    // Needs startHost() first. The server works on the listener's descriptor, so the listener has
    // to live longer than the server.
    void serve() {
        listener = std::make_unique<DriveControlListener>(socketContext());
        server = std::make_unique<DriveControlServer>(
            listener->descriptor(), [this](const DriveControlRequest& request) { return host->handle(request); },
            DriveControlServer::Options{.uid = ::geteuid(), .log = {}});
        serving = std::thread([this] { server->run(); });
    }
    // The thread is joined before the server it runs is destroyed, and the listener goes last.
    // Each step tolerates a test that never called serve().
    void stopServing() {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
        server.reset();
        listener.reset();
    }

    std::filesystem::path mountPoint(const std::string& name) const { return home / "Library/CloudStorage" / name; }
    // Reads through a fresh registry object, so tests compare what was saved under home and not
    // what the host remembers.
    std::vector<FileProviderDomain> registered() const { return DomainRegistry(home).load(); }

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakeDriveExtension>> extensions;
    // The identifier of each drive's "notes.txt".
    std::map<std::string, std::string> notes;
    std::map<std::string, std::shared_ptr<DriveFilesystem>> drives;
    int extensionsMade = 0;
    std::string mountFailure;
    // Why no mount is possible at all (empty: mounts are possible).
    std::string unmountable;
    std::vector<std::string> logged;
    std::shared_ptr<HostMountLog> mounts = std::make_shared<HostMountLog>();
    std::unique_ptr<DriveHost> host;
    std::unique_ptr<DriveControlListener> listener;
    std::unique_ptr<DriveControlServer> server;
    std::thread serving;
};

// The files of the host's private "files" folder holding `text`.
inline std::size_t filesHolding(const std::filesystem::path& folder, const std::string& text) {
    // Looks at the folder's direct entries only. A folder that cannot be opened gives an end
    // iterator through the error code, so the count is 0 and nothing is thrown.
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (slurp(entry.path()) == text) ++count;
    }
    return count;
}

// Makes a manager call through `call` and waits for its completion.
inline std::optional<FileProviderError> managerAnswer(
    const std::function<void(FileProviderManager::Completion)>& call) {
    // Blocks until the completion runs, so one that never comes hangs the test. The completion
    // holds a reference to this local promise and may run just once, as setting a promise twice
    // throws. An empty result means success.
    std::promise<std::optional<FileProviderError>> answer;
    auto answered = answer.get_future();
    call([&answer](std::optional<FileProviderError> error) { answer.set_value(std::move(error)); });
    return answered.get();
}

// The display name doubles as the mount folder and as the key in drives. Tests change the epoch
// value to get the same domain with other details.
inline const FileProviderDomain workDomain{"com.vorne.orvel.drive", "Quillbank",
                                           FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "7"}}};

}  // namespace orvel::platform::file_provider::fuse::testing
