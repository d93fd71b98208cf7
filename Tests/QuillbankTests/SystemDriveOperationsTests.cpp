#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/IdentityMigrationPreflightError.hpp"
#include "QuillbankTests/AgentsLockProbe.hpp"
#include "Quillbank/OrvelAppMain.hpp"
#include "Quillbank/SystemDriveOperations.hpp"
#include "TestSupport/StoreFixture.hpp"

using namespace orvel::quillbank;
namespace fs = std::filesystem;
namespace json = orvel::platform::json;
namespace fp = orvel::platform::file_provider;
using orvel::sync_model::DomainConfig;
using orvel::sync_model::DomainRegistrationJournal;
using orvel::quillbank::agent_testing::agentsLockHeldElsewhere;

namespace system_drive_tests {

// Keeps each line and whether the agents lock was held when it was written.
class LockWatchingSink final : public DiagnosticSink {
public:
    void line(std::string_view text) override {
        const bool held = agentsLockHeldElsewhere();
        std::lock_guard guard(mutex_);
        texts_.emplace_back(text);
        held_.push_back(held);
    }
    std::vector<std::string> texts() const {
        std::lock_guard guard(mutex_);
        return texts_;
    }
    std::vector<bool> held() const {
        std::lock_guard guard(mutex_);
        return held_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<bool> held_;
};

// A temporary user: home, bundle with its helpers, a service-manager program
// that records its runs, and no drive host or worker anywhere.
struct DriveMachine {
    orvel::test_support::TempTree tree;
    fs::path home = tree / "home";
    fs::path calls = tree / "systemctl-calls";
    std::shared_ptr<LockWatchingSink> sink = std::make_shared<LockWatchingSink>();

    DriveMachine() {
        fs::create_directories(home);
        fs::create_directories(tree / "Quillbank.app/Contents/Helpers");
        for (const char* helper : {"orvel-socket-bridge", "orvel-daemon-worker"}) {
            orvel::test_support::writeFile(tree / "Quillbank.app/Contents/Helpers" / helper, "#!/bin/sh\n", 0755);
        }
        orvel::test_support::writeFile(tree / "systemctl",
                                       "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexit 0\n", 0755);
    }

    orvel::platform::system::SystemRoots roots() const { return {home, tree / "system"}; }

    SystemDriveMachine machine(std::shared_ptr<fp::FileProviderSystem> fileProvider) {
        SystemDriveMachine machine;
        auto& agents = machine.agents;
        agents.home = home;
        agents.bundle = tree / "Quillbank.app";
        agents.info = orvel::platform::bundle::BundleInfo(
            json::Json{{"ORVELControlAppGroup", "5RVD8K2LQT.com.vorne.orvel.control3"}});
        agents.environment = orvel::platform::system::Environment{{"XDG_CONFIG_HOME", (tree / "config").string()}};
        agents.containers = std::make_shared<orvel::platform::bundle::HomeGroupContainers>(roots());
        agents.uid = 501;
        agents.systemctlProgram = (tree / "systemctl").string();
        agents.clock = std::make_shared<orvel::platform::system::ManualClock>();
        agents.diagnostics = sink;
        agents.watchdogScheduler = std::make_shared<orvel::platform::system::ManualScheduler>();
        machine.roots = roots();
        machine.fileProvider = std::move(fileProvider);
        machine.log = std::make_shared<orvel::platform::log::CapturingSink>();
        machine.registrarStandardError = std::make_shared<orvel::platform::log::CapturingSink>();
        machine.mainExecutor = std::make_shared<orvel::sync_model::SerialThreadExecutor>();
        return machine;
    }

    void signIn() const {
        fs::create_directories(orvel::sync_model::CoordinatorEnvFile::defaultFile(roots()).parent_path());
        orvel::test_support::writeFile(orvel::sync_model::CoordinatorEnvFile::defaultFile(roots()),
                                       "ORVEL_COORDINATOR_URL=https://coordinator.example\n"
                                       "ORVEL_COORDINATOR_TOKEN=token-1\n");
    }

