#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QApplication>
#include <QPixmapCache>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstdlib>
#include <iostream>

#include "OrvelMenuBar/EncryptDriveView/RecoverDriveKeyView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/MenuBarExtra.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarOpenURLDelegate.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelView.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

std::shared_ptr<sync_model::DaemonClient> OrvelMenuBarApp::daemonClient;
bool OrvelMenuBarApp::isDemo = true;
std::function<void(const std::string&)> OrvelMenuBarApp::handleSignInCallback;
std::function<void()> OrvelMenuBarApp::reconcileDrive;
std::function<bool()> OrvelMenuBarApp::upgradeRestartPending;
std::function<std::optional<sync_model::TrustedServiceHostState>()> OrvelMenuBarApp::trustedServiceState;
std::function<void(OrvelMenuBarApp::TrustedStateHandler)> OrvelMenuBarApp::registerTrustedServices;
std::function<void()> OrvelMenuBarApp::openTrustedServiceApproval;
std::optional<std::string> OrvelMenuBarApp::launchNotice;

void OrvelMenuBarApp::reset() {
    daemonClient.reset();
    isDemo = true;
    handleSignInCallback = nullptr;
    reconcileDrive = nullptr;
    upgradeRestartPending = nullptr;
    trustedServiceState = nullptr;
    registerTrustedServices = nullptr;
    openTrustedServiceApproval = nullptr;
    launchNotice.reset();
}

namespace {

OrvelMenuBarOpenURLDelegate::Environment delegateEnvironment(const OrvelMenuBarAppEnvironment& environment) {
    OrvelMenuBarOpenURLDelegate::Environment delegate;
    delegate.main = environment.runtime.main;
    delegate.timer = environment.runtime.timer;
    return delegate;
}

}  // namespace

std::shared_ptr<sync_model::FakeDaemonClient> OrvelMenuBarApp::demoClient(const std::filesystem::path& home) {
    return std::make_shared<sync_model::FakeDaemonClient>(sync_model::FakeDaemonClient::sampleRepos(home / "Sites"),
                                                          /*reachable=*/true);
}

const std::shared_ptr<SyncStore>& OrvelMenuBarApp::LazyStore::get() {
    if (!value_) value_ = make_();
    return value_;
}

OrvelMenuBarApp::OrvelMenuBarApp(OrvelMenuBarAppEnvironment environment)
    : openURLDelegate(OrvelMenuBarOpenURLDelegate::make(delegateEnvironment(environment))),
      store([this, client = daemonClient ? daemonClient
                                         : std::shared_ptr<sync_model::DaemonClient>(
                                               demoClient(environment.roots.home()))] {
          // The flag as it is when the store is first needed.
          return SyncStore::make(client, OrvelMenuBarApp::isDemo, environment_.runtime);
      }),
      environment_(std::move(environment)) {}

OrvelMenuBarApp::OrvelMenuBarApp(std::shared_ptr<sync_model::DaemonClient> client, bool isDemo,
                                 OrvelMenuBarAppEnvironment environment)
    : openURLDelegate(OrvelMenuBarOpenURLDelegate::make(delegateEnvironment(environment))),
      store([this, client = std::move(client), isDemo] {
          return SyncStore::make(client, isDemo, environment_.runtime);
      }),
      environment_(std::move(environment)) {}

OrvelMenuBarApp::~OrvelMenuBarApp() {
    menuBarExtra_.reset();
    delete setupWindow_.data();
}

void OrvelMenuBarApp::launch() {
    if (launched_) return;
    launched_ = true;
    // A tray application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // The tray item is made even without a tray: the icon docks as soon as
    // a tray appears (a panel that starts after the application). Until
    // then the setup window stands in, opened at launch.
    MenuBarExtra::Environment extra;
    extra.icon = {environment_.bundle, environment_.roots};
    extra.dropdown = environment_.panels.dropdown;
    if (!extra.dropdown) {
        extra.dropdown = [this](std::shared_ptr<SyncStore> shown, QWidget* parent) -> QWidget* {
            ApplicationDropdownActions actions;
            actions.openWindow = [this](std::string_view id) {
                // The popup would keep the keyboard and mouse from the window.
                menuBarExtra_->hideDropdown();
                openWindow(id);
            };
            actions.quit = [this] { quit(); };
            actions.availableHeight = [this] { return menuBarExtra_->availableHeight(); };
            return new RepoListView(std::move(shown), applicationDropdownEnvironment(environment_, std::move(actions)),
                                    parent);
        };
    }
    extra.openSetupWindow = [this] { openSetupWindow(); };
    extra.quit = [this] { quit(); };
    menuBarExtra_ = std::make_unique<MenuBarExtra>(store.get(), std::move(extra));
    menuBarExtra_->show();
    // The store runs from launch, registered for the drive-domain hooks, as
    // the setup window's start-up task would start it: the window opens only
    // when asked for here, and until the store runs the icon tells nothing
    // of the worker. A channel without the live runtime starts nothing (the
    // window would not start it either); the dropdown still starts it when
    // shown.
    if (!launchNotice) {
        SyncStore::shared = store.get();
        store.get()->start();
    }
    if (!trayAvailable()) openSetupWindow();
    openURLDelegate->applicationDidFinishLaunching();
}

