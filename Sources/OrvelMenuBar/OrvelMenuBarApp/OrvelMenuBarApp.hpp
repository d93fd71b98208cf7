#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarAppEnvironment.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SetupWindowEnvironment.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostState.hpp"

namespace orvel::orvel_menu_bar {

class MenuBarExtra;
class OrvelMenuBarOpenURLDelegate;
class SyncStore;

// The tray application: its two scenes (the setup window and the tray item
// with its dropdown) over one store, its delegate, and the launch
// configuration the application entry hands over.
//
// The launch configuration (the statics): the entry writes these on the main
// thread before the interface runs; the interface reads them there when it
// needs them. An empty std::function is a hook that is not set: its control
// does nothing, and an unset restart question answers false.
//
// An instance lives on the main thread, with the QApplication.
class OrvelMenuBarApp {
public:
    // Receives the services' state on the main thread.
    using TrustedStateHandler = std::function<void(sync_model::TrustedServiceHostState)>;

    // The worker client the store is built over; none: the demonstration worker.
    static std::shared_ptr<sync_model::DaemonClient> daemonClient;
    // Whether that client is the demonstration worker.
    static bool isDemo;
    // Finishes a browser sign-in from its callback URL.
    static std::function<void(const std::string& url)> handleSignInCallback;
    // Repairs the drive domain (the background-sync-down row's fix).
    static std::function<void()> reconcileDrive;
    // Whether an upgrade restart of the drive is pending.
    static std::function<bool()> upgradeRestartPending;
    static std::function<std::optional<sync_model::TrustedServiceHostState>()> trustedServiceState;
    // Starts the registration and returns; the handler gets the resulting
    // state on the main thread.
    static std::function<void(TrustedStateHandler)> registerTrustedServices;
    static std::function<void()> openTrustedServiceApproval;
    // The notice of a release channel in which the live runtime does not run.
    static std::optional<std::string> launchNotice;

    // Every value back to its value at start (as in a fresh process).
    static void reset();

    // The identifier of the setup window (its object name).
    static constexpr std::string_view panelWindowID = "quillbank-panel";
    // The message of the fatal stop when the event loop ends unasked.
    static constexpr std::string_view unexpectedReturnMessage = "OrvelMenuBarApp.main() returned unexpectedly";
    // The setup window's size, in device-independent pixels.
    static constexpr int setupWindowWidth = 460;
    static constexpr int setupWindowHeight = 710;

    // The demonstration worker: reachable, seeded with the three
    // demonstration projects in the "Sites" folder of `home`.
    static std::shared_ptr<sync_model::FakeDaemonClient> demoClient(const std::filesystem::path& home);

    // The store, made on first use by the closure the application sets up,
    // then kept for the application's life.
    class LazyStore {
    public:
        explicit LazyStore(std::function<std::shared_ptr<SyncStore>()> make) : make_(std::move(make)) {}
        const std::shared_ptr<SyncStore>& get();
        bool isMade() const noexcept { return value_ != nullptr; }

    private:
        std::function<std::shared_ptr<SyncStore>()> make_;
        std::shared_ptr<SyncStore> value_;
    };

    // Over the handed-over client (`daemonClient`, else the demonstration
    // worker); the store takes `isDemo` as it is when the store is made.
    explicit OrvelMenuBarApp(OrvelMenuBarAppEnvironment environment);
    // Over `client` with the given flag.
    OrvelMenuBarApp(std::shared_ptr<sync_model::DaemonClient> client, bool isDemo,
                    OrvelMenuBarAppEnvironment environment);
    ~OrvelMenuBarApp();
    OrvelMenuBarApp(const OrvelMenuBarApp&) = delete;
    OrvelMenuBarApp& operator=(const OrvelMenuBarApp&) = delete;

    // The fields, in this order.
    const std::shared_ptr<OrvelMenuBarOpenURLDelegate> openURLDelegate;
    LazyStore store;

    // Builds the scenes: the tray item, shown; with no tray on the desktop
    // the setup window instead. Starts the store and registers it as
    // `SyncStore::shared` (unless `launchNotice` is set), then tells the
    // delegate the launch is done. Once only; the application quits only
    // when asked (closing the setup window leaves it running).
    void launch();
    // The alternative entry: hands the store's client and flag back to the
    // statics, launches and runs the event loop. Returns only after the user
    // quit; an event loop that ends unasked is a fatal stop.
    void run();

    // Opens the window of `id` (only "quillbank-panel" exists): brings the
    // open one to the front, or makes a new one when none is open. A closed
    // setup window is deleted, so each opening after a close starts afresh;
    // there is never more than one.
    void openWindow(std::string_view id);
    void openSetupWindow() { openWindow(panelWindowID); }
    // Another launch asked this one to come forward: the dropdown (the setup
    // window while no tray runs), then every window to the front.
    void activate();
    // Ends the event loop.
    void quit();

    // The setup window while one is open (null once it is closed).
    QWidget* setupWindow() const;
    // The tray item, once the scenes are built (made even while no tray
    // runs: its icon docks once one starts).
    MenuBarExtra* menuBarExtra() const;
    // What the setup window gets, assembled from the application's parts.
    SetupWindowEnvironment setupWindowEnvironment() const;

private:
    void writeError(const std::string& line) const;
    // Whether the desktop runs a tray now (asked afresh: one may start later).
    bool trayAvailable() const;

    OrvelMenuBarAppEnvironment environment_;
    // Owned by itself: deleted when closed.
    QPointer<QWidget> setupWindow_;
    std::unique_ptr<MenuBarExtra> menuBarExtra_;
    bool launched_ = false;
    bool quitRequested_ = false;
};

}  // namespace orvel::orvel_menu_bar
