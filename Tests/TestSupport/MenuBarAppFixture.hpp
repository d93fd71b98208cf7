#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarAppEnvironment.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"

namespace orvel::test_support {

// The tray application's environment over hand-stepped parts: a manual main
// executor (the test's thread plays the main thread), manual worker calls,
// timer and clock, a recording desktop, a home that is only a name (nothing
// is read from it), whether the desktop has a tray as the test says, and
// standard-error lines, stops of the process and ends of the event loop kept
// for the test.
class MenuBarAppFixture {
public:
    explicit MenuBarAppFixture(bool trayAvailable = true, std::filesystem::path home = "/home/tester");

    // A fresh environment over the parts (factories empty: the application's
    // own views).
    orvel_menu_bar::OrvelMenuBarAppEnvironment environment() const;
    // Runs main and background tasks until neither has any pending.
    std::size_t settle();

    const std::filesystem::path home;
    bool trayAvailable;
    const std::shared_ptr<sync_model::ManualMainExecutor> main = std::make_shared<sync_model::ManualMainExecutor>();
    const std::shared_ptr<sync_model::ManualExecutor> background = std::make_shared<sync_model::ManualExecutor>();
    const std::shared_ptr<platform::system::ManualScheduler> timer =
        std::make_shared<platform::system::ManualScheduler>();
    const std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    const std::shared_ptr<platform::workspace::RecordingDesktopWorkspace> desktop =
        std::make_shared<platform::workspace::RecordingDesktopWorkspace>();
    // Lines written on standard error, how often the process was stopped
    // and how often the event loop was asked to end.
    const std::shared_ptr<std::vector<std::string>> standardError = std::make_shared<std::vector<std::string>>();
    const std::shared_ptr<int> aborts = std::make_shared<int>(0);
    const std::shared_ptr<int> quits = std::make_shared<int>(0);
};

}  // namespace orvel::test_support
