// The test-deployment daemon as a real child process over a provisioned
// temporary system root, spoken to through the client library over its real
// sockets: with the released daemon's gate it composes and recovers, then
// refuses; every fault of its installed state refuses alike; with the test
// gate it serves the three roles; and a start-up killed part-way (a store
// failpoint, or a crash between making a directory and setting its mode under
// a restrictive umask) is recovered by the next start.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreDaemonTests/DaemonEndToEndTestSupport.hpp"
#include "OrvelTrustedCoreDaemonTests/DaemonProcessTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedAuthorityStoreTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"
#include "TestSupport/InstalledReceiptTestSupport.hpp"
#include "TestSupport/TrustedCoreTestProvisioning.hpp"
#include "TrustedCoreTestDeployment/TrustedCoreTestDeployment.hpp"
#include "fuzz/TrustedBoundedXPCPeerHandlerFuzzMessages.hpp"

namespace orvel::orvel_trusted_core {
namespace trusted_core_daemon_end_to_end_tests {

namespace fs = std::filesystem;
using daemon_end_to_end_test_support::BackgroundProcess;
using daemon_end_to_end_test_support::entryCount;
using daemon_end_to_end_test_support::waitForMoreEntries;
using daemon_process_test_support::DaemonLaunch;
using daemon_process_test_support::DaemonRun;
using daemon_process_test_support::runDaemon;
using daemon_process_test_support::treeSnapshot;
using installed_receipt_test_support::ReceiptDraft;
using test_support::TrustedCoreTestProvision;
using test_support::TrustedCoreTestProvisioning;
using trusted_core_test_deployment::TrustedCoreTestDeployment;
using trusted_ipc::TrustedXPC;
using Deployment = test_support::TrustedCoreTestInstallation;

// The journal reads the "<2>" as priority crit.
const std::string kFaultLine =
    "<2>fault com.vorne.orvel.trusted-core[lifecycle]: startup refused: protected state unavailable\n";
const std::string kActivated = "protected service listeners activated";
// The line as the journal reads it: default level (notice, priority 5).
const std::string kActivatedLine =
    "<5>notice com.vorne.orvel.trusted-core[lifecycle]: protected service listeners activated\n";
// What the native authority answers for health once it is recovered and
// composed with its projection and activation check.
const std::string kReadyHealth = "trusted-unified-authority-recovered-gate-c-ready";

const std::vector<std::string_view> kServices = {TrustedXPC::mountMachService, TrustedXPC::controlMachService,
                                                 TrustedXPC::syncAgentMachService};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

class TrustedCoreDaemonEndToEnd : public ::testing::Test {
protected:
    // Where the deployments' trees go: the temporary folder, unless the
    // longest socket path below it would not fit a socket address; then
    // "/tmp".
    static fs::path treeBase() {
        const fs::path preferred = fs::temp_directory_path();
        std::size_t longestService = 0;
        for (const auto service : kServices) longestService = std::max(longestService, service.size());
        const std::size_t longestPath = (preferred / "orvel-durable-XXXXXX" / "root").string().size() +
                                        std::string_view(platform::xpc::XpcServiceDirectory::serviceFolder).size() +
                                        1 + longestService;
        return longestPath < sizeof(sockaddr_un::sun_path) ? preferred : fs::path("/tmp");
    }

    // A fresh deployment in a temporary system root of its own.
    Deployment provision() {
        trees_.emplace_back(std::make_unique<test_support::TempTree>(treeBase()));
        TrustedCoreTestProvision provision;
        provision.systemRoot = trees_.back()->root() / "root";
        provision.daemonProgram = ORVEL_TRUSTED_CORE_TEST_DEPLOYMENT_BINARY;
        provision.peerProgram = ORVEL_TRUSTED_CORE_TEST_PEER_BINARY;
        return TrustedCoreTestProvisioning::provision(provision);
    }

