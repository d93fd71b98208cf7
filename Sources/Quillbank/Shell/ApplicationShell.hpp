#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarAppEnvironment.hpp"

namespace orvel::quillbank {

class ShellEvents;

// The tray application inside the program: made from the entry's hand-over
// when the shell runs (so only once the entry has set every launch value),
// it notes its milestones in the shell's events: "tray-shown pid=<pid>" once
// the event loop runs with the application launched (the tray icon, or the
// setup window on a desktop without a tray), "activated" each time another
// launch brought it forward. Lives on the Qt main thread.
class ApplicationShell {
public:
    ApplicationShell(const ShellEvents& events, orvel_menu_bar::OrvelMenuBarAppEnvironment environment);
    ~ApplicationShell();
    ApplicationShell(const ApplicationShell&) = delete;
    ApplicationShell& operator=(const ApplicationShell&) = delete;

    // Launches the application; "tray-shown" is written once the event loop runs.
    void show();
    // Another launch (or the bus's Activate) asked this instance forward.
    void activate();
    // URLs opened while the entry installed no handler of its own: to the
    // application delegate.
    void open(const std::vector<std::string>& urls);

    orvel_menu_bar::OrvelMenuBarApp& application() { return application_; }

private:
    const ShellEvents& events_;
    orvel_menu_bar::OrvelMenuBarApp application_;
    // Owns the shell's queued work: none runs once the shell is gone.
    QObject context_;
};

}  // namespace orvel::quillbank
