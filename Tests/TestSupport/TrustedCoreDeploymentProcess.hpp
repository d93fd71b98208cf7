#pragma once

// The trusted core's test deployment as a running child process, for suites
// that run the whole system: a fresh system root provisioned by the test
// provisioning tool (TrustedCoreTestProvisioning.hpp: receipt, identity
// manifests, the installed daemon and peers, the stores enrolled with the
// small test volume of TrustedCoreTestVolume.hpp), the installed
// `orvel-trusted-core-test-deployment` started on it with the test gate, and
// its clients run as the installed test peers (the daemon accepts only a
// process whose executable has a root-owned identity manifest beside it,
// which the test process has not):
//
//   - as root, everything runs directly;
//   - otherwise as root of a user namespace ("unshare -r"): the provisioning
//     tool and the daemon each start in one, and every client joins the
//     daemon's ("nsenter -U -t <daemon> --preserve-credentials"), so the
//     daemon reads its clients' code identity as it does on a machine.
//
// Every wait is bounded by the options' wait limit. The destructor kills a
// daemon still running (SIGKILL) and reaps it, and removes a system root the
// fixture made itself.
//
// Link `OrvelTrustedCoreDeploymentProcess`, and make the suite depend on the
// executables it runs: orvel-trusted-core-test-deployment,
// orvel-trusted-core-test-peer and orvel-trusted-core-test-provision
// (`unavailableReason` names any that is not built).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneErrorCode.hpp"

namespace orvel::test_support {

// The executables the fixture runs.
struct TrustedCoreDeploymentPrograms {
    std::filesystem::path daemon;     // orvel-trusted-core-test-deployment
    std::filesystem::path peer;       // orvel-trusted-core-test-peer
    std::filesystem::path provision;  // orvel-trusted-core-test-provision

    // The ones of this build tree.
    static TrustedCoreDeploymentPrograms built();
};

struct TrustedCoreDeploymentOptions {
    // The folder the system root is made in (as "<folder>/root"; the folder
    // must exist and stay short enough for the socket paths below it).
    // Empty: a temporary folder of the fixture's own, removed with it.
    std::filesystem::path folder;
    TrustedCoreDeploymentPrograms programs = TrustedCoreDeploymentPrograms::built();
    // The bound of every wait: the start until the listeners serve, each
    // client run, the stop.
    std::chrono::seconds waitLimit{120};
};

// What a mount-adapter client read through the data plane: the file's bytes,
// or the daemon's typed refusal, or another failure (connection, session,
// mount, lease) in words.
struct TrustedCoreDeploymentRead {
    std::optional<std::string> bytes;
    std::optional<trusted_ipc::TrustedXPCDataPlaneErrorCode> refusal;
    // The refusal's message, or the other failure's text; empty when read.
    std::string failure;
};

// How the daemon ended.
struct TrustedCoreDeploymentEnding {
    std::optional<int> exitStatus;
    std::optional<int> signal;
    // The stop waited past its limit and killed the daemon with SIGKILL.
    bool timedOut = false;
};

class TrustedCoreDeploymentProcess {
public:
    // A file of the provisioned volume and its bytes (TrustedCoreTestVolume.hpp).
    static constexpr std::string_view sampleFilePath = "/docs/alpha.txt";
    static constexpr std::string_view sampleFileBytes = "alpha contents";

    explicit TrustedCoreDeploymentProcess(TrustedCoreDeploymentOptions options = {});
    ~TrustedCoreDeploymentProcess();
    TrustedCoreDeploymentProcess(const TrustedCoreDeploymentProcess&) = delete;
    TrustedCoreDeploymentProcess& operator=(const TrustedCoreDeploymentProcess&) = delete;

    // Empty when the deployment can run here; otherwise why it cannot (not
    // root and no user namespace can be entered, an executable not built,
    // a tool missing).
    static std::string unavailableReason(const TrustedCoreDeploymentPrograms& programs =
                                             TrustedCoreDeploymentPrograms::built());

    // Provisions the system root, starts the daemon and waits until it logs
    // that its listeners serve and the three socket files exist. Throws
    // std::runtime_error (with the daemon's output) when it cannot provision,
    // the daemon ends, or the limit passes first. Once only.
    void start();

    // Started and not stopped yet (a daemon that ended by itself counts as
    // running until `stop` reaps it).
    bool running() const;
    // The daemon's process (-1 before the start).
    pid_t pid() const;
    // The daemon's standard error so far.
    std::string daemonOutput() const;

    const std::filesystem::path& systemRoot() const;
    // The daemon's three socket files (mount, control, sync agent), whether
    // they exist or not.
    std::vector<std::filesystem::path> socketPaths() const;

    // The health answer of a host-control client (negotiate, then health)
    // over the daemon's control socket, such as
    // "trusted-unified-authority-recovered-gate-c-ready". Throws
    // std::runtime_error with the client's output when it gets none.
    std::string healthOverHostControl();

    // A mount-adapter client (`TrustedMountAdapterClient` over the mount
    // socket, as the installed mount-adapter peer) negotiates, mounts the
    // enrolled volume, takes a lease on its genesis view, looks `path` up one
    // name at a time from the root ("/docs/alpha.txt"), opens the file for
    // reading, reads it to its end through the data plane, closes it and
    // releases the lease.
    TrustedCoreDeploymentRead mountAndRead(const std::string& path);

    // SIGTERM, then a bounded wait for the daemon's end (SIGKILL past the
    // limit); then, as the service manager does for the unit's
    // RuntimeDirectory= when it stops, the socket folder is removed.
    // Answers the same ending again when called twice.
    TrustedCoreDeploymentEnding stop();

    // What is left behind: socket files below the system root, processes
    // whose executable lies below the system root (the installed daemon and
    // peers), and temporary files (".tmp-*") of the stores. One line each,
    // "socket <path>", "process <pid> <executable>", "temporary <path>";
    // empty after a clean stop.
    std::vector<std::string> leftovers() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvel::test_support
