// The application side of QuillbankTrayMemoryBench: the tray application
// (OrvelMenuBarApp) on the parts the quillbank executable gives it (the Qt
// main thread, a pool of four for worker calls, a timer thread, the desktop
// over Qt, HTTP over curl, a settings file in the home, the user's service
// manager), over the demonstration worker holding 500 projects.
//
// Once launched it starts the store and waits until the 500 projects are
// listed (with --dropdown: opens the dropdown, which starts the store, and
// closes it once they are), opens the setup window once and closes it; then
// it writes "tray-shown" to the file named by QUILLBANK_SHELL_EVENTS and
// idles until it is ended. On the offscreen platform, which has no tray, the
// tray item is built all the same.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/MenuBarExtra.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/ServiceManagement/ProcessSystemctlRunner.hpp"
#include "Platform/ServiceManagement/SystemctlServiceManagement.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Workspace/Qt/QtDesktopWorkspace.hpp"
#include "Quillbank/Shell/QtMainExecutor.hpp"

namespace {

namespace sm = orvel::sync_model;
namespace platform = orvel::platform;
using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::OrvelMenuBarAppEnvironment;

constexpr std::size_t projectCount = 500;

std::vector<sm::RepoStatus> projects(const std::filesystem::path& sites) {
    std::vector<sm::RepoStatus> list;
    list.reserve(projectCount);
    for (std::size_t i = 0; i < projectCount; ++i) {
        const std::string id = "project-" + std::to_string(i);
        list.push_back(sm::RepoStatus{id, "Project " + std::to_string(i), (sites / id).string(),
                                      sm::RepoSyncState::live(), std::nullopt, true, true});
    }
    return list;
}

void writeReady() {
    if (const char* path = std::getenv("QUILLBANK_SHELL_EVENTS"); path && *path) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(fd, "tray-shown\n", 11);
            ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const char* homeVariable = std::getenv("HOME");
    const std::filesystem::path home = homeVariable && *homeVariable ? homeVariable : "/tmp";

    const auto mainExecutor = std::make_shared<orvel::quillbank::QtMainExecutor>();
    mainExecutor->attach(application);
    const auto clock = std::make_shared<platform::system::SystemClock>();
    const auto desktop = std::make_shared<platform::workspace::QtDesktopWorkspace>();
    platform::service_management::ProcessSystemctlRunner systemctl(*clock, std::chrono::seconds(5));

    OrvelMenuBarAppEnvironment environment;
    environment.runtime = {mainExecutor, std::make_shared<sm::ThreadPoolExecutor>(4),
                           std::make_shared<platform::system::ThreadScheduler>(), clock, desktop};
    environment.roots = platform::system::SystemRoots(home, "/");
    environment.defaults = std::make_shared<platform::settings::JsonFileSettingsStore>(
        platform::settings::JsonFileSettingsStore::standardFile(home, "com.vorne.orvel.app"));
    environment.random = std::make_shared<platform::crypto::SystemRandomSource>();
    environment.http = std::make_shared<platform::http::CurlHttpSession>();
    // The setup window starts a web sign-in when it first shows signed out:
    // a benchmark opens no browser.
    environment.startBrowserSignIn = [](const std::string&) {};
    environment.serviceManagement =
        std::make_shared<platform::service_management::SystemctlServiceManagement>(systemctl);
    if (QApplication::platformName() == QStringLiteral("offscreen")) {
        environment.systemTrayAvailable = [] { return true; };
    }

    const auto worker = std::make_shared<sm::FakeDaemonClient>(projects(home / "Sites"));
    OrvelMenuBarApp app(worker, true, std::move(environment));
    app.launch();

    const bool withDropdown = argc > 1 && std::string(argv[1]) == "--dropdown";

    // The store started (by the dropdown, or directly), then the setup
    // window once; every step on the event loop.
    QTimer poll;
    QTimer::singleShot(0, &application, [&] {
        auto* extra = app.menuBarExtra();
        if (withDropdown && extra != nullptr) {
            extra->showDropdown();
        } else {
            app.store.get()->start();
        }
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, &application, [&] {
            if (app.store.get()->repos.value().size() < projectCount) return;
            poll.stop();
            if (auto* extra = app.menuBarExtra(); extra != nullptr && extra->dropdownWindow() != nullptr) {
                extra->dropdownWindow()->close();
            }
            app.openSetupWindow();
            QTimer::singleShot(200, &application, [&] {
                if (QWidget* window = app.setupWindow()) window->close();
                QTimer::singleShot(0, &application, writeReady);
            });
        });
        poll.start();
    });
    const int status = QApplication::exec();
    mainExecutor->detach();
    return status;
}
