// The tray application on a real X server: xvfb-run (Xvfb keeps its screen in
// a window-dump file), trayer as the system tray at the top or the bottom of
// the screen, xdotool as the user's mouse and keyboard. The staged quillbank
// runs on the demonstration worker in a private home; its icon is clicked,
// the dropdown photographed beside the icon, closed with a click on the
// icon, and the application quit from its context menu or with the
// dropdown's Ctrl+Q.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QRect>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LaunchFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"

extern char** environ;

namespace tray_xvfb_tests {

using namespace quillbank_launch;
using Clock = std::chrono::steady_clock;

constexpr const char* toolFolders[] = {"/usr/bin", "/bin", "/usr/local/bin"};

std::optional<fs::path> findTool(const std::string& name) {
    for (const char* folder : toolFolders) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Polls `ready` every 50 ms until it answers true or `limit` passes. The
// limit only turns a hang into a failure; no speed is judged.
bool pollUntil(std::chrono::seconds limit, const std::function<bool()>& ready) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// A program started in a process group of its own, with exactly the given
// environment and its two output streams in one log file. Whatever is left
// of the group when this goes is asked to end (SIGTERM, so that Xvfb removes
// its lock) and then killed.
class GroupProcess {
public:
    GroupProcess(const fs::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const fs::path& log)
        : log_(log) {
        std::vector<std::string> argvStrings = {program.string()};
        argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv, envp;
        for (auto& a : argvStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings = environment;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(failed);
        }
    }
    ~GroupProcess() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        if (!waitForExit(std::chrono::seconds(5))) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The rest of the group (Xvfb below xvfb-run) gets its time to end
        // on the SIGTERM too; what is still there after it is killed.
        pollUntil(std::chrono::seconds(5), [&] { return ::kill(-pid_, 0) != 0; });
        ::kill(-pid_, SIGKILL);
    }
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // Waits (bounded) for the leader to end and keeps its wait status.
    bool waitForExit(std::chrono::seconds limit) {
        if (status_) return true;
        if (pid_ <= 0) return false;
        return pollUntil(limit, [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            return status_.has_value();
        });
    }
    std::optional<int> waitStatus() const { return status_; }

    std::string log() const {
        std::ifstream in(log_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The screen Xvfb keeps with -fbdir: a version 7 ZPixmap window dump of a
// 24-bit screen, 32 bits a pixel (0x00RRGGBB, least significant byte first).
QImage readScreenDump(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 100) return {};
    const auto field = [&](int index) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 4 * index;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    const std::uint32_t headerSize = field(0), version = field(1), format = field(2), width = field(4),
                        height = field(5), byteOrder = field(7), bitsPerPixel = field(11), stride = field(12),
                        red = field(14), green = field(15), blue = field(16), colours = field(19);
    const std::uint64_t start = std::uint64_t(headerSize) + 12ull * colours;
    if (version != 7 || format != 2 || bitsPerPixel != 32 || byteOrder != 0 || red != 0xFF0000 ||
        green != 0xFF00 || blue != 0xFF || width == 0 || height == 0 || stride < 4ull * width ||
        start + std::uint64_t(stride) * height > data.size()) {
        return {};
    }
    const QImage view(reinterpret_cast<const uchar*>(data.data() + start), int(width), int(height), int(stride),
                      QImage::Format_RGB32);
    return view.copy();
}

class TrayXvfb : public LaunchFixture {
protected:
    std::vector<std::string> displayEnvironment() const {
        return {"DISPLAY=" + display, "XAUTHORITY=" + (tree / "Xauthority").string(),
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home.string()};
    }

    // xdotool with the arguments; its standard output when it succeeds.
    std::optional<std::string> xdotool(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = displayEnvironment();
        command.push_back("xdotool");
        command.insert(command.end(), arguments.begin(), arguments.end());
        const CommandOutcome outcome = run(command, std::chrono::seconds(20));
        if (outcome.termination.kind != orvel::platform::process::CommandTermination::Kind::exited ||
            outcome.termination.value != 0) {
            return std::nullopt;
        }
        return text(outcome.standardOutput);
    }

    std::vector<std::string> windows(const std::vector<std::string>& search) const {
        std::vector<std::string> arguments = {"search", "--onlyvisible"};
        arguments.insert(arguments.end(), search.begin(), search.end());
        std::vector<std::string> found;
        if (const auto listed = xdotool(arguments)) {
            std::istringstream lines(*listed);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty()) found.push_back(line);
            }
        }
        return found;
    }

    std::optional<QRect> geometry(const std::string& window) const {
        const auto shell = xdotool({"getwindowgeometry", "--shell", window});
        if (!shell) return std::nullopt;
        int x = 0, y = 0, width = -1, height = -1;
        std::istringstream lines(*shell);
        for (std::string line; std::getline(lines, line);) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const int value = std::atoi(line.c_str() + equals + 1);
            if (key == "X") x = value;
            if (key == "Y") y = value;
            if (key == "WIDTH") width = value;
            if (key == "HEIGHT") height = value;
        }
        if (width <= 0 || height <= 0) return std::nullopt;
        return QRect(x, y, width, height);
    }

