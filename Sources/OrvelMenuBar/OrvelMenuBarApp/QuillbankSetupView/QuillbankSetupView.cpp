/*
 * Drives the setup window's life: showing it reads the sign-in state, starts the store and begins
 * a periodic refresh, which hiding or destroying the window stops. A tick travels from the timer
 * through the main executor into refresh, which re-reads the credentials, queues a permission
 * probe and reconnects the store if needed. Changes of fields and of the store meet in one
 * coalesced request that ends in render. A launch notice cuts this short: the store is not started
 * and ticks do nothing.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/ApplicationWindows.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"

#include <QApplication>
#include <QHideEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>

#include <atomic>
#include <chrono>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/SetupViewParts.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

namespace {

constexpr auto refreshInterval = std::chrono::seconds(2);

}  // namespace

// Members initialise in declaration order: `teamsModel` comes before `env_`, so it copies its
// executors before `environment` is moved from, while `renderRequest_` comes after `env_` and can
// use it.
QuillbankSetupView::QuillbankSetupView(std::shared_ptr<SyncStore> store, SetupWindowEnvironment environment,
                                       QWidget* parent)
    : QWidget(parent),
      store(std::move(store)),
      teamsModel(sync_model::TeamManagementViewModel::create(nullptr, environment.main, environment.background)),
      env_(std::move(environment)),
      renderRequest_(std::make_unique<CoalescedRedraw>(env_.main, [this] { render(); })),
      parts_(std::make_unique<Parts>()) {
    setObjectName(QStringLiteral("quillbank-panel"));
    setWindowTitle(QString::fromStdString(sync_model::Brand::productName()));
    readSignInState();
    buildLayout();
    // The parameter `store` hides the member and was moved from, hence the explicit `this->`.
    if (this->store) {
        storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    }
    render();
}

// Virtual calls from QWidget's destructor no longer reach this class's hideEvent, so a window
// destroyed while shown has to stop its timer here.
QuillbankSetupView::~QuillbankSetupView() { stopRefreshTimer(); }

void QuillbankSetupView::postMain(std::function<void()> work) {
    env_.main->post([weak = alive(), work = std::move(work)] {
        if (weak.lock()) work();
    });
}

void QuillbankSetupView::fieldsChanged() { renderRequest_->request(); }

void QuillbankSetupView::readSignInState() {
    authStatus = sync_model::DesktopCredentialStatus::load(sync_model::DesktopCredentialStatus::defaultEnvFileURL(env_.roots));
    fieldsChanged();
}

// --- Lifecycle ---

void QuillbankSetupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        // Back from the window system's hiding (minimised, another
        // desktop): only the refresh resumes.
        startRefreshTimer();
        return;
    }
    appear();
    postMain([this] { runLaunchTask(); });
    startRefreshTimer();
}

// The window refreshes only while it is on screen: hidden or closed, it
// probes nothing and reconnects nothing.
void QuillbankSetupView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopRefreshTimer();
}

void QuillbankSetupView::appear() {
    readSignInState();
    refreshTrustedServiceState();
    bringWindowsForward();
    // With a notice set, the steps above still run, but no permission probe, automatic sign-in or
    // teams setup follows.
    if (OrvelMenuBarApp::launchNotice) return;
    postMain([this] { refreshPermissions(); });
    autoStartSignInIfNeeded();
    configureTeams();
}

void QuillbankSetupView::runLaunchTask() {
    if (OrvelMenuBarApp::launchNotice || !store) {
        refreshTrustedServiceState();
        return;
    }
    SyncStore::shared = store;
    store->start([weak = alive(), this] {
        // The raw `this` may dangle when the store answers, so the weak handle is tested before
        // any member is touched.
        if (!weak.lock()) return;
        if (!OrvelMenuBarApp::launchNotice) postMain([this] { refreshPermissions(); });
        refreshTrustedServiceState();
        checkForUpdate(true);
    });
}

void QuillbankSetupView::startRefreshTimer() {
    // A second show without a hide between keeps the running timer instead of adding another.
    if (refreshTimer || !env_.timer) return;
    auto live = std::make_shared<bool>(true);
    timerLive_ = live;
    // The timer runs once at once and then every period; the window's
    // refresh waits a whole period first, so that first run is skipped.
    auto first = std::make_shared<std::atomic<bool>>(true);
    refreshTimer = std::make_unique<platform::system::RepeatingTimer>(
        env_.timer, refreshInterval, [first, live, main = env_.main, weak = alive(), this] {
            if (first->exchange(false)) return;
            main->post([weak, live, this] {
                // `live` is read and cleared on the main thread only.
                if (!weak.lock() || !*live || OrvelMenuBarApp::launchNotice) return;
                refresh(true);
            });
        });
}

void QuillbankSetupView::stopRefreshTimer() {
    // The flag is cleared before the pointer is dropped, because posted ticks share it. Each start
    // makes a new flag, so after a quick hide and show an old tick still finds its own flag false
    // and cannot count for the new timer.
    if (timerLive_) *timerLive_ = false;
    timerLive_.reset();
    if (refreshTimer) refreshTimer->cancel();
    refreshTimer.reset();
}

// --- Refresh ---

void QuillbankSetupView::refresh(bool fromTimer) {
    if (OrvelMenuBarApp::launchNotice) {
        refreshTrustedServiceState();
        return;
    }
    readSignInState();
    postMain([this] { refreshPermissions(); });
    refreshTrustedServiceState();
    if (!store) return;
    if (fromTimer) {
        // A tick reconnects only when signed in with an error recorded; the Refresh button
        // reconnects regardless and sets up the teams again afterwards.
        if (authStatus.isSignedIn && store->lastError.value()) {
            postMain([this] {
                // The tick's reading may be stale by now: a live subscription
                // that has recovered needs no reconnect.
                if (store->token && !store->lastError.value()) return;
                store->reconnect();
            });
        }
    } else {
        postMain([this] {
            store->reconnect([weak = alive(), this] {
                if (weak.lock()) configureTeams();
            });
        });
    }
}

void QuillbankSetupView::bringWindowsForward() {
    for (QWidget* window : orderedTopLevelWidgets()) {
        if (canBecomeKey(*window)) orderFront(*window);
    }
}

void QuillbankSetupView::orderFront(QWidget& window) {
    window.raise();
    window.activateWindow();
}

void QuillbankSetupView::keyPressEvent(QKeyEvent* event) {
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the numeric keypad carries KeypadModifier, which is masked out so that it counts as
    // a plain Return; Shift+Return keeps its modifier and goes to the base class.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (isReturn && modifiers == Qt::NoModifier && !parts_->signIn->isHidden() && parts_->signIn->isEnabled()) {
        parts_->signIn->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace orvel::orvel_menu_bar