void OrvelMenuBarApp::run() {
    const auto& made = store.get();
    daemonClient = made->client;
    isDemo = made->demoBadge.value().isDemo;
    launch();
    const int status = environment_.exec ? environment_.exec() : QApplication::exec();
    if (quitRequested_) {
        (void)status;
        return;
    }
    writeError(std::string(unexpectedReturnMessage));
    if (environment_.abort) {
        environment_.abort();
        return;
    }
    std::abort();
}

namespace {

void releaseDrawingMemory() {
    QPixmapCache::clear();
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace

void OrvelMenuBarApp::openWindow(std::string_view id) {
    if (id != panelWindowID) return;
    if (setupWindow_ && !setupWindow_->isVisible()) {
        // Closed, its deletion still queued (closing clears the attribute
        // and queues it): the window is gone for the user.
        setupWindow_->deleteLater();
        setupWindow_ = nullptr;
    }
    if (!setupWindow_) {
        auto environment = setupWindowEnvironment();
        setupWindow_ = environment_.panels.setupView
                           ? environment_.panels.setupView(store.get(), std::move(environment))
                           : new QuillbankSetupView(store.get(), std::move(environment));
        if (!setupWindow_) setupWindow_ = new QWidget();
        // A closed window is gone: its refresh stops with it, and the next
        // opening makes a new window with fresh state.
        setupWindow_->setAttribute(Qt::WA_DeleteOnClose);
        // A tray application spends its life with no window open: what the
        // window drew (cached pixmaps, freed heap) goes back with it.
        QObject::connect(setupWindow_, &QObject::destroyed, [] { releaseDrawingMemory(); });
        setupWindow_->setObjectName(
            QString::fromUtf8(panelWindowID.data(), static_cast<qsizetype>(panelWindowID.size())));
        setupWindow_->setWindowTitle(QString::fromStdString(sync_model::Brand::productName()));
        if (setupWindow_->minimumSize() != setupWindow_->maximumSize()) {
            setupWindow_->resize(setupWindowWidth, setupWindowHeight);
        }
    }
    setupWindow_->show();
    setupWindow_->raise();
    setupWindow_->activateWindow();
}

bool OrvelMenuBarApp::trayAvailable() const {
    return environment_.systemTrayAvailable ? environment_.systemTrayAvailable()
                                            : QSystemTrayIcon::isSystemTrayAvailable();
}

void OrvelMenuBarApp::activate() {
    // The tray item exists even where no tray runs: the dropdown only where
    // its icon can be seen, else the setup window.
    if (menuBarExtra_ && trayAvailable()) {
        menuBarExtra_->showDropdown();
    } else {
        openSetupWindow();
    }
    openURLDelegate->bringWindowsForward();
}

void OrvelMenuBarApp::quit() {
    quitRequested_ = true;
    if (environment_.quit) {
        environment_.quit();
        return;
    }
    QCoreApplication::quit();
}

QWidget* OrvelMenuBarApp::setupWindow() const { return setupWindow_.data(); }

MenuBarExtra* OrvelMenuBarApp::menuBarExtra() const { return menuBarExtra_.get(); }

SetupWindowEnvironment OrvelMenuBarApp::setupWindowEnvironment() const {
    SetupWindowEnvironment setup{
        .roots = environment_.roots,
        .bundle = environment_.bundle,
        .main = environment_.runtime.main,
        .background = environment_.runtime.background,
        .timer = environment_.runtime.timer,
        .clock = environment_.runtime.clock,
        .defaults = environment_.defaults,
        .random = environment_.random,
        .desktop = environment_.runtime.desktop,
        .startBrowserSignIn = environment_.startBrowserSignIn,
        .fetchAvailableUpdate = environment_.fetchAvailableUpdate,
        .collectPermissionFacts = environment_.collectPermissionFacts,
        .applyPermissionFix = environment_.applyPermissionFix,
        .makeTeamsClient = environment_.makeTeamsClient,
        .panels = environment_.panels.setup,
    };
    if (!setup.panels.teamsPanel) {
        setup.panels.teamsPanel = [](std::shared_ptr<sync_model::TeamManagementViewModel> model,
                                     std::function<void()> reconnect, QWidget* parent) -> QWidget* {
            return new TeamsPanelView(std::move(model), std::move(reconnect), parent);
        };
    }
    installRecoverDriveKey(setup.panels);
    return setup;
}

void OrvelMenuBarApp::writeError(const std::string& line) const {
    if (environment_.standardError) {
        environment_.standardError(line);
    } else {
        std::cerr << line << '\n' << std::flush;
    }
}

}  // namespace orvel::orvel_menu_bar
