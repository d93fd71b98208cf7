#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Scheduler.hpp"

class QWidget;

namespace orvel::orvel_menu_bar {

// The application's delegate: brings the application forward at launch
// (once at once, and twice more once the windows have had time to appear)
// and hands opened URLs to the sign-in hook. Lives on the main thread; the
// delayed passes are armed on the injected timer and run as main tasks.
class OrvelMenuBarOpenURLDelegate : public std::enable_shared_from_this<OrvelMenuBarOpenURLDelegate> {
public:
    // When the delayed passes run, after the launch.
    static constexpr std::chrono::milliseconds firstPassDelay{150};
    static constexpr std::chrono::milliseconds secondPassDelay{750};

    struct Environment {
        std::shared_ptr<sync_model::MainExecutor> main;
        std::shared_ptr<platform::system::Scheduler> timer;
        // Makes this application the active one, ignoring the others
        // (empty: activates the active window, else the last visible one).
        std::function<void()> activateApplication;
        // The application's windows in order (empty: every top-level widget).
        std::function<std::vector<QWidget*>()> windows;
    };

    static std::shared_ptr<OrvelMenuBarOpenURLDelegate> make(Environment environment);

    OrvelMenuBarOpenURLDelegate(const OrvelMenuBarOpenURLDelegate&) = delete;
    OrvelMenuBarOpenURLDelegate& operator=(const OrvelMenuBarOpenURLDelegate&) = delete;

    // Activates the application, then schedules two bring-forward passes.
    void applicationDidFinishLaunching();
    // Activates the application; then raises and activates each visible
    // top-level window that can take the focus, in order.
    void bringWindowsForward();
    // Each URL, in the order given, to OrvelMenuBarApp::handleSignInCallback
    // when that hook is set; without it the URLs are ignored.
    void application(const std::vector<std::string>& urls);

private:
    explicit OrvelMenuBarOpenURLDelegate(Environment environment);
    void activate();

    Environment environment_;
};

}  // namespace orvel::orvel_menu_bar
