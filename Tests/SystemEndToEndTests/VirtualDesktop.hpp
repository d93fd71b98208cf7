#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/PrivateSessionBus.hpp"

namespace orvel::system_end_to_end {

// The desktop the tray application runs on: an X server of this process's
// own (Xvfb, which picks a free display and names it through -displayfd, so
// no display number is fixed), trayer as its system tray, and a private
// session bus. Made once, on the process's main thread before any Qt, and
// kept for the whole run; it sets DISPLAY and DBUS_SESSION_BUS_ADDRESS in the
// process environment. Its processes are killed should the main thread end
// first. Where something is missing it starts nothing and says why.
class VirtualDesktop {
public:
    VirtualDesktop();
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    // Empty once the desktop runs; otherwise why it does not.
    const std::string& unavailableReason() const { return reason_; }
    // ":<number>".
    const std::string& display() const { return display_; }
    // The processes it runs (the X server, the tray, the bus), which are
    // not the system's.
    std::vector<pid_t> processes() const;

    // xdotool with `arguments` on this display; its standard output when it
    // exits with 0.
    std::optional<std::string> xdotool(const std::vector<std::string>& arguments,
                                       std::chrono::seconds limit = std::chrono::seconds(20)) const;
    // Moves the pointer to the centre of the window and clicks `button`
    // there (a real X input event); false when xdotool fails.
    bool click(unsigned long window, int button) const;

    // What the X server and the tray wrote.
    std::string log() const;

private:
    void start();
    void stop() noexcept;

    std::string reason_;
    std::filesystem::path folder_;
    std::string display_;
    pid_t server_ = -1;
    pid_t tray_ = -1;
    std::unique_ptr<test_support::PrivateSessionBus> bus_;
};

}  // namespace orvel::system_end_to_end