    // The visible windows of the application other than `known`.
    std::vector<std::string> newWindows(pid_t pid, const std::vector<std::string>& known) const {
        std::vector<std::string> fresh;
        for (const auto& window : windows({"--pid", std::to_string(pid)})) {
            if (std::find(known.begin(), known.end(), window) == known.end()) fresh.push_back(window);
        }
        return fresh;
    }

    // The pointer's move and the click go to the server in this order; no
    // --sync, which waits for a motion that never comes when the pointer is
    // already there.
    bool click(const QRect& area, int button) const {
        const QPoint centre = area.center();
        return xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click",
                        std::to_string(button)})
            .has_value();
    }

    fs::path screenFile() const { return tree / "screen/Xvfb_screen0"; }

    std::string display;
};

}  // namespace tray_xvfb_tests

using tray_xvfb_tests::TrayXvfb;

TEST_F(TrayXvfb, TheDropdownOpensBesideATrayAtTheTopOrBottomAClickOnTheIconClosesItAndQuitEndsWithStatusZero) {
    using namespace tray_xvfb_tests;
    const bool required = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
    for (const char* tool : {"xvfb-run", "Xvfb", "xauth", "trayer", "xdotool"}) {
        if (!findTool(tool)) {
            if (required) FAIL() << tool << " is missing; scripts/setup installs it";
            GTEST_SKIP() << tool << " is missing: the tray cannot be driven on an X server (scripts/setup installs it)";
        }
    }
    // No app group: the demonstration worker.
    fs::remove(bundle / "Contents/MacOS/Info.json");
    orvel::test_support::writeFile(bundle / "Contents/MacOS/Info.json",
                                   std::string(R"({"CFBundleIdentifier":")") + bundleID +
                                       R"(","CFBundleDisplayName":"Quillbank","ORVELUpdateChannel":"compatibility"})");
    fs::create_directories(tree / "screen");

    const fs::path displayFile = tree / "display";
    GroupProcess server(*findTool("xvfb-run"),
                        // -a looks for a free display from the one given: starting
                        // from one of this process's own keeps two runs on one
                        // machine from taking the same number at once.
                        {"-a", "-n", std::to_string(100 + ::getpid() % 800), "-f", (tree / "Xauthority").string(),
                         "-s",
                         // -noreset: the server would start afresh when the last
                         // client of a case leaves, refusing the next case's tray
                         // for that moment.
                         "-screen 0 800x600x24 -noreset -fbdir " + (tree / "screen").string(), "/bin/sh", "-c",
                         "echo \"$DISPLAY\" > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 600",
                         displayFile.string()},
                        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home.string()}, tree / "xvfb.log");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(pollUntil(std::chrono::seconds(60), [&] { return fs::exists(displayFile); }))
        << "the X server never started:\n" << server.log();
    std::ifstream(displayFile) >> display;
    ASSERT_FALSE(display.empty());

    std::vector<std::string> environment = displayEnvironment();
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    environment.push_back("QUILLBANK_SHELL_EVENTS=" + events.string());
    // Leaks are reported (a leak ends the sanitised program with status 1),
    // less those of the libraries below Qt.
    environment.push_back("LSAN_OPTIONS=suppressions=" QUILLBANK_LSAN_SUPPRESSIONS);

    struct Case {
        const char* name;
        // The screen edge the tray's panel sits on.
        const char* edge;
        // Where the screen with the dropdown open is saved.
        const char* screenshot;
        // From the open dropdown to Quit.
        bool throughContextMenu;
    };
    const Case cases[] = {
        // A right click opens the context menu, whose last item is Quit.
        {"tray at the top, Quit in the context menu", "top", "tray-xvfb-dropdown-top", true},
        // Escape closes the dropdown too; then the dropdown's own Ctrl+Q.
        {"tray at the bottom, Ctrl+Q in the dropdown", "bottom", "tray-xvfb-dropdown-bottom", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(events);
        GroupProcess tray(*findTool("trayer"),
                          {"--edge", c.edge, "--align", "right", "--widthtype", "request", "--height", "24",
                           "--SetDockType", "true", "--transparent", "false"},
                          displayEnvironment(), tree / "trayer.log");
        // The panel grows as icons dock, so its geometry is read afresh.
        const auto panels = [&] {
            std::vector<QRect> found;
            for (const auto& window : windows({"--class", "trayer"})) {
                if (const auto area = geometry(window)) found.push_back(*area);
            }
            return found;
        };
        ASSERT_TRUE(pollUntil(std::chrono::seconds(30), [&] { return !panels().empty(); }))
            << "trayer never showed its panel:\n" << tray.log();

        GroupProcess application(executable(), {}, environment, tree / "quillbank.log");
        ASSERT_TRUE(application.started());
        ASSERT_TRUE(waitForEvent("tray-shown")) << "the tray icon was never shown:\n" << application.log();

        // The icon: the application's visible window that the tray's panel holds.
        std::string icon;
        QRect iconArea;
        const bool docked = pollUntil(std::chrono::seconds(30), [&] {
            for (const auto& window : windows({"--pid", std::to_string(application.pid())})) {
                const auto area = geometry(window);
                if (!area) continue;
                for (const auto& panel : panels()) {
                    if (panel.contains(*area)) {
                        icon = window;
                        iconArea = *area;
                        return true;
                    }
                }
            }
            return false;
        });
        ASSERT_TRUE(docked) << "no window of the application sits in the tray:\n" << application.log();

        // Left click: the dropdown opens.
        ASSERT_TRUE(click(iconArea, 1));
        std::string dropdown;
        ASSERT_TRUE(pollUntil(std::chrono::seconds(30), [&] {
            const auto fresh = newWindows(application.pid(), {icon});
            if (!fresh.empty()) dropdown = fresh.front();
            return !dropdown.empty();
        })) << "no dropdown opened:\n" << application.log();
        // The dropdown settles (its window keeps one geometry for a while, as
        // it grows once the store lists the projects) and is drawn.
        std::optional<QRect> dropdownArea;
        int unchanged = 0;
        QImage screen;
        const bool drawn = pollUntil(std::chrono::seconds(30), [&] {
            const auto area = geometry(dropdown);
            unchanged = area && area == dropdownArea ? unchanged + 1 : 0;
            dropdownArea = area;
            if (unchanged < 10) return false;
            screen = readScreenDump(screenFile());
            if (screen.isNull()) return false;
            const QImage part = screen.copy(*dropdownArea & screen.rect());
            for (int y = 0; y < part.height(); ++y) {
                for (int x = 0; x < part.width(); ++x) {
                    if (part.pixel(x, y) != part.pixel(0, 0)) return true;
                }
            }
            return false;
        });
        ASSERT_TRUE(dropdownArea.has_value());
        ASSERT_FALSE(screen.isNull()) << "the screen file of Xvfb could not be read";
        const fs::path saved = orvel::test_support::saveTestArtifact(screen, c.screenshot);
        ASSERT_TRUE(drawn) << "the dropdown stayed blank; screen saved at " << saved;
        // The popup is the dropdown, 360 wide inside its 12-pixel inset, on
        // the screen; nothing of it is cut off at the bottom: its last rows,
        // the inset below Quit, hold only its background.
        EXPECT_EQ(dropdownArea->width(), 360) << "screen saved at " << saved;
        // The dropdown itself, not the plain list that stands in for it
        // when none is made (a header and a line per project, some 120
        // high): its search, quick actions, three projects, add controls,
        // More rows and Quit take well over 300.
        EXPECT_GT(dropdownArea->height(), 300) << "screen saved at " << saved;
        EXPECT_TRUE(screen.rect().contains(*dropdownArea)) << "screen saved at " << saved;
        const QImage part = screen.copy(*dropdownArea & screen.rect());
        const QRgb background = part.pixel(0, part.height() - 1);
        bool insetBlank = true;
        for (int y = part.height() - 12; y < part.height(); ++y) {
            for (int x = 0; x < part.width(); ++x) insetBlank = insetBlank && part.pixel(x, y) == background;
        }
        EXPECT_TRUE(insetBlank) << "the dropdown's bottom is cut off; screen saved at " << saved;
        // Beside the icon, which stays in sight and takes the next click:
        // that click closes the dropdown (and does not open it again).
        const auto iconNow = geometry(icon);
        ASSERT_TRUE(iconNow.has_value());
        EXPECT_FALSE(dropdownArea->intersects(*iconNow))
            << "the dropdown covers the icon at " << iconNow->x() << "," << iconNow->y() << "; screen saved at "
            << saved;
        EXPECT_EQ(dropdownArea->center().y() > iconNow->center().y(), std::string(c.edge) == "top")
            << "the dropdown opens on the screen's side of the tray; screen saved at " << saved;
        ASSERT_TRUE(click(*iconNow, 1));
        EXPECT_TRUE(pollUntil(std::chrono::seconds(20), [&] { return newWindows(application.pid(), {icon}).empty(); }))
            << "a click on the icon did not close the dropdown";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(newWindows(application.pid(), {icon}).empty()) << "the click on the icon opened it again";

        if (c.throughContextMenu) {
            ASSERT_TRUE(click(*iconNow, 3));
            ASSERT_TRUE(pollUntil(std::chrono::seconds(30),
                                  [&] { return !newWindows(application.pid(), {icon}).empty(); }))
                << "no context menu opened:\n" << application.log();
            ASSERT_TRUE(xdotool({"key", "Up", "Return"}));
        } else {
            const auto reopen = [&] {
                if (!click(*iconNow, 1)) return false;
                return pollUntil(std::chrono::seconds(30),
                                 [&] { return !newWindows(application.pid(), {icon}).empty(); });
            };
            ASSERT_TRUE(reopen()) << "a click on the icon did not open the dropdown again:\n" << application.log();
            ASSERT_TRUE(xdotool({"key", "Escape"}));
            EXPECT_TRUE(pollUntil(std::chrono::seconds(20),
                                  [&] { return newWindows(application.pid(), {icon}).empty(); }))
                << "the dropdown did not close on Escape";
            ASSERT_TRUE(reopen()) << "a click on the icon after Escape did not open the dropdown:\n"
                                  << application.log();
            ASSERT_TRUE(xdotool({"key", "ctrl+q"}));
        }

        ASSERT_TRUE(application.waitForExit(std::chrono::seconds(30))) << "Quit did not end the application";
        const int status = *application.waitStatus();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ":\n" << application.log();
        EXPECT_EQ(WEXITSTATUS(status), 0) << application.log();
    }
}