    static platform::system::SystemRoots roots(const Deployment& deployment) {
        return platform::system::SystemRoots(deployment.systemRoot, deployment.systemRoot);
    }
    static fs::path socketPath(const Deployment& deployment, std::string_view service) {
        return platform::xpc::XpcServiceDirectory::socketPath(roots(deployment), service);
    }
    static std::vector<fs::path> existingSockets(const Deployment& deployment) {
        std::vector<fs::path> found;
        for (const auto service : kServices) {
            const fs::path path = socketPath(deployment, service);
            std::error_code error;
            if (fs::is_socket(fs::symlink_status(path, error))) found.push_back(path);
        }
        return found;
    }
    // What a service manager does before it starts the unit again: a fresh
    // runtime directory.
    static void clearRuntimeDirectory(const Deployment& deployment) {
        fs::remove_all(platform::xpc::XpcServiceDirectory::folder(roots(deployment)));
    }

    static fs::path trustedRoot(const Deployment& deployment) {
        return TrustedCoreTestProvisioning::at(deployment.systemRoot, "/Library/Application Support/Quillbank/Trusted");
    }
    static fs::path projectionRoot(const Deployment& deployment) {
        return trustedRoot(deployment) / "v2" / "projection" / deployment.checkoutID;
    }
    static fs::path journalFolder(const Deployment& deployment) { return trustedRoot(deployment) / "v2" / "journal"; }

    static std::map<std::string, std::string> daemonEnvironment(const Deployment& deployment,
                                                                const std::string& gate = "test") {
        return {{std::string(TrustedCoreTestDeployment::systemRootVariable), deployment.systemRoot.string()},
                {std::string(TrustedCoreTestDeployment::gateVariable), gate},
                {"ORVEL_TRUSTED_CHECKOUT_ID", deployment.checkoutID}};
    }

    static std::unique_ptr<BackgroundProcess> startDaemon(const Deployment& deployment,
                                                          std::map<std::string, std::string> extra = {},
                                                          std::optional<mode_t> umask = std::nullopt) {
        BackgroundProcess::Launch launch;
        launch.program = *deployment.daemon;
        launch.environment = daemonEnvironment(deployment);
        for (auto& [name, value] : extra) launch.environment[name] = value;
        launch.umask = umask;
        return std::make_unique<BackgroundProcess>(launch);
    }

    // A start that must come up serving: the activation line, then the three sockets.
    static std::unique_ptr<BackgroundProcess> serve(const Deployment& deployment) {
        auto daemon = startDaemon(deployment);
        EXPECT_TRUE(daemon->waitForText(kActivated)) << daemon->text();
        return daemon;
    }

    static DaemonRun runToEnd(const Deployment& deployment, const std::string& gate,
                              std::optional<mode_t> umask = std::nullopt) {
        DaemonLaunch launch{deployment.daemon->string()};
        launch.environment = daemonEnvironment(deployment, gate);
        launch.umask = umask;
        return runDaemon(launch);
    }

    static std::map<std::string, std::string> peerEnvironment(const Deployment& deployment) {
        return {{"ORVEL_TEST_SYSTEM_ROOT", deployment.systemRoot.string()},
                {"ORVEL_TEST_SERVICE_BUILD", deployment.serviceBuild}};
    }
    static std::vector<std::string> mountWords(const Deployment& deployment) {
        const auto& e = *deployment.enrollment;
        return {e.accountID, e.checkoutID, e.namespaceID, e.capabilityEvidenceHash};
    }
    // One peer command run to its end; its standard output.
    static std::string peer(const Deployment& deployment, const std::string& role, const std::string& command) {
        std::vector<std::string> arguments{command};
        if (command != "health") {
            for (const auto& word : mountWords(deployment)) arguments.push_back(word);
        }
        DaemonLaunch launch{deployment.peers.at(role).string(), arguments};
        launch.environment = peerEnvironment(deployment);
        const DaemonRun run = runDaemon(launch);
        return run.standardOutput;
    }
    // A mount adapter that mounted and stays connected until it is killed.
    static std::unique_ptr<BackgroundProcess> holdAMount(const Deployment& deployment, std::string& mountID) {
        BackgroundProcess::Launch launch;
        launch.program = deployment.peers.at("mount-adapter");
        launch.arguments = {"mount-and-hold"};
        for (const auto& word : mountWords(deployment)) launch.arguments.push_back(word);
        launch.environment = peerEnvironment(deployment);
        launch.readStandardOutput = true;
        auto held = std::make_unique<BackgroundProcess>(launch);
        EXPECT_TRUE(held->waitForText("\n")) << held->text();
        const std::string line = held->text();
        if (line.rfind("mount: ", 0) == 0) mountID = line.substr(7, line.find('\n') - 7);
        return held;
    }

