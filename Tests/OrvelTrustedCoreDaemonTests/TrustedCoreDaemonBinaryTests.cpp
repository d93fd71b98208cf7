// The daemon's executables run as children: the released one refuses every
// start-up here (no installed-state receipt, or not root) with status 70 and
// its one fault line, creating nothing; the test deployment refuses the same
// way on an empty system root, and an environment it cannot start from.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedCoreDaemonTests/DaemonProcessTestSupport.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptReader.hpp"

namespace orvel::orvel_trusted_core {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;
using daemon_process_test_support::DaemonLaunch;
using daemon_process_test_support::runDaemon;
using daemon_process_test_support::treeSnapshot;

// The journal reads the "<2>" as priority crit.
const std::string kFaultLine =
    "<2>fault com.vorne.orvel.trusted-core[lifecycle]: startup refused: protected state unavailable\n";

constexpr std::uint32_t kNobody = 65534;

// What a start-up could create under a system root: the protected stores'
// tree and the listeners' socket folder and files.
std::vector<fs::path> watchedPaths(const fs::path& systemRoot) {
    const platform::system::SystemRoots roots(systemRoot, systemRoot);
    std::vector<fs::path> paths = {roots.inSystem("/Library"), platform::xpc::XpcServiceDirectory::folder(roots)};
    for (const auto service : {trusted_ipc::TrustedXPC::mountMachService, trusted_ipc::TrustedXPC::controlMachService,
                               trusted_ipc::TrustedXPC::syncAgentMachService}) {
        paths.push_back(platform::xpc::XpcServiceDirectory::socketPath(roots, service));
        // Where the sockets lay before they had a folder of their own.
        paths.push_back(roots.inSystem("/run") / std::string(service));
    }
    return paths;
}

std::vector<std::map<std::string, std::string>> snapshots(const std::vector<fs::path>& paths) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& path : paths) out.push_back(treeSnapshot(path));
    return out;
}

struct ReleaseCase {
    const char* name;
    // Absent: as this process's own user.
    std::optional<std::uint32_t> user;
    bool needsRoot;
};

class OrvelTrustedCoreReleaseBinary : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(OrvelTrustedCoreReleaseBinary, RefusesWithStatus70AndTheOneFaultLineCreatingNothing) {
    const ReleaseCase& c = GetParam();
    const bool root = ::geteuid() == 0;
    if (c.needsRoot && !root) GTEST_SKIP() << "needs root: the case is the daemon run as root";
    const fs::path receipt = fs::path("/") / TrustedRootDaemonInstalledReceiptReader::productionRoot().relative_path() /
                             std::string(TrustedRootDaemonInstalledReceiptReader::receiptFileName);
    if (c.needsRoot && fs::exists(receipt)) {
        GTEST_SKIP() << "this machine has an installed-state receipt at " << receipt << "; the case needs none";
    }
    DaemonLaunch launch(ORVEL_TRUSTED_CORE_BINARY);
    // A checkout identifier is there, so the refusal is not the composition's
    // missing environment.
    launch.environment["ORVEL_TRUSTED_CHECKOUT_ID"] = "checkout-1";
    // Unprivileged: nobody when this process may become it, else its own user.
    launch.user = root ? c.user : std::nullopt;
    const TempTree workingDirectory;
    ::chmod(workingDirectory.root().c_str(), 0777);
    launch.workingDirectory = workingDirectory.root();

    const auto watched = watchedPaths("/");
    const auto before = snapshots(watched);
    const auto run = runDaemon(launch);

    ASSERT_TRUE(run.exitStatus.has_value()) << "ended by signal " << run.signal.value_or(0) << "\n" << run.standardError;
    EXPECT_EQ(*run.exitStatus, 70) << run.standardError;
    EXPECT_EQ(run.standardError, kFaultLine);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(snapshots(watched), before);
    EXPECT_TRUE(fs::is_empty(workingDirectory.root()));
}

INSTANTIATE_TEST_SUITE_P(Runs, OrvelTrustedCoreReleaseBinary,
                         ::testing::Values(ReleaseCase{"Unprivileged", kNobody, false},
                                           ReleaseCase{"RootWithoutAReceipt", std::nullopt, true}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

TEST(OrvelTrustedCoreTestDeploymentBinary, RefusesOnAnEmptySystemRootLikeTheReleasedDaemonAndCreatesNothing) {
    const TempTree tree;
    const fs::path systemRoot = tree.root() / "root";
    fs::create_directories(systemRoot / "run");
    for (const char* gate : {"test", "unavailable"}) {
        SCOPED_TRACE(gate);
        DaemonLaunch launch(ORVEL_TRUSTED_CORE_TEST_DEPLOYMENT_BINARY);
        launch.environment["ORVEL_TEST_SYSTEM_ROOT"] = systemRoot.string();
        launch.environment["ORVEL_TEST_ACTIVATION_GATE"] = gate;
        launch.environment["ORVEL_TRUSTED_CHECKOUT_ID"] = "checkout-1";
        const auto before = treeSnapshot(systemRoot);
        const auto run = runDaemon(launch);
        ASSERT_TRUE(run.exitStatus.has_value()) << run.standardError;
        EXPECT_EQ(*run.exitStatus, 70) << run.standardError;
        EXPECT_EQ(run.standardError, kFaultLine);
        EXPECT_EQ(treeSnapshot(systemRoot), before);
    }
}

TEST(OrvelTrustedCoreTestDeploymentBinary, AnEnvironmentItCannotStartFromEndsWithTheUsageStatusBeforeAnyStartUp) {
    const TempTree tree;
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
    };
    const std::vector<Case> cases = {
        {"no system root", {{"ORVEL_TEST_SYSTEM_ROOT", ""}}},
        {"a relative system root", {{"ORVEL_TEST_SYSTEM_ROOT", "root"}}},
        {"an unknown gate", {{"ORVEL_TEST_SYSTEM_ROOT", tree.root().string()}, {"ORVEL_TEST_ACTIVATION_GATE", "open"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonLaunch launch(ORVEL_TRUSTED_CORE_TEST_DEPLOYMENT_BINARY);
        launch.environment = c.environment;
        const auto run = runDaemon(launch);
        ASSERT_TRUE(run.exitStatus.has_value()) << run.standardError;
        EXPECT_EQ(*run.exitStatus, 64);
        EXPECT_EQ(run.standardError.rfind("orvel-trusted-core-test-deployment: ORVEL_TEST_", 0), 0u) << run.standardError;
        EXPECT_EQ(std::count(run.standardError.begin(), run.standardError.end(), '\n'), 1);
        EXPECT_EQ(run.standardError.find("startup refused"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvel::orvel_trusted_core
