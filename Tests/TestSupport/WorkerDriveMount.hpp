#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/FuseMount.hpp"
#include "Platform/FileProvider/Fuse/HostFileStore.hpp"
#include "Platform/Log/Logger.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/DriveTestGeneration.hpp"

namespace orvel::file_provider::testing {

// A drive mounted through the kernel over the content test worker, built as
// the host builds it: the worker behind a ContentSocketClient the extension
// makes itself from the worker's socket path, the real
// OrvelFileProviderExtension with the domain's user information carrying the
// generation epoch the control container holds active, a DriveFilesystem over
// it whose private file folder is also the extension's folder for fetched
// files, and a FuseMount on a folder of its own.
//
// Everything lives in a fresh folder under the temporary directory:
//   control/  the control app-group container (leases, refresh requests)
//   group/    the main app-group container (callback alias store)
//   host/     the host's private file folder (0700)
//   mount/    the mount point
//   content.sock  the worker's socket
//   replica.journal  the drive's journal
// The file system refuses what the host executable refuses at once (the
// excluded names, files over the extension's content limit).
// which goes away with the fixture. Mounting needs /dev/fuse, fusermount3,
// and root or a set-user-ID fusermount3 (unavailableReason()); the rest
// works anywhere.
class WorkerDriveMount {
public:
    struct Options {
        // How long the host awaits one extension call.
        std::chrono::milliseconds callTimeout{30'000};
        // Threads running the extension's tasks.
        std::size_t extensionThreads = 2;
        // The worker socket the extension talks to when not the fixture's
        // own worker's (a worker in another process, say).
        std::optional<std::filesystem::path> contentSocket;
    };

    // The generation epoch the domain carries and the control state holds.
    static constexpr const char* generationEpoch = DriveTestGeneration::epoch;

    // Why this process cannot mount; empty when it can.
    static std::string unavailableReason();

    // Makes the folders, starts the worker and builds the extension and the
    // file system; mounts nothing yet, so the test can fill the worker's tree
    // first. Throws std::runtime_error when a folder cannot be made.
    explicit WorkerDriveMount(Options options);
    WorkerDriveMount();
    // Unmounts, stops the worker and removes the folder.
    ~WorkerDriveMount();
    WorkerDriveMount(const WorkerDriveMount&) = delete;
    WorkerDriveMount& operator=(const WorkerDriveMount&) = delete;

    // Starts the file system (root item, working set) and mounts it. Returns
    // the start's errno (0 on success; the mount is made either way). Throws
    // FuseMountError when the kernel refuses the mount.
    int mount();
    // Unmounts; later calls do nothing.
    void unmount();
    // Unmounts, and mounts a new file system over the same replica (its
    // journal and files), as a host started again does; the start's errno.
    int remount();
    // The same, running `whileDown` once the old file system is gone and
    // before the new one reads the replica.
    int remount(const std::function<void()>& whileDown);
    // Whether the mount point is in this process's mount table.
    bool isMounted() const;
    // The host's files and its journal as they are on disk now (what a host
    // killed at this moment leaves), copied to the folder `to`; and put back
    // from such a copy, for a remount to start on (call it in remount's
    // `whileDown`).
    void copyReplica(const std::filesystem::path& to) const;
    void putReplicaBack(const std::filesystem::path& from) const;

    sync_model::testing::ContentTestWorker& worker() { return *worker_; }
    platform::file_provider::fuse::DriveFilesystem& filesystem() { return *filesystem_; }
    platform::file_provider::fuse::FuseMount& fuseMount() { return *mount_; }
    OrvelFileProviderExtension& extension() { return *extension_; }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path mountPoint() const { return folder_ / "mount"; }
    std::filesystem::path controlContainer() const { return folder_ / "control"; }
    std::filesystem::path documentContainer() const { return folder_ / "group"; }
    std::filesystem::path hostFolder() const { return folder_ / "host"; }

    // Whether an authoritative refresh was requested (the marker in the
    // control container).
    bool refreshRequested() const;
    // Removes the refresh request, so a later one can be seen.
    void clearRefreshRequest() const;
    // The extension's and the drive's log messages, and what the extension
    // wrote to standard error.
    std::vector<std::string> logMessages() const;
    std::string standardError() const;

private:
    std::filesystem::path folder_;
    std::unique_ptr<sync_model::testing::ContentTestWorker> worker_;
    std::shared_ptr<platform::log::CapturingSink> sink_;
    std::shared_ptr<sync_model::ThreadPoolExecutor> executor_;
    std::shared_ptr<std::string> standardError_;
    std::shared_ptr<OrvelFileProviderExtension> extension_;
    std::shared_ptr<platform::file_provider::fuse::HostFileStore> files_;
    platform::file_provider::fuse::DriveFilesystem::Options filesystemOptions_;
    std::shared_ptr<platform::file_provider::fuse::DriveFilesystem> filesystem_;
    std::unique_ptr<platform::file_provider::fuse::FuseMount> mount_;
};

}  // namespace orvel::file_provider::testing