    // The recovered mount of the deployment's store, read while no daemon runs.
    static std::optional<trusted_core_service::TrustedUnifiedMountState> storedMount(const Deployment& deployment,
                                                                                   const std::string& mountID) {
        const auto store = TrustedCoreTestProvisioning::openAuthorityStore(deployment);
        const auto& mounts = trusted_core_service::TrustedUnifiedAuthorityStoreTestAccess::state(*store).mounts;
        const auto found = mounts.find(mountID);
        if (found == mounts.end()) return std::nullopt;
        return found->second;
    }

    // A served deployment whose daemon was killed while a mount adapter's
    // mount was attached: the next start-up has a detach to journal.
    Deployment withAnAttachedMountLeftByAKilledDaemon(std::string& mountID) {
        Deployment deployment = provision();
        {
            auto daemon = serve(deployment);
            auto held = holdAMount(deployment, mountID);
            EXPECT_FALSE(mountID.empty()) << held->text();
            daemon->kill(SIGKILL);
            EXPECT_EQ(daemon->waitForExit().signal, std::optional<int>(SIGKILL));
        }
        clearRuntimeDirectory(deployment);
        const auto mount = storedMount(deployment, mountID);
        EXPECT_TRUE(mount && mount->activePeerSessionBindingHash.has_value());
        return deployment;
    }

