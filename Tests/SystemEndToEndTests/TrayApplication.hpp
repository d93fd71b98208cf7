#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QAction;
class QMenu;
class QWidget;

namespace orvel::orvel_menu_bar {
class SyncStore;
}

namespace orvel::system_end_to_end {

// The process environment the tray application is started with: its home,
// its runtime folder (XDG_RUNTIME_DIR) and the file the shell notes its
// milestones in (QUILLBANK_SHELL_EVENTS).
struct TrayLaunch {
    std::filesystem::path home;
    std::filesystem::path runtimeFolder;
    std::filesystem::path eventsFile;
};

// One tray application, as the quillbank executable runs it: its entry
// (OrvelAppMain::main, the production wiring) on the process's main thread
// with the launch's environment and QT_QPA_PLATFORM=xcb on the desktop's
// display, until its context menu's "Quit Quillbank" ends it. Made and used
// on the cases' thread; what reads or drives widgets runs on the main thread
// through onMain.
class TrayApplication {
public:
    static constexpr std::chrono::seconds callLimit{60};

    // Sets the environment, hands the entry to the main thread and waits
    // (bounded) until the shell notes "tray-shown". Throws
    // std::runtime_error when another entry still runs, when the entry
    // returns first or when the tray does not show in time.
    explicit TrayApplication(TrayLaunch launch);
    // Quits the application when it still runs.
    ~TrayApplication();
    TrayApplication(const TrayApplication&) = delete;
    TrayApplication& operator=(const TrayApplication&) = delete;

    // Runs `call` on the main thread, in the application's event loop, and
    // answers its result or rethrows what it threw. Throws
    // std::runtime_error when the application has ended or does not run the
    // call within `limit`.
    template <class Call>
    auto onMain(Call call, std::chrono::seconds limit = callLimit) -> decltype(call());

    // Asks `ready` on the main thread every 50 ms until it answers true or
    // `limit` passes; the limit turns a hang into a failure, no speed is
    // judged.
    bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = callLimit);

    // Triggers "Quit Quillbank" in the tray's context menu (the event loop
    // is ended directly only when that menu cannot be found) and waits
    // (bounded) until the entry returned. True when it did.
    bool quit();
    // Whether the entry still runs.
    bool running() const;
    const TrayLaunch& launch() const { return launch_; }
    // The shell's milestone lines so far.
    std::vector<std::string> events() const;

    // On the main thread, while the application runs:
    // The tray icon's window, docked in the tray (the widget Qt's X11 tray
    // icon draws the icon in and gives the icon's tooltip); null while none.
    static QWidget* trayIconWindow();
    // The tray icon's tooltip, its spoken state; empty without a window.
    static std::string trayIconToolTip();
    // The tray's context menu (the one whose last action quits).
    static QMenu* contextMenu();
    // The dropdown's popup window once it has been opened, and the store
    // its content (the project list) shows.
    static QWidget* dropdownWindow();
    static std::shared_ptr<orvel_menu_bar::SyncStore> store();

private:
    void post(std::function<void()> task) const;

    // The process environment the entry reads, set for the launch; the
    // variables go back to what they were with it (also when the
    // application never showed).
    class LaunchEnvironment {
    public:
        explicit LaunchEnvironment(const TrayLaunch& launch);
        ~LaunchEnvironment();
        LaunchEnvironment(const LaunchEnvironment&) = delete;
        LaunchEnvironment& operator=(const LaunchEnvironment&) = delete;

    private:
        std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    };

    TrayLaunch launch_;
    LaunchEnvironment environment_;
    std::uint64_t launchNumber_ = 0;
};

template <class Call>
auto TrayApplication::onMain(Call call, std::chrono::seconds limit) -> decltype(call()) {
    using Result = decltype(call());
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> result = promise->get_future();
    post([promise, call = std::move(call)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                call();
                promise->set_value();
            } else {
                promise->set_value(call());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (result.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("the tray application did not run a call on its main thread within " +
                                 std::to_string(limit.count()) + " s");
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        // The task was dropped unrun with the application's queue.
        throw std::runtime_error("the tray application ended before it ran a call");
    }
}

}  // namespace orvel::system_end_to_end
