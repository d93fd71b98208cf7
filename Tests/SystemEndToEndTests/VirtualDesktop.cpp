/*
 * Brings up an X server, a private session bus and a tray panel, in that order, and drives the
 * display's windows through xdotool. A failed start does not leave the constructor as an
 * exception: its text is kept in reason_ and whatever had started is stopped again. DISPLAY and
 * DBUS_SESSION_BUS_ADDRESS are set in this process's own environment, so a Qt application or child
 * process must be started afterwards to land on this desktop. The servers' logs live in a
 * temporary folder that goes with stop().
 */
#include "SystemEndToEndTests/VirtualDesktop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Process/CommandRunner.hpp"
#include "TestSupport/ChildDaemon.hpp"

namespace orvel::system_end_to_end {

namespace {

namespace fs = std::filesystem;
namespace child = test_support::child_daemon;
using platform::files::UniqueFd;
using DesktopClock = std::chrono::steady_clock;

// Looks for an executable by the shell's rules: an unset or empty PATH falls back to the usual
// folders, and an empty element means the current folder. "/usr/bin::/bin" is tried as "/usr/bin",
// "." and "/bin".
bool onSearchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // `<=` lets a trailing colon count as a last empty element: for "/bin:" the final round starts
    // at 5, the string's size, and tries ".".
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        if (::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

VirtualDesktop::VirtualDesktop() {
    try {
        start();
    } catch (const std::exception& error) {
        // The message already contains the logs' text where start() added it, so stop() may remove
        // the folder afterwards.
        reason_ = error.what();
        stop();
    }
}

VirtualDesktop::~VirtualDesktop() { stop(); }

// Each step needs the one before: the panel is a client of the display, and both variables are set
// before it is spawned so that it inherits them. Throws at the first step that fails and leaves
// the cleaning up to the constructor.
void VirtualDesktop::start() {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
        if (!onSearchPath(tool)) {
            throw std::runtime_error(std::string(tool) +
                                     " is missing: the tray application needs an X server with a system tray "
                                     "(scripts/setup installs it)");
        }
    }
    std::string pattern = (fs::temp_directory_path() / "orvel-e2e-desktop.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the X server's logs");
    folder_ = pattern;

    const UniqueFd input(child::openOrThrow("/dev/null", O_RDONLY));
    {
        // Xvfb takes the first free display and writes its number to the
        // descriptor once it accepts clients.
        child::Pipe displayNumber;
        const UniqueFd serverLog(child::openOrThrow(folder_ / "xvfb.log", O_WRONLY | O_CREAT | O_APPEND));
        // "-displayfd 1" names the child's standard output, which is the pipe's write end here;
        // its error output goes to the log.
        server_ = child::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                "-noreset"},
                               input.get(), displayNumber.write, serverLog.get());
        // While this process keeps its own copy of the write end, a server that dies early would
        // never show as end of file on the read end.
        displayNumber.closeWrite();
        const std::string line =
            child::readUntil(displayNumber.read, DesktopClock::now() + std::chrono::seconds(60), true);
        std::string digits;
        // Takes the digits up to the first newline, so "99\n" becomes display ":99". A server that
        // wrote no number leaves this empty, which is the failure tested below.
        for (const char c : line) {
            if (std::isdigit(static_cast<unsigned char>(c)) != 0) digits += c;
            if (c == '\n') break;
        }
        if (digits.empty()) throw std::runtime_error("the X server did not start:\n" + log());
        display_ = ":" + digits;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);

