/*
 * Renders the bridge and worker property lists into a scratch home folder, loads both through
 * bootstrapAgent, and checks that what launchd then prints about the bridge equals the values the
 * lists were rendered from. Each launchctl argument vector goes through the scripted runner, which
 * records it, to the fake launchd, which answers it. Loading the worker a second time exercises
 * the path that unloads first.
 */
#include "TestSupport/FakeLaunchd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Quillbank/DaemonService.hpp"
#include "Quillbank/LaunchctlControl.hpp"
#include "TestSupport/RecordingClock.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
using orvel::quillbank::AgentValues;

// Loading both agents from the files the renderers wrote leaves jobs whose
// probe facts are exactly the rendered values.
TEST(FakeLaunchdAgents, LoadedAgentsReportTheirWiring) {
    const auto home = std::filesystem::path(testing::TempDir()) / ("fake-launchd-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(ds::launchAgentsFolder(home));
    const auto values = AgentValues::make(home, "/opt/Quillbank.app", "G.com.vorne.orvel.control3",
                                          (home / "Library/Group Containers/G.com.vorne.orvel.control3/s").string());
    // Each temporary stream closes at the end of its statement, so both lists are complete on disk
    // before a bootstrap names them.
    std::ofstream(ds::bridgePlistPath(home)) << ds::renderBridgePlist(values);
    std::ofstream(ds::workerPlistPath(home)) << ds::renderWorkerPlist(values);

    orvel::test_support::FakeLaunchd launchd;
    // The handler holds launchd by reference, so launchd is declared first and outlives the
    // runner.
    orvel::quillbank::ScriptedLaunchctlRunner runner(
        [&](const std::vector<std::string>& arguments) { return launchd.answer(arguments); });
    orvel::test_support::RecordingClock clock;
    orvel::quillbank::RecordingDiagnosticSink diagnostics;
    const ds::LaunchctlContext context{runner, clock, diagnostics};
    const std::string domain = ds::domainTarget(501);

    EXPECT_TRUE(ds::bootstrapAgent(context, domain, ds::workerLabel(), ds::workerPlistPath(home)));
    EXPECT_TRUE(ds::bootstrapAgent(context, domain, ds::bridgeLabel(), ds::bridgePlistPath(home)));
    const auto bridgeTarget = ds::serviceTarget(domain, ds::bridgeLabel());
    const auto print = ds::launchctlOutput(context, {"print", bridgeTarget});
    EXPECT_TRUE(ds::jobIsRunning(context, bridgeTarget));
    EXPECT_EQ(ds::launchctlProgram(print), values.bridgeProgram);
    EXPECT_EQ(ds::launchctlValue("ORVEL_CLIENT_SOCKET", print), values.controlSocketPath);
    EXPECT_EQ(ds::launchctlValue("ORVEL_DAEMON_BACKEND_SOCKET", print), values.workerSocketPath);
    EXPECT_EQ(ds::launchctlValue("ORVEL_LAUNCHD_SOCKET_NAME", print), "QuillbankControl");

    // Loading again first unloads the loaded copy.
    runner.clearCalls();
    EXPECT_TRUE(ds::bootstrapAgent(context, domain, ds::workerLabel(), ds::workerPlistPath(home)));
    // clearCalls emptied only the runner's record: the single bootout belongs to the second load,
    // while starts still covers both loads and reads 2.
    EXPECT_EQ(runner.count("bootout"), 1u);
    EXPECT_EQ(launchd.job(ds::workerLabel())->starts, 2);
    std::filesystem::remove_all(home);
}

}  // namespace