    bool serviceManagerRan() const { return fs::exists(calls); }
};

DomainConfig driveConfig() { return DomainConfig{"com.vorne.orvel.drive", "Quillbank", "5RVD8K2LQT.com.vorne.orvel", false}; }

// Runs `operation` on a thread of its own and waits for it a bounded time;
// false when it has not returned by then (the thread is left to finish).
bool finishesInTime(std::function<void()> operation) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([operation = std::move(operation), done] {
        operation();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

TEST(SystemDrive, IsBuiltWithoutTouchingTheServiceManagerOrTheDriveHost) {
    DriveMachine world;
    // A drive host that is not running: no socket anywhere below the home.
    const auto host = std::make_shared<fp::SocketFileProviderSystem>(
        fp::DriveControlSocketContext{orvel::platform::system::Environment{}, world.home, 501});

    const auto drive = makeSystemDrive(world.machine(host));

    ASSERT_NE(drive.operations, nullptr);
    ASSERT_TRUE(drive.ensureAgents);
    ASSERT_TRUE(drive.waitForCompatibleDaemon);
    ASSERT_TRUE(drive.identityMigrationPreflight);
    EXPECT_FALSE(world.serviceManagerRan());
    EXPECT_TRUE(world.sink->texts().empty());

    // The sign-in repair's preflight is the worker checks': with no worker
    // and no time left it refuses at once, as not ready (the compatibility
    // wait would say "not compatible").
    std::optional<IdentityMigrationPreflightError> refusal;
    ASSERT_TRUE(finishesInTime([&] {
        try {
            drive.identityMigrationPreflight(true, 0);
        } catch (const IdentityMigrationPreflightError& error) {
            refusal = error;
        }
    }));
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->errorCase(), IdentityMigrationPreflightError::Case::timedOut);
    EXPECT_EQ(refusal->payload(), IdentityMigrationPreflightError::notReadyReason);

    // Signed out: the repair reads the credentials file, touches neither the
    // agents nor the domain, and hands worker access back.
    int agentSteps = 0;
    ASSERT_TRUE(finishesInTime([&] {
        drive.operations->repairDriveDomain(driveConfig(), [&] { ++agentSteps; }, [] {});
    }));
    EXPECT_EQ(agentSteps, 0);
    EXPECT_EQ(DomainRegistrationJournal::shared().last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    EXPECT_FALSE(OrvelAppMain::accessGate()->isClosed());
    EXPECT_FALSE(world.serviceManagerRan());
}

// The registered store's live status pauses for the repair and starts again
// after it: its subscription is cancelled on the main executor, and a new
// listing and subscription follow.
TEST(SystemDrive, ARepairPausesTheRegisteredStoreAndStartsItAgainAfterwards) {
    DriveMachine world;
    orvel::test_support::StoreFixture store;
    store.scripted->script("sync.status", std::vector<orvel::sync_model::RepoStatus>{});
    store.store->start();
    store.settle();
    ASSERT_NE(store.store->token, nullptr);
    orvel::orvel_menu_bar::SyncStore::shared = store.store;
    store.scripted->script("sync.status", std::vector<orvel::sync_model::RepoStatus>{});

    auto machine = world.machine(std::make_shared<fp::FakeFileProviderSystem>());
    machine.mainExecutor = store.main;
    const auto drive = makeSystemDrive(std::move(machine));
    std::atomic<bool> finished = false;
    std::thread repair([&] {
        drive.operations->repairDriveDomain(driveConfig(), [] {}, [] {});
        finished = true;
    });
    // This thread plays the main thread while the repair runs.
    for (int round = 0; !finished && round < 6000; ++round) {
        store.main->waitForPending(1, std::chrono::milliseconds(10));
        store.settle();
    }
    repair.join();
    store.settle();
    orvel::orvel_menu_bar::SyncStore::shared.reset();

    EXPECT_EQ(DomainRegistrationJournal::shared().last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    EXPECT_EQ(store.scripted->callCount("sync.status"), 2u);
    EXPECT_EQ(store.scripted->subscriptionCount(), 2u);
    EXPECT_EQ(store.scripted->liveSubscriptionCount(), 1u) << "the first subscription was cancelled";
    EXPECT_NE(store.store->token, nullptr);
}

TEST(SystemDrive, TheRestartRepairRunsTheAgentStepOnceUnderTheAgentsLockWithoutDeadlock) {
    DriveMachine world;
    world.signIn();
    const auto host = std::make_shared<fp::FakeFileProviderSystem>();
    // No worker answers, so the repair stops at the latest when the domain
    // is to be added (the addition fails too), after the agents were ensured
    // before the domain.
    host->failNextAdd(fp::FileProviderError::operationFailed("refused"));
    const auto drive = makeSystemDrive(world.machine(host));

    struct Step {
        bool callerHeldLock = false;
        std::vector<bool> heldWhileEnsuring;
    };
    auto steps = std::make_shared<std::vector<Step>>();
    // What the restart action passes: the production agent step, which takes
    // the lock itself.
    auto agentStep = [steps, sink = world.sink, ensure = drive.ensureAgents] {
        Step step;
        step.callerHeldLock = agentsLockHeldElsewhere();
        const auto before = sink->held().size();
        ensure();
        const auto held = sink->held();
        step.heldWhileEnsuring.assign(held.begin() + static_cast<std::ptrdiff_t>(before), held.end());
        steps->push_back(step);
    };

    ASSERT_TRUE(finishesInTime([operations = drive.operations, agentStep] {
        operations->repairDriveDomain(driveConfig(), agentStep, [] {});
    })) << "the repair did not return: the agents lock is taken twice";

    ASSERT_EQ(steps->size(), 1u);
    EXPECT_FALSE(steps->front().callerHeldLock);
    ASSERT_FALSE(steps->front().heldWhileEnsuring.empty());
    EXPECT_EQ(steps->front().heldWhileEnsuring, std::vector<bool>(steps->front().heldWhileEnsuring.size(), true));
    EXPECT_TRUE(world.serviceManagerRan());
    EXPECT_FALSE(agentsLockHeldElsewhere());
    const auto last = DomainRegistrationJournal::shared().last();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->outcomeCase(), DomainRegistrationJournal::Outcome::Case::failed) << last->message();
    EXPECT_TRUE(world.sink->texts().back().starts_with(orvel::sync_model::Brand::productName() + " drive repair FAILED"))
        << world.sink->texts().back();
    // The failed repair leaves worker access closed; the process-wide gate
    // is opened again for the tests that follow.
    EXPECT_TRUE(OrvelAppMain::accessGate()->isClosed());
    OrvelAppMain::accessGate()->open();
}

}  // namespace system_drive_tests