    std::vector<std::unique_ptr<test_support::TempTree>> trees_;
};

// The released daemon's gate over the provisioned root: the store folders
// the daemon had to make are made with the hierarchy's owners and modes, the
// mount a killed daemon left attached is detached by the start-up's recovery,
// and then the start-up refuses: status 70, the one fault line, no socket.
TEST_F(TrustedCoreDaemonEndToEnd, TheUnavailableGateComposesAndRecoversThenRefusesWithNoSocket) {
    ORVEL_DAEMON_END_TO_END_AS_ROOT();
    std::string mountID;
    const Deployment deployment = withAnAttachedMountLeftByAKilledDaemon(mountID);
    ASSERT_FALSE(mountID.empty());
    const std::vector<std::string> remade = {"write-assemblies", "leases/released"};
    for (const auto& name : remade) {
        ASSERT_EQ(entryCount(projectionRoot(deployment) / name), 0u) << name;
        fs::remove(projectionRoot(deployment) / name);
    }

    const DaemonRun run = runToEnd(deployment, "unavailable");
    EXPECT_EQ(run.exitStatus, std::optional<int>(70));
    EXPECT_EQ(run.standardError, kFaultLine);
    EXPECT_TRUE(existingSockets(deployment).empty());

    for (const auto& name : remade) {
        struct stat info {};
        ASSERT_EQ(::lstat((projectionRoot(deployment) / name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
        EXPECT_EQ(info.st_uid, 0u) << name;
        EXPECT_EQ(info.st_gid, 0u) << name;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
    }
    // The chain from the system root to the trusted tree keeps the table's values.
    fs::path path = deployment.systemRoot;
    std::string logical;
    for (const auto& component : fs::path("/Library/Application Support/Quillbank/Trusted/v2").relative_path()) {
        path /= component;
        logical += "/" + component.string();
        const auto policy = trusted_core::TrustedProductionHierarchy::directoryPolicy(logical);
        ASSERT_TRUE(policy.has_value()) << logical;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, policy->owner) << logical;
        EXPECT_EQ(info.st_gid, policy->group) << logical;
        EXPECT_EQ(info.st_mode & 07777, policy->permissions) << logical;
    }
    const auto mount = storedMount(deployment, mountID);
    ASSERT_TRUE(mount.has_value());
    EXPECT_FALSE(mount->activePeerSessionBindingHash.has_value());
    EXPECT_TRUE(mount->detachedPeerSessionBindingHash.has_value());
}

// One row per fault of the installed state the daemon checks before it opens
// a store: each refuses with status 70 and the identical single fault line,
// opens no listener and leaves the stores as they were.
TEST_F(TrustedCoreDaemonEndToEnd, EveryReceiptManifestAndHierarchyFaultGivesTheSameFaultLine) {
    ORVEL_DAEMON_END_TO_END_AS_ROOT();
    using Break = std::function<void(const Deployment&)>;
    const auto receipt = [](const Deployment& d) { return TrustedCoreTestProvisioning::receiptPath(d.systemRoot); };
    const auto install = [](const Deployment& d) {
        return TrustedCoreTestProvisioning::at(d.systemRoot, TrustedCoreTestProvisioning::installRootPath);
    };
    const auto at = [](const Deployment& d, const std::string& logical) {
        return TrustedCoreTestProvisioning::at(d.systemRoot, logical);
    };
    const auto manifest = [](const Deployment& d) { return TrustedCoreTestProvisioning::manifestPath(*d.daemon); };
    const auto rewriteReceipt = [](const Deployment& d, const std::function<void(ReceiptDraft&)>& change) {
        ReceiptDraft draft = TrustedCoreTestProvisioning::receiptDraft(std::stoull(d.serviceBuild), *d.daemon);
        change(draft);
        TrustedCoreTestProvisioning::writeReceipt(d.systemRoot, draft.text());
    };
    const auto rewriteManifest = [manifest](const Deployment& d, const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json value = nlohmann::json::parse(std::ifstream(manifest(d)));
        change(value);
        std::ofstream(manifest(d), std::ios::trunc) << value.dump();
    };
    // Gives `path` to user 1. A user namespace entered with "unshare -r"
    // maps root alone, so there it has no other user: the row is left out.
    bool noOtherUser = false;
    const auto giveAway = [&noOtherUser](const fs::path& path) {
        if (::chown(path.c_str(), 1, 0) == 0) return;
        if (errno == EINVAL) {
            noOtherUser = true;
            return;
        }
        ADD_FAILURE() << "cannot give " << path << " to user 1: " << std::strerror(errno);
    };
    struct Row {
        const char* name;
        Break apply;
    };
    const std::vector<Row> rows = {
        // The receipt file.
        {"no receipt", [&](const Deployment& d) { fs::remove(receipt(d)); }},
        {"the receipt a symbolic link",
         [&](const Deployment& d) {
             fs::rename(receipt(d), install(d) / "elsewhere.json");
             fs::create_symlink("elsewhere.json", receipt(d));
         }},
        {"the receipt of mode 0644", [&](const Deployment& d) { fs::permissions(receipt(d), fs::perms(0644)); }},
        {"the receipt with two links", [&](const Deployment& d) { fs::create_hard_link(receipt(d), install(d) / "copy"); }},
        {"the receipt owned by another user", [&](const Deployment& d) { giveAway(receipt(d)); }},
        {"an empty receipt", [&](const Deployment& d) { TrustedCoreTestProvisioning::writeReceipt(d.systemRoot, ""); }},
        {"a receipt one byte over 2 MiB",
         [&](const Deployment& d) { TrustedCoreTestProvisioning::writeReceipt(d.systemRoot, std::string(2097153, ' ')); }},
        // The receipt's content.
        {"a receipt with a trailing line feed",
         [&](const Deployment& d) {
             std::ifstream in(receipt(d));
             const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             TrustedCoreTestProvisioning::writeReceipt(d.systemRoot, text + "\n");
         }},
        {"a receipt that says the runtime was activated",
         [&](const Deployment& d) { rewriteReceipt(d, [](ReceiptDraft& r) { r.receipt["runtimeActivated"] = true; }); }},
        {"a receipt of another build",
         [&](const Deployment& d) { rewriteReceipt(d, [](ReceiptDraft& r) { r.setBuild(4243); }); }},
        {"a receipt naming the daemon's hash in upper case",
         [&](const Deployment& d) {
             rewriteReceipt(d, [](ReceiptDraft& r) {
                 std::string hash = r.artifact()["helperCodeDirectoryHash"];
                 std::transform(hash.begin(), hash.end(), hash.begin(), ::toupper);
                 r.artifact()["helperCodeDirectoryHash"] = hash;
             });
         }},
        {"a receipt naming another executable",
         [&](const Deployment& d) {
             rewriteReceipt(d, [](ReceiptDraft& r) { r.artifact()["helperCodeDirectoryHash"] = std::string(40, 'a'); });
         }},
        // The daemon's identity manifest.
        {"no daemon manifest", [&](const Deployment& d) { fs::remove(manifest(d)); }},
        {"the manifest writable by its group", [&](const Deployment& d) { fs::permissions(manifest(d), fs::perms(0664)); }},
        {"the manifest owned by another user", [&](const Deployment& d) { giveAway(manifest(d)); }},
        {"the manifest a symbolic link",
         [&](const Deployment& d) {
             fs::rename(manifest(d), manifest(d).string() + ".real");
             fs::create_symlink(manifest(d).filename().string() + ".real", manifest(d));
         }},
        {"the manifest naming another executable's code",
         [&](const Deployment& d) {
             rewriteManifest(d, [](nlohmann::json& m) { m["codeHash"] = std::string(64, 'a'); });
         }},
        {"the manifest of another team",
         [&](const Deployment& d) { rewriteManifest(d, [](nlohmann::json& m) { m["teamIdentifier"] = "AAAAAAAAAA"; }); }},
        {"the manifest's identifier in upper case",
         [&](const Deployment& d) {
             rewriteManifest(d, [](nlohmann::json& m) {
                 std::string identifier = m["identifier"];
                 std::transform(identifier.begin(), identifier.end(), identifier.begin(), ::toupper);
                 m["identifier"] = identifier;
             });
         }},
        // The directory chain down to the install root.
        {"v1 of mode 0755", [&](const Deployment& d) { fs::permissions(install(d), fs::perms(0755)); }},
        {"Trusted owned by another user",
         [&](const Deployment& d) {
             giveAway(at(d, "/Library/Application Support/Quillbank/Trusted"));
         }},
        {"Application Support writable by its group",
         [&](const Deployment& d) {
             fs::permissions(at(d, "/Library/Application Support"), fs::perms(0775));
         }},
        {"the system root writable by others", [&](const Deployment& d) { fs::permissions(d.systemRoot, fs::perms(0757)); }},
        {"install a symbolic link",
         [&](const Deployment& d) {
             const fs::path folder = at(d, "/Library/Application Support/Quillbank/Trusted/install");
             fs::rename(folder, folder.string() + "-real");
             fs::create_symlink("install-real", folder);
         }},
    };
    std::vector<std::string> leftOut;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Deployment deployment = provision();
        noOtherUser = false;
        row.apply(deployment);
        if (noOtherUser) {
            leftOut.emplace_back(row.name);
            trees_.clear();
            continue;
        }
        const auto before = treeSnapshot(trustedRoot(deployment) / "v2");
        const DaemonRun run = runToEnd(deployment, "test");
        EXPECT_EQ(run.exitStatus, std::optional<int>(70));
        EXPECT_EQ(run.standardError, kFaultLine);
        EXPECT_TRUE(existingSockets(deployment).empty());
        EXPECT_EQ(treeSnapshot(trustedRoot(deployment) / "v2"), before);
        trees_.clear();
    }
    for (const auto& name : leftOut) {
        std::cout << "[ LEFT OUT ] " << name << ": no user but root is mapped in this user namespace\n";
    }
    EXPECT_LT(leftOut.size(), rows.size());
}

// The test gate: the daemon comes up serving its three sockets and the
// subsystem's clients reach it through them.
TEST_F(TrustedCoreDaemonEndToEnd, TheTestGateServesTheThreeRolesOverItsSockets) {
    ORVEL_DAEMON_END_TO_END_AS_ROOT();
    const Deployment deployment = provision();
    auto daemon = serve(deployment);
    EXPECT_EQ(occurrences(daemon->text(), kActivated), 1u) << daemon->text();
    EXPECT_EQ(daemon->text(), kActivatedLine);
    // Made under the daemon's umask 077, the socket files still take the
    // mode the listener sets: who may connect is the peer check's to decide.
    ASSERT_EQ(existingSockets(deployment).size(), 3u);
    for (const auto& socket : existingSockets(deployment)) {
        struct stat info {};
        ASSERT_EQ(::lstat(socket.c_str(), &info), 0) << socket;
        EXPECT_EQ(info.st_mode & 07777, 0666u) << socket;
        EXPECT_EQ(info.st_uid, 0u) << socket;
    }

    EXPECT_EQ(peer(deployment, "host-control", "health"), "health: " + kReadyHealth + "\n");
    // The role gate refuses the frame itself (status 1, "frame-refused", the
    // frame error's text "operation-denied", the zero context): the wire
    // client reports the refusal by its code.
    EXPECT_EQ(peer(deployment, "host-control", "host-mount"), "failure: frame-refused\n");
    const std::string mounted = peer(deployment, "mount-adapter", "mount");
    EXPECT_EQ(mounted.rfind("mount: ", 0), 0u) << mounted;

    // A process without a manifest (this test's own) is cut off unanswered.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string control = socketPath(deployment, TrustedXPC::controlMachService).string();
    ASSERT_LT(control.size(), sizeof address.sun_path);
    std::copy(control.begin(), control.end(), address.sun_path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const unsigned char message[] = {0, 0, 0, 4, 'p', 'i', 'n', 'g'};
    static_cast<void>(::send(fd, message, sizeof message, MSG_NOSIGNAL));
    char reply[64];
    ssize_t n = 0;
    do {
        n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    EXPECT_LE(n, 0) << "the daemon answered a peer without a manifest";
    ::close(fd);
    // The installed copy without a manifest cannot even present itself.
    EXPECT_EQ(peer(deployment, "unsigned", "health").rfind("error: ", 0), 0u);

    // The daemon still serves after all of that.
    EXPECT_EQ(peer(deployment, "host-control", "health"), "health: " + kReadyHealth + "\n");
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->waitForExit().signal, std::optional<int>(SIGTERM));
}

// A mount adapter killed while its mount is attached: the daemon's
// connection registry invalidates the session and the backend journals the
// detach.
TEST_F(TrustedCoreDaemonEndToEnd, AKilledClientsSessionIsInvalidatedAndItsDetachJournaled) {
    ORVEL_DAEMON_END_TO_END_AS_ROOT();
    const Deployment deployment = provision();
    std::string mountID;
    {
        auto daemon = serve(deployment);
        auto held = holdAMount(deployment, mountID);
        ASSERT_FALSE(mountID.empty()) << held->text();
        const std::size_t journaled = entryCount(journalFolder(deployment));
        held->kill(SIGKILL);
        EXPECT_EQ(held->waitForExit().signal, std::optional<int>(SIGKILL));
        EXPECT_TRUE(waitForMoreEntries(journalFolder(deployment), journaled));
        EXPECT_EQ(peer(deployment, "host-control", "health"), "health: " + kReadyHealth + "\n");
        daemon->kill(SIGTERM);
        EXPECT_EQ(daemon->waitForExit().signal, std::optional<int>(SIGTERM));
    }
    const auto mount = storedMount(deployment, mountID);
    ASSERT_TRUE(mount.has_value());
    EXPECT_FALSE(mount->activePeerSessionBindingHash.has_value());
    EXPECT_TRUE(mount->detachedPeerSessionBindingHash.has_value());
}

// A start-up killed at a failpoint of the authority store while it journals
// the detach a killed daemon left to do; the next start recovers, detaches
// and serves.
TEST_F(TrustedCoreDaemonEndToEnd, AStartUpKilledAtAStoreFailpointIsRecoveredByTheNextStart) {
    ORVEL_DAEMON_END_TO_END_AS_ROOT();
    const std::vector<std::string> failpoints = {"beforeAuthorityLockAcquire", "afterCapacityReserved",
                                                 "afterDecisionFileSynced",    "afterJournalSynced",
                                                 "afterHeadFileSynced",        "afterHeadRenamed"};
    for (const auto& failpoint : failpoints) {
        SCOPED_TRACE(failpoint);
        std::string mountID;
        const Deployment deployment = withAnAttachedMountLeftByAKilledDaemon(mountID);
        ASSERT_FALSE(mountID.empty());
        {
            auto killed = startDaemon(deployment, {{std::string(TrustedCoreTestDeployment::killAtFailpointVariable), failpoint}});
            EXPECT_EQ(killed->waitForExit().signal, std::optional<int>(SIGKILL)) << killed->text();
            EXPECT_EQ(killed->text().find(kActivated), std::string::npos);
        }
        clearRuntimeDirectory(deployment);
        {
            auto daemon = serve(deployment);
            EXPECT_EQ(peer(deployment, "host-control", "health"), "health: " + kReadyHealth + "\n");
            daemon->kill(SIGTERM);
            EXPECT_EQ(daemon->waitForExit().signal, std::optional<int>(SIGTERM));
        }
        const auto mount = storedMount(deployment, mountID);
        ASSERT_TRUE(mount.has_value());
        EXPECT_TRUE(mount->detachedPeerSessionBindingHash.has_value());
        trees_.clear();
    }
}

// Started by a parent whose umask is 0277 and killed between making a store
// folder and setting its mode: the daemon's own umask made the folder 0700,
// not 0500, so the next start's checks accept it and the daemon serves.
TEST_F(TrustedCoreDaemonEndToEnd, AStartUnderAParentUmaskOf0277KilledAfterMkdiratLeavesAFolderTheNextStartAccepts) {
    ORVEL_DAEMON_END_TO_END_AS_ROOT();
    const Deployment deployment = provision();
    const fs::path folder = projectionRoot(deployment) / "write-assemblies";
    ASSERT_EQ(entryCount(folder), 0u);
    fs::remove(folder);
    {
        auto killed = startDaemon(deployment,
                                  {{"LD_PRELOAD", ORVEL_TRUSTED_CORE_TEST_KILL_AFTER_MKDIRAT_LIBRARY},
                                   {"ORVEL_TEST_KILL_AFTER_MKDIRAT", "write-assemblies"},
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
                                  0277);
        EXPECT_EQ(killed->waitForExit().signal, std::optional<int>(SIGKILL)) << killed->text();
    }
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    clearRuntimeDirectory(deployment);
    auto daemon = startDaemon(deployment, {}, 0277);
    EXPECT_TRUE(daemon->waitForText(kActivated)) << daemon->text();
    EXPECT_EQ(peer(deployment, "host-control", "health"), "health: " + kReadyHealth + "\n");
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->waitForExit().signal, std::optional<int>(SIGTERM));
}

// The bounded peer handler fuzz target's seed corpus (and a corpus of a
// fuzzing run, when ORVEL_PEER_HANDLER_CORPUS names its folder) replayed at
// the running daemon by a mount adapter and by host control: every message
// is answered or ends its connection, and the daemon lives on and answers.
TEST_F(TrustedCoreDaemonEndToEnd, ThePeerHandlerFuzzCorpusReplayedAtTheDaemonLeavesItServing) {
    ORVEL_DAEMON_END_TO_END_AS_ROOT();
    const Deployment deployment = provision();
    const fs::path corpus = trees_.back()->root() / "corpus";
    fs::create_directories(corpus);
    const auto seeds = fuzz_support::bounded_peer_messages::seedCorpus();
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream(corpus / ("seed-" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
    if (const char* outside = std::getenv("ORVEL_PEER_HANDLER_CORPUS")) {
        for (const auto& entry : fs::directory_iterator(outside)) {
            if (entry.is_regular_file()) fs::copy_file(entry.path(), corpus / ("run-" + entry.path().filename().string()));
        }
    }
    auto daemon = serve(deployment);
    for (const std::string role : {"mount-adapter", "host-control"}) {
        SCOPED_TRACE(role);
        DaemonLaunch launch{deployment.peers.at(role).string(), {"replay", role, corpus.string()}};
        launch.environment = peerEnvironment(deployment);
        const DaemonRun run = runDaemon(launch);
        EXPECT_EQ(run.exitStatus, std::optional<int>(0)) << run.standardOutput << run.standardError;
        EXPECT_EQ(run.standardOutput.rfind("replayed: ", 0), 0u) << run.standardOutput;
        EXPECT_EQ(peer(deployment, "host-control", "health"), "health: " + kReadyHealth + "\n");
    }
    EXPECT_EQ(existingSockets(deployment).size(), 3u);
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->waitForExit().signal, std::optional<int>(SIGTERM)) << daemon->text();
}

}  // namespace trusted_core_daemon_end_to_end_tests
}  // namespace orvel::orvel_trusted_core
