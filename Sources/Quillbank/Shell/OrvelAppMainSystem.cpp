// The production wiring of the application's entry: the process's bundle,
// environment, home and group containers, the per-user workspace, the Qt
// shell and the session bus. What later subsystems provide (the drive
// operations, the sign-in callback handling, the agents, the trusted
// registration) is wired here as each lands; until then each says once on
// standard error that it is not available.

#include <sys/types.h>
#include <unistd.h>

#include <QApplication>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "Platform/Workspace/SocketWorkspace.hpp"
#include "Platform/Workspace/WorkspaceError.hpp"
#include "Quillbank/OrvelAppMain.hpp"
#include "Quillbank/Shell/QtMainExecutor.hpp"
#include "Quillbank/Shell/SessionBusApplication.hpp"
#include "Quillbank/Shell/ShellEvents.hpp"
#include "Quillbank/Shell/TrayShell.hpp"

namespace orvel::quillbank {

namespace {

class UnavailableDriveOperations final : public DriveOperations {
public:
    explicit UnavailableDriveOperations(std::shared_ptr<DiagnosticSink> sink) : sink_(std::move(sink)) {}
    void registerDriveDomain(const sync_model::DomainConfig&) override { report(); }
    void hideSignedOutDrive(const sync_model::DomainConfig&) override { report(); }
    void repairDriveDomain(const sync_model::DomainConfig&, std::function<void()>, std::function<void()>) override {
        report();
    }

private:
    void report() { sink_->line("drive domain operations are not available in this build"); }
    std::shared_ptr<DiagnosticSink> sink_;
};

// The Qt application, made only once the live or a demonstration runtime
// is certain: a refused second instance ends without starting Qt.
class ShellRuntime {
public:
    explicit ShellRuntime(const platform::system::Environment& environment) : events_(environment) {}

    QApplication& application() {
        if (!application_) {
            application_ = std::make_unique<QApplication>(argc_, argv_);
            QApplication::setQuitOnLastWindowClosed(false);
            tray_ = std::make_unique<TrayShell>(events_);
        }
        return *application_;
    }
    // Made on first use, after the hand-over members are set.
    TrayShell& tray() {
        application();
        return *tray_;
    }
    const ShellEvents& events() const { return events_; }

private:
    ShellEvents events_;
    int argc_ = 1;
    char name_[10] = "quillbank";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<TrayShell> tray_;
};

void runWithSystemWiring();

}  // namespace

void OrvelAppMain::main() {
    try {
        runWithSystemWiring();
    } catch (const std::exception& error) {
        // No home folder, an unreadable bundle: nothing can start.
        StandardErrorDiagnosticSink sink;
        sink.line(std::string("cannot start \xE2\x80\x94 ") + error.what());
        std::exit(1);
    }
}

namespace {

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
    env.drive = std::make_shared<UnavailableDriveOperations>(sink);
    const auto mainExecutor = std::make_shared<QtMainExecutor>();
    env.mainExecutor = mainExecutor;
    const auto tasks = std::make_shared<sync_model::ThreadPoolExecutor>(2);
    env.tasks = tasks;

    ShellRuntime shell(environment);
    env.handleEnrollCallback = [sink, &shell](const std::string&) {
        shell.events().write("url-received");
        sink->line("desktop-enroll \xE2\x80\x94 sign-in callbacks are not available in this build");
    };

    std::unique_ptr<SessionBusApplication> bus;
    const std::string busName = env.bundle.identifier().value_or("com.vorne.orvel.app");
    env.installGetURLHandler = [&](std::function<void(const std::string&)> handler) {
        shell.application();
        bus = std::make_unique<SessionBusApplication>(busName, sink, [&shell] { shell.tray().raisePopup(); });
        bus->installHandler(std::move(handler));
        bus->publish();
    };

    std::unique_ptr<platform::workspace::ActivationListener> listener;
    env.announceRunningInstance = [&, identifier = env.bundle.identifier()] {
        if (!identifier) {
            return;
        }
        try {
            listener = std::make_unique<platform::workspace::ActivationListener>(
                registry, *identifier, ::getpid(), [mainExecutor, &shell](platform::workspace::ActivationOptions) {
                    mainExecutor->post([&shell] { shell.tray().raisePopup(); });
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
    env.ensureAgents = [sink] { sink->line("agent installation is not available in this build"); };
    env.waitForCompatibleDaemon = [](double) {};
    env.runShell = [&] {
        shell.application();
        shell.tray().show();
        shell.application().exec();
    };

    OrvelAppMain app(std::move(env));
    app.run();
    // The listener and bus object go before the application they post to.
    listener.reset();
    bus.reset();
}

}  // namespace

}  // namespace orvel::quillbank
