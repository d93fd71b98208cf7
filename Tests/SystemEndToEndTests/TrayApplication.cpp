/*
 * Runs the application's real entry on the process's main thread while the calling thread drives
 * it. Construction swaps the environment, launches the entry through MainThread and polls the
 * events file until a "tray-shown" line appears; the launch number it gets back is what later
 * calls use to ask whether that entry has returned. Work on widgets is queued to Qt's event loop
 * by post, and the static finders look the widgets up afresh each time. Quitting is triggered
 * inside that loop, then waited for from outside.
 */
#include "SystemEndToEndTests/TrayApplication.hpp"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMetaObject>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "Quillbank/OrvelAppMain.hpp"
#include "SystemEndToEndTests/EndToEndProcess.hpp"

namespace orvel::system_end_to_end {

namespace {

using TrayClock = std::chrono::steady_clock;

// The variables the entry's wiring reads that the launch decides, and those
// that would point it elsewhere than the test's system.
constexpr const char* trayVariables[] = {"HOME",   "XDG_RUNTIME_DIR", "QUILLBANK_SHELL_EVENTS", "QT_QPA_PLATFORM",
                                         "ORVEL_DAEMON_SOCKET", "ORVEL_TEAMID", "WAYLAND_DISPLAY"};

// contextMenu compares this for equality with a menu's last action, so if the two wordings part,
// the menu is not found and quit() ends the event loop directly.
std::string quitTitle() { return "Quit " + sync_model::Brand::productName(); }

}  // namespace

// Every listed variable is cleared first, so the ones not set again below are absent for the entry
// instead of inherited from the test run.
TrayApplication::LaunchEnvironment::LaunchEnvironment(const TrayLaunch& launch) {
    for (const char* variable : trayVariables) {
        const char* value = std::getenv(variable);
        // An unset variable is kept as nullopt and an empty one as "", so the destructor can
        // restore the difference.
        saved_.emplace_back(variable, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(variable);
    }
    ::setenv("HOME", launch.home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", launch.runtimeFolder.c_str(), 1);
    ::setenv("QUILLBANK_SHELL_EVENTS", launch.eventsFile.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

// Runs after ~TrayApplication's body, so quit() has done its waiting before the variables change
// back.
TrayApplication::LaunchEnvironment::~LaunchEnvironment() {
    for (const auto& [variable, value] : saved_) {
        if (value) {
            ::setenv(variable.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(variable.c_str());
        }
    }
}

// environment_ reads the member launch_, not the moved-from parameter; this relies on launch_
// being declared first.
TrayApplication::TrayApplication(TrayLaunch launch) : launch_(std::move(launch)), environment_(launch_) {
    const auto number = MainThread::shared().launch([] {
        quillbank::OrvelAppMain::main();
        // The entry's host lease is held for the life of a process; this
        // process runs one application after another, each on a home of its
        // own, so the lease goes with its application.
        quillbank::OrvelAppMain::hostLease().reset();
    });
    if (!number) throw std::runtime_error("another tray application still runs on the main thread");
    launchNumber_ = *number;

    const auto end = TrayClock::now() + std::chrono::seconds(90);
    while (true) {
        // The events are read before the return check, so an entry that showed its tray and
        // returned straight after still counts as started.
        for (const std::string& line : events()) {
            if (line.rfind("tray-shown", 0) == 0) return;
        }
        if (MainThread::shared().returned(launchNumber_)) {
            throw std::runtime_error("the tray application's entry returned before its tray showed");
        }
        if (TrayClock::now() > end) {
            // A constructor that throws gets no destructor call, so the entry has to be ended
            // here, while environment_ still holds.
            quit();
            throw std::runtime_error("the tray application did not show its tray within 90 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TrayApplication::~TrayApplication() { quit(); }

// Only queues the task and returns; onMain's promise carries the result back to the waiting
// thread.
void TrayApplication::post(std::function<void()> task) const {
    if (MainThread::shared().returned(launchNumber_)) throw std::runtime_error("the tray application has ended");
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) throw std::runtime_error("the tray application has no Qt application");
    QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

// The limit is looked at only after a false answer, so `ready` is asked at least once. One ask may
// itself take up to callLimit: with a 60 s limit, an ask begun at 59 s can last until 119 s. What
// `ready` throws comes out here.
bool TrayApplication::waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto end = TrayClock::now() + limit;
    while (true) {
        if (onMain([&ready] { return ready(); })) return true;
        if (TrayClock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool TrayApplication::quit() {
    if (launchNumber_ == 0) return true;
    if (MainThread::shared().returned(launchNumber_)) return true;
    try {
        onMain([] {
            QAction* quit = nullptr;
            // back() needs a non-empty list, which contextMenu guarantees for any menu it returns.
            if (QMenu* menu = contextMenu()) quit = menu->actions().back();
            if (quit != nullptr) {
                quit->trigger();
            } else {
                QCoreApplication::quit();
            }
        });
    } catch (const std::exception&) {
        // Ended meanwhile: the wait below says so.
    }
    // onMain's return only means the quit was requested; the entry still has to leave its event
    // loop and clean up.
    return MainThread::shared().waitForReturn(launchNumber_, std::chrono::seconds(60));
}

bool TrayApplication::running() const {
    return launchNumber_ != 0 && !MainThread::shared().returned(launchNumber_);
}

// A file that does not exist yet gives no lines, which the constructor's first polls rely on.
std::vector<std::string> TrayApplication::events() const {
    std::ifstream in(launch_.eventsFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

QWidget* TrayApplication::trayIconWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("QSystemTrayIconSys")) return widget;
    }
    return nullptr;
}

std::string TrayApplication::trayIconToolTip() {
    const QWidget* window = trayIconWindow();
    return window != nullptr ? window->toolTip().toStdString() : std::string();
}

QMenu* TrayApplication::contextMenu() {
    const QString quit = QString::fromStdString(quitTitle());
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* menu = qobject_cast<QMenu*>(widget);
        if (menu != nullptr && !menu->actions().isEmpty() && menu->actions().back()->text() == quit) return menu;
    }
    return nullptr;
}

// Hidden top-level widgets are listed too, so finding the popup does not mean it is open now.
QWidget* TrayApplication::dropdownWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("dropdown-popup")) return widget;
    }
    return nullptr;
}

std::shared_ptr<orvel_menu_bar::SyncStore> TrayApplication::store() {
    QWidget* dropdown = dropdownWindow();
    if (dropdown == nullptr) return nullptr;
    const auto* list = dropdown->findChild<orvel_menu_bar::RepoListView*>();
    return list != nullptr ? list->store : nullptr;
}

}  // namespace orvel::system_end_to_end
