// The production wiring of the application's entry: the process's bundle,
// environment, home and group containers, the per-user workspace, the tray
// application and what it runs on, the session bus, the agents on the user's service manager and the
// drive-domain lifecycle over the drive host's control socket, the sign-in
// callback handling over the application's own settings, and the trusted
// services' registration.

#include <sys/types.h>
#include <unistd.h>

#include <QApplication>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvelMenuBar/OrvelMenuBarApp/DesktopAuthSessionBroker.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarAppEnvironment.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"
#include "OrvelMenuBar/PermissionsView/PermissionFactsProbe.hpp"
#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"
#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "OrvelSyncModel/Teams/TeamManagementClient.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/ServiceManagement/ProcessSystemctlRunner.hpp"
#include "Platform/ServiceManagement/SystemctlServiceManagement.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/HostPlatformVersion.hpp"
#include "Platform/WebAuthentication/UnavailableWebAuthenticationSessionFactory.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Workspace/Qt/QtDesktopWorkspace.hpp"
#include "Platform/Workspace/Qt/QtPasteboard.hpp"
#include "Platform/Workspace/SocketWorkspace.hpp"
#include "Platform/Workspace/WorkspaceError.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/OrvelAppMain.hpp"
#include "Quillbank/DesktopEnrollURLHandler.hpp"
#include "Quillbank/Shell/ApplicationShell.hpp"
#include "Quillbank/Shell/EnrollCallbackRelay.hpp"
#include "Quillbank/Shell/QtMainExecutor.hpp"
#include "Quillbank/Shell/SessionBusApplication.hpp"
#include "Quillbank/Shell/ShellEvents.hpp"
#include "Quillbank/SystemAgentControl.hpp"
#include "Quillbank/SystemDriveOperations.hpp"
#include "Quillbank/TrustedServiceWiring.hpp"

namespace orvel::quillbank {

namespace {

// What the tray application runs on and asks of the machine, beside the
// Qt application: the main executor, a pool for worker calls and other
// blocking work, a timer thread, the desktop over Qt, HTTP over curl, the
// application's own settings file (where a web sign-in is armed; the
// sign-in callback consumes it), system randomness and the user's service
// manager.
struct ApplicationParts {
    platform::system::SystemRoots roots{"/", "/"};
    platform::bundle::BundleInfo bundle;
    std::string applicationID;
    std::shared_ptr<DiagnosticSink> standardError;
    // What the permission checklist reads beside the files: the main app
    // group, the process environment, the host's major version (which
    // orders the settings addresses) and the drive host's domain list, known
    // once the drive wiring exists (until then the list cannot be asked).
    std::optional<std::string> appGroupId;
    platform::system::Environment environment;
    int majorOSVersion = 0;
    std::shared_ptr<std::function<std::set<std::string>()>> registeredIdentifiers =
        std::make_shared<std::function<std::set<std::string>()>>();
    // The drive host's eviction of the drive's content, likewise known once
    // the drive wiring exists (until then nothing is evicted).
    std::shared_ptr<std::function<void(const sync_model::DomainConfig&)>> evictDriveContent =
        std::make_shared<std::function<void(const sync_model::DomainConfig&)>>();
};

// The Qt application, made only once the live or a demonstration runtime
// is certain: a refused second instance ends without starting Qt. The main
// executor is attached once the application exists (tasks posted earlier
// wait for it) and detached before it goes.
class ShellRuntime {
public:
    ShellRuntime(const platform::system::Environment& environment, std::shared_ptr<QtMainExecutor> mainExecutor,
                 ApplicationParts parts)
        : events_(std::make_shared<ShellEvents>(environment)),
          mainExecutor_(std::move(mainExecutor)),
          parts_(std::move(parts)) {}
    ~ShellRuntime() {
        mainExecutor_->detach();
        shell_.reset();
        // The process's sign-in broker holds the desktop and the main
        // executor of this application, and may hold a window: it goes
        // while the application still exists.
        orvel_menu_bar::DesktopAuthSessionBroker::resetShared();
        application_.reset();
    }
    ShellRuntime(const ShellRuntime&) = delete;
    ShellRuntime& operator=(const ShellRuntime&) = delete;