    // The application publishes itself on the session bus; without a bus of
    // its own a client library would start one for the display, which would
    // outlive the run.
    std::string whyNot;
    bus_ = test_support::PrivateSessionBus::tryStart(whyNot);
    if (!bus_) throw std::runtime_error("no private session bus can be started (scripts/setup installs dbus-daemon): " + whyNot);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);

    {
        const UniqueFd trayLog(child::openOrThrow(folder_ / "trayer.log", O_WRONLY | O_CREAT | O_APPEND));
        tray_ = child::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                              "24", "--SetDockType", "true", "--transparent", "false"},
                             input.get(), trayLog.get(), trayLog.get());
    }
    // The tray takes the display's tray selection before it shows its panel.
    const auto end = DesktopClock::now() + std::chrono::seconds(60);
    while (true) {
        // A failed search and an empty answer both mean "not yet", so the loop goes on until a
        // window is listed, trayer exits or 60 s pass.
        const auto panels = xdotool({"search", "--onlyvisible", "--class", "trayer"});
        if (panels && !panels->empty()) break;
        if (child::exited(tray_)) {
            // -1 marks "no process", as stop() does, so the ended process's number is not used
            // again.
            tray_ = -1;
            throw std::runtime_error("trayer ended before it showed its panel:\n" + log());
        }
        if (DesktopClock::now() > end) throw std::runtime_error("trayer never showed its panel:\n" + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Runs after a failed start and again from the destructor, so each part is put back to its empty
// mark once it is gone. The panel goes before the server it is a client of.
void VirtualDesktop::stop() noexcept {
    child::terminate(tray_);
    tray_ = -1;
    // SIGTERM: the server removes its lock file and socket.
    child::terminate(server_);
    server_ = -1;
    bus_.reset();
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        // An empty folder_ also makes log() answer an empty text from here on.
        folder_.clear();
    }
}

// Covers the server and the panel only, leaving out one that never started or was already stopped;
// the session bus is not listed.
std::vector<pid_t> VirtualDesktop::processes() const {
    std::vector<pid_t> pids;
    for (const pid_t pid : {server_, tray_}) {
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

// Going through env pins the command to this desktop's display, whatever DISPLAY holds at the
// time, and finds xdotool on PATH.
std::optional<std::string> VirtualDesktop::xdotool(const std::vector<std::string>& arguments,
                                                   std::chrono::seconds limit) const {
    std::vector<std::string> command = {"DISPLAY=" + display_, "xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    platform::process::CommandRunLimits limits;
    limits.deadline = limit;
    const auto outcome = platform::process::PosixCommandRunner().run("/usr/bin/env", command, limits);
    // A non-zero exit or any other kind of ending gives nullopt, while a command that succeeds
    // without printing gives an empty string; callers must keep the two apart.
    if (outcome.termination.kind != platform::process::CommandTermination::Kind::exited ||
        outcome.termination.value != 0) {
        return std::nullopt;
    }
    return std::string(outcome.standardOutput.begin(), outcome.standardOutput.end());
}

// Clicks the middle of the window as it lies on the screen now. With X=1000, Y=0, WIDTH=24 and
// HEIGHT=24 the pointer goes to 1012, 12. False when the window's geometry cannot be read or
// xdotool fails; true says the click was sent, not that the window reacted.
bool VirtualDesktop::click(unsigned long window, int button) const {
    const auto shell = xdotool({"getwindowgeometry", "--shell", std::to_string(window)});
    if (!shell) return false;
    long x = 0, y = 0, width = 0, height = 0;
    std::size_t start = 0;
    while (start < shell->size()) {
        const std::size_t end = std::min(shell->find('\n', start), shell->size());
        const std::string line = shell->substr(start, end - start);
        const std::size_t equals = line.find('=');
        // The answer is KEY=VALUE lines; lines without "=" and other keys are passed over.
        if (equals != std::string::npos) {
            const std::string key = line.substr(0, equals);
            const long value = std::strtol(line.c_str() + equals + 1, nullptr, 10);
            if (key == "X") x = value;
            if (key == "Y") y = value;
            if (key == "WIDTH") width = value;
            if (key == "HEIGHT") height = value;
        }
        start = end + 1;
    }
    // A size that was never reported is still 0 and ends here too, instead of clicking at a
    // made-up place.
    if (width <= 0 || height <= 0) return false;
    // No --sync: it waits for a motion that never comes when the pointer is
    // already there.
    return xdotool({"mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click",
                    std::to_string(button)})
        .has_value();
}

// Reads the files at the time of the call, so a failure's message has to be built before stop()
// runs.
std::string VirtualDesktop::log() const {
    if (folder_.empty()) return {};
    return "--- Xvfb:\n" + child::fileText(folder_ / "xvfb.log") + "--- trayer:\n" +
           child::fileText(folder_ / "trayer.log");
}

}  // namespace orvel::system_end_to_end
