#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SystemEndToEndTests/TrayApplication.hpp"
#include "TestSupport/DriveHostProcess.hpp"
#include "TestSupport/SocketBridgeProcess.hpp"
#include "TestSupport/TestWorkerProcess.hpp"
#include "TestSupport/TrustedCoreDeploymentProcess.hpp"

namespace orvel::system_end_to_end {

// A project the worker manages, as the system is started with it.
struct EndToEndProject {
    std::string name;
    // The worker's state tag, and its count and machine for "behind".
    std::string tag;
    std::int64_t count = 1;
    std::string fromMachine;
    // Filled at start.
    std::string localPath;
    std::string repoID;
};

// A file of the worker's drive tree, as the system is started with it.
struct EndToEndDriveFile {
    // From the drive's root, "/" separated.
    std::string parent;
    std::string name;
    std::string bytes;
};

// The whole system of one suite, as a user's machine runs it, in a folder of
// its own below the run's temporary folder:
//   home/     the user's home: the app-group containers (the bridge listens at
//             the control container's "s"), the projects' folders, the drive
//             at Library/CloudStorage/Quillbank
//   run/      the user's runtime folder (0700)
//   worker/   the test worker's socket, saved state, requests log and control
//   trusted/  the trusted core's system root
//   events    the tray shell's milestones
// Its parts, started in this order and stopped the other way round: the
// test worker (orvel-test-worker, seeded with the projects and the drive
// files), the real socket bridge under socket activation in front of it, the
// real drive host with the drive registered and mounted through FUSE (all of
// whose worker traffic goes through the bridge), the trusted core's test
// deployment, and the tray application in this process on the bridge.
//
// Made, started and stopped on the cases' thread (the processes end with
// the thread that started them).
class EndToEndSystem {
public:
    // Why the system cannot run here at all (the desktop, the bridge or the
    // worker is missing); empty when it can.
    static std::string unavailableReason();

    EndToEndSystem(std::vector<EndToEndProject> projects, std::vector<EndToEndDriveFile> files);
    // Shuts down what still runs and removes the folder.
    ~EndToEndSystem();
    EndToEndSystem(const EndToEndSystem&) = delete;
    EndToEndSystem& operator=(const EndToEndSystem&) = delete;

    // Starts every part. A part that cannot run on this machine (the drive
    // without FUSE, the trusted core without root or user namespaces) is
    // left out, and its reason kept. Throws std::runtime_error saying which
    // part failed to start.
    void start();

    // Quits the tray application, stops every part, and answers what was
    // left behind, one line each: a part's own leftovers, a mount below the
    // run's temporary folder, a socket, FIFO or temporary file below the
    // system's folder, and a process this one started that is still there
    // (the desktop's excepted); then each part's exit, when it was not 0.
    std::vector<std::string> shutDown();
    // Whether shutDown() ran.
    bool isShutDown() const { return shutDown_; }
    // After shutDown(): the parts go and the system's folder is removed.
    void remove();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path home() const { return folder_ / "home"; }
    std::filesystem::path runtimeFolder() const { return folder_ / "run"; }
    std::filesystem::path eventsFile() const { return folder_ / "events"; }

    const std::vector<EndToEndProject>& projects() const { return projects_; }
    const EndToEndProject& project(const std::string& name) const;

    sync_model::testing::TestWorkerProcess& worker() { return *worker_; }
    test_support::SocketBridgeProcess& bridge() { return *bridge_; }
    // Null when left out (driveUnavailable says why).
    file_provider::testing::DriveHostProcess* drive() { return drive_.get(); }
    const std::string& driveUnavailable() const { return driveUnavailable_; }
    // Null when left out (trustedUnavailable says why).
    test_support::TrustedCoreDeploymentProcess* trusted() { return trusted_.get(); }
    const std::string& trustedUnavailable() const { return trustedUnavailable_; }
    TrayApplication& tray() { return *tray_; }
    bool trayRunning() const { return tray_ && tray_->running(); }

    // What the parts wrote, for a failure's message.
    std::string logs() const;

    // The processes below this one now (children, theirs, ...; orphans
    // of the system come here too, as main makes this process their
    // subreaper), zombies left out, as "<pid> <command line>".
    static std::vector<std::pair<pid_t, std::string>> descendants();

private:
    std::filesystem::path folder_;
    std::vector<EndToEndProject> projects_;
    std::vector<EndToEndDriveFile> files_;
    // The processes below this one before the system started.
    std::set<pid_t> before_;
    std::unique_ptr<sync_model::testing::TestWorkerProcess> worker_;
    std::unique_ptr<test_support::SocketBridgeProcess> bridge_;
    std::unique_ptr<file_provider::testing::DriveHostProcess> drive_;
    std::string driveUnavailable_;
    std::unique_ptr<test_support::TrustedCoreDeploymentProcess> trusted_;
    std::string trustedUnavailable_;
    std::unique_ptr<TrayApplication> tray_;
    bool shutDown_ = false;
};

}  // namespace orvel::system_end_to_end
