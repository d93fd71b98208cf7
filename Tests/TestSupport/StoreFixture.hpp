#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"
#include "TestSupport/ScriptedDaemonClient.hpp"

namespace orvel::test_support {

// A sync store over hand-stepped parts: a manual main executor (the test's
// thread plays the main thread when it runs its tasks), a manual timer and
// clock, and a worker client that is the scripted one unless another is
// given. Worker calls run either on a manual background executor (`manual`:
// replies must be scripted ahead, `settle` runs everything in turn) or on a
// pool of real threads (`threads`: calls are held until the test releases
// them, in any order, and `runMain` applies what came back).
class StoreFixture {
public:
    enum class Calls { manual, threads };

    explicit StoreFixture(Calls calls = Calls::manual, std::shared_ptr<sync_model::DaemonClient> client = nullptr,
                          bool isDemo = false);
    ~StoreFixture();
    StoreFixture(const StoreFixture&) = delete;
    StoreFixture& operator=(const StoreFixture&) = delete;

    // Runs main and manual background tasks until neither has any pending;
    // returns how many ran.
    std::size_t settle();
    // Waits (real time, bounded) until `count` main tasks are pending, then
    // runs main tasks until none is left. False when they did not come.
    bool runMain(std::size_t count = 1, std::chrono::milliseconds realTimeLimit = std::chrono::seconds(10));
    // Moves the timer by `duration` (due sleeps post their resumption), then
    // settles.
    void advance(std::chrono::nanoseconds duration);

    const std::shared_ptr<sync_model::ManualMainExecutor> main = std::make_shared<sync_model::ManualMainExecutor>();
    const std::shared_ptr<platform::system::ManualScheduler> timer =
        std::make_shared<platform::system::ManualScheduler>();
    const std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    // The file manager and browser the store hands folders to.
    const std::shared_ptr<platform::workspace::RecordingDesktopWorkspace> desktop =
        std::make_shared<platform::workspace::RecordingDesktopWorkspace>();
    // The background executor of `manual`; null with `threads`.
    std::shared_ptr<sync_model::ManualExecutor> background;
    // The scripted client, null when another client was given.
    std::shared_ptr<ScriptedDaemonClient> scripted;
    std::shared_ptr<sync_model::DaemonClient> client;
    std::shared_ptr<orvel_menu_bar::SyncStore> store;

private:
    std::shared_ptr<sync_model::ThreadPoolExecutor> pool_;
};

}  // namespace orvel::test_support
