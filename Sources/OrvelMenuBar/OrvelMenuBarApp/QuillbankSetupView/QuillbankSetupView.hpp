#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SetupWindowEnvironment.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/Permissions/PermissionRow.hpp"
#include "OrvelSyncModel/Permissions/PermissionsReport.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Teams/TeamManagementViewModel.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostState.hpp"
#include "Platform/System/RepeatingTimer.hpp"

class QDialog;
class QLabel;
class QMessageBox;
class QPushButton;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;

class PermissionsSectionView;
class SyncStore;

// The setup window ("quillbank-panel"): signs this computer in, shows whether
// the application, the account, the drive and the installed version are in
// order, registers the trusted mode services, fixes permissions, manages
// teams and offers updates.
//
// Threading: every field is read and written on the main thread (the
// environment's main executor). Blocking work (the update request, the
// permission probe, the store's worker calls) runs on the background executor
// and posts its result back. Posted work holds the window weakly: work for a
// window that is gone is dropped. The window redraws from its fields: after
// each change of its own fields and after every published change of the
// store, one coalesced redraw is posted to the main executor.
//
// While `OrvelMenuBarApp::launchNotice` is set the window starts no store and
// offers no sign-in, drive, permissions or teams; only the trusted mode
// services, Refresh and the update check keep working.
class QuillbankSetupView : public QWidget {
public:
    // Called on the main thread when an operation that waits has ended.
    using Completion = std::function<void()>;

    // Reads the sign-in state once; starts nothing until the window is shown.
    // Reopening the setup window makes a new window with fresh fields.
    QuillbankSetupView(std::shared_ptr<SyncStore> store, SetupWindowEnvironment environment,
                       QWidget* parent = nullptr);
    ~QuillbankSetupView() override;
    QuillbankSetupView(const QuillbankSetupView&) = delete;
    QuillbankSetupView& operator=(const QuillbankSetupView&) = delete;

    // --- Fields, in this order ---
    const std::shared_ptr<SyncStore> store;
    sync_model::DesktopCredentialStatus authStatus;
    // The teams panel's model, made once per window with no client.
    const std::shared_ptr<sync_model::TeamManagementViewModel> teamsModel;
    // The automatic sign-in has been started in this window.
    bool didAutoStartSignIn = false;
    bool isCheckingForUpdate = false;
    // The newer build found by the last successful check.
    std::optional<QuillbankAvailableUpdate> availableUpdate;
    // While present, the update prompt is shown.
    std::optional<QuillbankAvailableUpdate> updatePrompt;
    std::optional<sync_model::PermissionsReport> permissionsReport;
    std::optional<sync_model::TrustedServiceHostState> trustedServiceState;
    bool trustedServiceRegistrationInFlight = false;
    // While present, the drive-key recovery panel is shown for this folder.
    std::optional<std::string> recoverPath;
    // Every 2 seconds while the window is shown (stopped while it is hidden
    // or closed); its ticks post refresh(true).
    std::unique_ptr<platform::system::RepeatingTimer> refreshTimer;

    // The injected machine.
    const SetupWindowEnvironment& environment() const noexcept { return env_; }

    // --- Operations (main thread) ---
    // Arms a pending sign-in and hands its address to the browser sign-in.
    void startSignIn();
    // Starts the sign-in once per window while this computer is signed out.
    void autoStartSignInIfNeeded();
    // Attaches (or detaches) the teams client and loads the teams.
    void configureTeams();
    // Reads the trusted mode services' state; a failure stays until the
    // services are enabled or wait for approval.
    void refreshTrustedServiceState();
    // Asks for the registration of the trusted mode services.
    void requestTrustedServiceRegistration();
    // The periodic refresh (true) and the Refresh button (false).
    void refresh(bool fromTimer);
    // Recomputes the permission checklist from a fresh probe. One probe runs
    // at a time: asked while one runs, exactly one more probe follows it for
    // all the refreshes asked meanwhile. `done` runs once a probe started at
    // or after the call has ended.
    void refreshPermissions(Completion done = {});
    // Carries out a permission row's fix, then refreshes the checklist.
    void performPermissionFix(const sync_model::PermissionRow::Fix& fix);
    // Shows the drive folder in the file manager; nothing when none is found.
    void openDriveFolder();
    // Raises and activates every visible window of the application.
    void bringWindowsForward();
    // The Update button: checks for an update while none is known, else
    // opens the known update's download address.
    void startUpdateOrDownload();
    // Checks for an update; a check asked for while one runs is dropped.
    // `done` runs once the check has ended (at once when it was dropped).
    void checkForUpdate(bool showPrompt, Completion done = {});
    // Reads the credentials file into `authStatus`.
    void readSignInState();

    // The prompt's answers; both clear `updatePrompt` and leave
    // `availableUpdate` alone.
    void downloadFromUpdatePrompt();
    void dismissUpdatePrompt();

    // --- Computed texts ---
    std::string trustedServiceStatusText() const;
    std::optional<std::string> trustedServiceActionTitle() const;
    bool canRequestTrustedServiceRegistration() const;
    std::string_view trustedServiceSymbol() const;
    std::string driveStatusText() const;
    std::string_view driveStatusSymbol() const;
    std::string versionText() const;
    std::string headerSubtitle() const;
    // Whether the worker is unreachable while an upgrade restart is pending.
    bool restartPending() const;

    // One status row: symbol, title and value, one accessibility element
    // labelled "<title>: <value>".
    static QWidget* statusRow(std::string_view symbol, std::string_view title, std::string_view value,
                              QWidget* parent = nullptr);

    // Posts one redraw from the fields (coalesced with any already posted).
    void fieldsChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Brings one window to the front (raise, then activate).
    virtual void orderFront(QWidget& window);

private:
    struct Parts;

    // Whether this window still exists when posted work runs.
    std::weak_ptr<void> alive() const { return lifetime_; }
    // Posts `work` to the main executor; dropped when the window is gone.
    void postMain(std::function<void()> work);

    void appear();
    void runLaunchTask();
    void startRefreshTimer();
    void stopRefreshTimer();

    void buildLayout();
    void render();
    void renderHeader();
    void renderStatusRows();
    void renderTrustedSection();
    void renderMiddleSection();
    void renderNoticeLine();
    void renderActionRow();
    void renderUpdatePrompt();
    void renderRecoverySheet();
    void finishCheck(std::optional<QuillbankAvailableUpdate> answer, bool failed, bool showPrompt,
                     const Completion& done);

    SetupWindowEnvironment env_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    // One render per turn of the main executor, whatever asked for it.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
    // Whether the running `refreshTimer` still counts: cleared when it is
    // stopped, so a tick already posted by it is dropped.
    std::shared_ptr<bool> timerLive_;
    // The permission probes started, and the newest whose report is shown.
    std::uint64_t permissionsProbesStarted_ = 0;
    std::uint64_t permissionsProbeShown_ = 0;
    // A probe is running; refreshes asked meanwhile wait for one more probe
    // after it, with their completions.
    bool permissionsProbeRunning_ = false;
    bool permissionsProbeAgain_ = false;
    std::vector<Completion> permissionsProbeAgainDone_;
    void startPermissionsProbe(std::vector<Completion> done);
    std::unique_ptr<Parts> parts_;
};

}  // namespace orvel::orvel_menu_bar