    QApplication& application() {
        if (!application_) {
            application_ = std::make_unique<QApplication>(argc_, argv_);
            QApplication::setQuitOnLastWindowClosed(false);
            mainExecutor_->attach(*application_);
        }
        return *application_;
    }
    // Builds the tray application from the hand-over members, so only once
    // the entry has set all of them (when the shell runs), and launches it.
    void showApplication() {
        application();
        if (!shell_) {
            shell_ = std::make_unique<ApplicationShell>(*events_, applicationEnvironment());
        }
        shell_->show();
    }
    // Brings the application forward; activations are handled in the event
    // loop, which runs only after the application is launched.
    void activate() {
        if (shell_) {
            shell_->activate();
        }
    }
    // URLs the entry took no handler for.
    void open(const std::vector<std::string>& urls) {
        if (shell_) {
            shell_->open(urls);
        }
    }
    std::weak_ptr<const ShellEvents> events() const { return events_; }

private:
    orvel_menu_bar::OrvelMenuBarAppEnvironment applicationEnvironment() {
        orvel_menu_bar::OrvelMenuBarAppEnvironment app;
        clock_ = std::make_shared<platform::system::SystemClock>();
        const auto desktop = std::make_shared<platform::workspace::QtDesktopWorkspace>();
        const auto background = std::make_shared<sync_model::ThreadPoolExecutor>(4);
        app.runtime = {mainExecutor_, background, std::make_shared<platform::system::ThreadScheduler>(), clock_,
                       desktop};
        app.roots = parts_.roots;
        app.bundle = parts_.bundle;
        app.appGroupID = parts_.appGroupId;
        // The dropdown's "free up space": the drive host is asked over its
        // control socket, never on the main thread.
        app.evictDriveContent = [background, evict = parts_.evictDriveContent](const sync_model::DomainConfig& config) {
            background->post([evict, config] {
                if (*evict) (*evict)(config);
            });
        };
        try {
            app.defaults = std::make_shared<platform::settings::JsonFileSettingsStore>(
                platform::settings::JsonFileSettingsStore::standardFile(parts_.roots.home(), parts_.applicationID));
        } catch (const platform::settings::SettingsError& error) {
            parts_.standardError->line(std::string("desktop-enroll \xE2\x80\x94 web sign-in is not available: ") +
                                       error.what());
        }
        app.random = std::make_shared<platform::crypto::SystemRandomSource>();
        // The application's clipboard, made here on the main thread.
        app.pasteboard = std::make_shared<platform::workspace::QtPasteboard>();
        app.http = std::make_shared<platform::http::CurlHttpSession>();
        // The teams client makes a session of its own.
        app.makeTeamsClient = [](const sync_model::CoordinatorCredentials& credentials) {
            return std::make_shared<sync_model::TeamManagementClient>(credentials.baseURL, credentials.token);
        };
        // The browser sign-in. This desktop has no web authentication
        // session, so the broker hands the address to the default browser,
        // which brings the callback back through the session bus.
        orvel_menu_bar::DesktopAuthSessionBroker::installShared(
            {std::make_shared<platform::web_authentication::UnavailableWebAuthenticationSessionFactory>(), desktop,
             mainExecutor_, [](std::string_view line) {
                 // The broker's lines come whole ("orvel: ... \n"): one write each.
                 [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
             }});
        app.startBrowserSignIn = [](const std::string& url) {
            orvel_menu_bar::DesktopAuthSessionBroker::shared().start(url);
        };
        systemctl_ = std::make_unique<platform::service_management::ProcessSystemctlRunner>(
            *clock_, std::chrono::seconds(5));
        app.serviceManagement =
            std::make_shared<platform::service_management::SystemctlServiceManagement>(*systemctl_);
        app.standardError = [sink = parts_.standardError](const std::string& line) { sink->line(line); };
        // The update check over the same HTTP session.
        app.fetchAvailableUpdate = [bundle = parts_.bundle, http = app.http](const std::optional<std::string>& base) {
            return orvel_menu_bar::fetchAvailableUpdate(base, bundle, *http);
        };
        // The permission checklist and its fixes.
        const orvel_menu_bar::PermissionProbeEnvironment probe{
            parts_.roots,
            parts_.appGroupId,
            parts_.environment,
            [list = parts_.registeredIdentifiers]() -> std::set<std::string> {
                if (!*list) throw std::runtime_error("the drive host is not connected");
                return (*list)();
            },
            [] { return sync_model::DomainRegistrationJournal::shared().last(); },
            app.serviceManagement,
        };
        app.collectPermissionFacts = [probe] { return orvel_menu_bar::collectPermissionFacts(probe); };
        auto fixes = std::make_shared<orvel_menu_bar::PermissionFixEnvironment>();
        fixes->desktop = desktop;
        fixes->serviceManagement = app.serviceManagement;
        fixes->majorOSVersion = parts_.majorOSVersion;
        app.applyPermissionFix = [fixes](const sync_model::PermissionRow::Fix& fix) {
            orvel_menu_bar::applyPermissionFix(fix, *fixes);
        };
        return app;
    }

    std::shared_ptr<ShellEvents> events_;
    std::shared_ptr<QtMainExecutor> mainExecutor_;
    ApplicationParts parts_;
    int argc_ = 1;
    char name_[10] = "quillbank";
    char* argv_[2] = {name_, nullptr};
    std::shared_ptr<platform::system::SystemClock> clock_;
    std::unique_ptr<platform::service_management::ProcessSystemctlRunner> systemctl_;
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<ApplicationShell> shell_;
};

void runWithSystemWiring();

}  // namespace

void OrvelAppMain::main() {
    try {
        runWithSystemWiring();
    } catch (const std::exception& error) {
        // No home folder, an executable that cannot be resolved: nothing can start.
        StandardErrorDiagnosticSink sink;
        sink.line(std::string("cannot start \xE2\x80\x94 ") + error.what());
        std::exit(1);
    }
}

namespace {

// The sign-in callback handling over the application's own settings file.
// The entry starts each callback on its own task pool, so the handler gets
// none (a pool reachable from its own tasks could be released by one of
// them). Throws SettingsError for an application id that names no file.
std::function<void(const std::string&)> makeEnrollCallbackHandler(const OrvelAppMainEnvironment& env,
                                                                   const std::string& applicationID,
                                                                   const SystemDrive& drive,
                                                                   const std::shared_ptr<DiagnosticSink>& sink) {
    DesktopEnrollEnvironment enroll;
    enroll.roots = env.roots;
    enroll.processIdentifier = env.processIdentifier;
    enroll.defaults = std::make_shared<platform::settings::JsonFileSettingsStore>(
        platform::settings::JsonFileSettingsStore::standardFile(env.roots.home(), applicationID));
    enroll.clock = std::make_shared<platform::system::SystemClock>();
    enroll.standardError = sink;
    // The drive configuration reads only the environment, the bundle and
    // the group containers.
    OrvelAppMainEnvironment configuration;
    configuration.bundle = env.bundle;
    configuration.containers = env.containers;
    configuration.environment = env.environment;
    enroll.launchDomainConfig = [entry = std::make_shared<const OrvelAppMain>(std::move(configuration))] {
        return entry->launchDomainConfig();
    };
    enroll.enqueueDriveOperation = [](sync_model::SerializedAsyncOperationQueue::Operation operation) {
        OrvelAppMain::driveQueue().enqueue(std::move(operation));
    };
    enroll.drive = drive.operations;
    enroll.ensureAgents = drive.ensureAgents;
    enroll.identityMigrationPreflight = drive.identityMigrationPreflight;
    return DesktopEnrollURLHandler(std::move(enroll)).callbackHandler();
}

void runWithSystemWiring() {
    const auto environment = platform::system::Environment::fromProcess();
    const auto sink = std::make_shared<StandardErrorDiagnosticSink>();
    const auto roots = platform::system::SystemRoots::fromEnvironment(environment);
    const uid_t uid = ::getuid();

    OrvelAppMainEnvironment env;
    env.bundle = AppBundle::ofExecutable("/proc/self/exe");
    env.containers = std::make_shared<platform::bundle::HomeGroupContainers>(roots);
    env.environment = environment;
    env.roots = roots;
    env.processIdentifier = ::getpid();
    const auto registry = platform::workspace::WorkspaceRegistry::forUser(environment, roots.home(), uid);
    env.workspace = std::make_shared<platform::workspace::SocketWorkspace>(registry);
    env.hostVersion = std::make_shared<platform::system::SystemdHostPlatformVersion>();
    env.standardError = sink;
    const auto mainExecutor = std::make_shared<QtMainExecutor>();
    env.mainExecutor = mainExecutor;
    const auto tasks = std::make_shared<sync_model::ThreadPoolExecutor>(2);
    env.tasks = tasks;

    const std::string busName = env.bundle.identifier().value_or("com.vorne.orvel.app");
    ApplicationParts parts{
        .roots = roots,
        .bundle = env.bundle.info,
        .applicationID = busName,
        .standardError = sink,
        .appGroupId = sync_model::AppGroup::id(
            sync_model::AppGroupSources{env.bundle.info, env.bundle.entitlements, *env.containers, environment}),
        .environment = environment,
        .majorOSVersion = env.hostVersion->current().majorVersion,
    };
    const auto registeredIdentifiers = parts.registeredIdentifiers;
    const auto evictDriveContent = parts.evictDriveContent;
    ShellRuntime shell(environment, mainExecutor, std::move(parts));

    std::unique_ptr<SessionBusApplication> bus;
    const auto makeBus = [&] {
        shell.application();
        bus = std::make_unique<SessionBusApplication>(busName, sink, [&shell] { shell.activate(); });
    };
    env.installGetURLHandler = [&](std::function<void(const std::string&)> handler) {
        makeBus();
        bus->installHandler(std::move(handler));
        bus->publish();
    };

    std::unique_ptr<platform::workspace::ActivationListener> listener;
    env.announceRunningInstance = [&, identifier = env.bundle.identifier()] {
        if (!identifier) {
            return;
        }
        try {
            // An activation answered before the application exists waits in
            // the main executor until it does.
            listener = std::make_unique<platform::workspace::ActivationListener>(
                registry, *identifier, ::getpid(), [mainExecutor, &shell](platform::workspace::ActivationOptions) {
                    mainExecutor->post([&shell] { shell.activate(); });
                });
        } catch (const platform::workspace::WorkspaceError& error) {
            sink->line(std::string("later launches cannot bring this instance forward \xE2\x80\x94 ") +
                       error.what());
        }
    };
    env.pendingUpgradeRestart = [roots, sources = env.containers, info = env.bundle.info,
                                 entitlements = env.bundle.entitlements, environment] {
        const sync_model::AppGroupSources groups{info, entitlements, *sources, environment};
        return sync_model::FileProviderIdentityMigration::pendingUpgradeRestart(
            sync_model::IdentityMigrationEnvironment::system(roots, sync_model::AppGroup::containerURL(groups)));
    };

    SystemDriveMachine driveMachine;
    auto& agentMachine = driveMachine.agents;
    agentMachine.home = roots.home();
    agentMachine.bundle = env.bundle.bundleURL;
    agentMachine.info = env.bundle.info;
    agentMachine.entitlements = env.bundle.entitlements;
    agentMachine.containers = env.containers;
    agentMachine.environment = environment;
    agentMachine.uid = uid;
    agentMachine.clock = std::make_shared<platform::system::SystemClock>();
    agentMachine.diagnostics = sink;
    driveMachine.roots = roots;
    driveMachine.fileProvider = std::make_shared<platform::file_provider::SocketFileProviderSystem>(
        platform::file_provider::DriveControlSocketContext{environment, roots.home(), uid});
    driveMachine.log = std::make_shared<platform::log::StderrSink>();
    driveMachine.registrarStandardError = std::make_shared<platform::log::PlainStderrSink>();
    driveMachine.mainExecutor = mainExecutor;
    const auto drive = makeSystemDrive(std::move(driveMachine));
    *registeredIdentifiers = drive.registeredIdentifiers;
    *evictDriveContent = drive.evictDriveContent;
    env.drive = drive.operations;
    // Takes the agents lock itself; the restart action passes it to the
    // repair as its agent step.
    env.ensureAgents = drive.ensureAgents;
    env.waitForCompatibleDaemon = drive.waitForCompatibleDaemon;

    // The sign-in callback handling. The web sign-in arms its pending
    // sign-in in the application's own settings, which the callback uses up.
    // Tasks may outlive the shell: the relay holds its events weakly.
    std::function<void(const std::string&)> handleCallback;
    try {
        handleCallback = makeEnrollCallbackHandler(env, busName, drive, sink);
    } catch (const platform::settings::SettingsError& error) {
        sink->line(std::string("desktop-enroll \xE2\x80\x94 sign-in callbacks are not available: ") + error.what());
    }
    env.handleEnrollCallback = EnrollCallbackRelay(shell.events(), std::move(handleCallback));
    // The trusted services' registration (the entry installs these hooks
    // only where the host can run them). Approving a unit is the user's own
    // step: the application says how, on standard error.
    const auto trusted = makeTrustedServiceHooks(systemTrustedServiceMachine(
        [sink](const platform::service_registration::ServiceUnit& unit) {
            const bool user = unit.domain == platform::service_registration::ServiceDomain::user;
            sink->line(std::string("to approve ") + unit.name + ", run: systemctl " + (user ? "--user " : "") +
                        "enable --now " + unit.name);
        },
        sink));
    env.makeTrustedRegistration = trusted.makeTrustedRegistration;
    env.openTrustedServiceApproval = trusted.openTrustedServiceApproval;
    env.runShell = [&] {
        if (!bus) {
            // A runtime that installed no URL handler takes no sign-in
            // callbacks of its own: its opened URLs go to the application
            // delegate, which hands them to the sign-in hook only when one
            // is set. It holds the bus name so that the bus brings them here
            // rather than starting another instance for each.
            makeBus();
            bus->declineUrls([&shell](const std::vector<std::string>& urls) { shell.open(urls); });
            bus->publish();
        }
        shell.showApplication();
        shell.application().exec();
    };

    // The hooks handed to the user interface hold the entry's pools and
    // parts of this wiring: release them while those still exist (also when
    // the entry throws), not at static destruction.
    struct LaunchHooksRelease {
        LaunchHooksRelease() = default;
        LaunchHooksRelease(const LaunchHooksRelease&) = delete;
        LaunchHooksRelease& operator=(const LaunchHooksRelease&) = delete;
        ~LaunchHooksRelease() { orvel_menu_bar::OrvelMenuBarApp::reset(); }
    } releaseHooks;
    OrvelAppMain app(std::move(env));
    app.run();
    // The listener and bus object go before the application they post to.
    listener.reset();
    bus.reset();
}

}  // namespace

}  // namespace orvel::quillbank
