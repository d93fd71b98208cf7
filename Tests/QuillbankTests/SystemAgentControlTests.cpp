#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/SystemAgentControl.hpp"
#include "Quillbank/UserUnits.hpp"

using namespace orvel::quillbank;
namespace fs = std::filesystem;
namespace json = orvel::platform::json;

// Keeps each line and whether the agents lock was held by someone when it
// was written (asked from another thread, so the writer's own hold counts).
class LockWatchingSink final : public DiagnosticSink {
public:
    void line(std::string_view text) override {
        bool held = false;
        std::thread([&held] {
            std::unique_lock lock(DaemonService::agentsLock(), std::try_to_lock);
            held = !lock.owns_lock();
        }).join();
        std::lock_guard guard(mutex_);
        texts.emplace_back(text);
        heldAtLine.push_back(held);
    }
    std::mutex mutex_;
    std::vector<std::string> texts;
    std::vector<bool> heldAtLine;
};

TEST(SystemAgentControl, EnsuresTheAgentsThroughTheUserServiceManagerUnderTheAgentsLock) {
    orvel::test_support::TempTree tree;
    const fs::path home = tree / "home";
    const fs::path bundle = tree / "Quillbank.app";
    const fs::path calls = tree / "systemctl-calls";
    fs::create_directories(home);
    fs::create_directories(bundle / "Contents/Helpers");
    for (const char* helper : {"orvel-socket-bridge", "orvel-daemon-worker"}) {
        orvel::test_support::writeFile(bundle / "Contents/Helpers" / helper, "#!/bin/sh\n", 0755);
    }
    // The service manager's program: records each run's arguments on one line.
    const fs::path systemctl = tree / "systemctl";
    orvel::test_support::writeFile(systemctl, "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexit 0\n", 0755);

    SystemAgentControl::Machine machine;
    machine.home = home;
    machine.bundle = bundle;
    machine.info = orvel::platform::bundle::BundleInfo(
        json::Json{{"ORVELControlAppGroup", "5RVD8K2LQT.com.vorne.orvel.control3"}});
    machine.environment = orvel::platform::system::Environment{{"XDG_CONFIG_HOME", (tree / "config").string()}};
    machine.containers = std::make_shared<orvel::platform::bundle::HomeGroupContainers>(
        orvel::platform::system::SystemRoots(home, tree / "system"));
    machine.uid = 501;
    machine.systemctlProgram = systemctl.string();
    machine.clock = std::make_shared<orvel::platform::system::ManualClock>();
    const auto diagnostics = std::make_shared<LockWatchingSink>();
    machine.diagnostics = diagnostics;
    machine.watchdogScheduler = std::make_shared<orvel::platform::system::ManualScheduler>();
    const SystemAgentControl agents(std::move(machine));

    EXPECT_EQ(agents.control().machine.domain, "gui/501");
    agents.ensureAgents();

    std::ifstream in(calls);
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    ASSERT_FALSE(runs.empty()) << "the user's service manager was never run";
    for (const auto& run : runs) EXPECT_EQ(run.rfind("--user ", 0), 0u) << run;
    // The worker's unit was installed where the user's manager reads it, then
    // started (this manager never reports it running, so the installation
    // ends there, logged).
    EXPECT_TRUE(fs::exists(tree / "config/systemd/user" / UserUnits::serviceName(DaemonService::workerLabel())));
    EXPECT_NE(std::find(runs.begin(), runs.end(), "--user daemon-reload"), runs.end());
    const std::string startWorker = "--user start -- " + UserUnits::serviceName(DaemonService::workerLabel());
    EXPECT_NE(std::find(runs.begin(), runs.end(), startWorker), runs.end());
    ASSERT_FALSE(diagnostics->texts.empty());
    EXPECT_EQ(diagnostics->texts.front().rfind("prior daemon socket watchdog retired", 0), 0u)
        << diagnostics->texts.front();
    EXPECT_EQ(diagnostics->heldAtLine, std::vector<bool>(diagnostics->texts.size(), true));
    // The lock is released once the agents are ensured.
    std::unique_lock lock(DaemonService::agentsLock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}
