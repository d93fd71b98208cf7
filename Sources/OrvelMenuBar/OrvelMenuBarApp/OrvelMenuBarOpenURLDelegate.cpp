/*
 * Pulls the application's windows to the front at launch and forwards opened URLs to the static
 * sign-in hook. The constructor replaces an empty activation or window-list hook with the local
 * defaults, so later code calls both unchecked; `main` and `timer` get no default and must be
 * supplied. A launch activates at once, then each timer delay posts a main-thread task that ends
 * in bringWindowsForward.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarOpenURLDelegate.hpp"

#include <QApplication>
#include <QWidget>

#include "OrvelMenuBar/OrvelMenuBarApp/ApplicationWindows.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// The application's windows in the order they were made.
std::vector<QWidget*> topLevelWindows() { return orderedTopLevelWidgets(); }

void activateFrontWindow() {
    if (QWidget* active = QApplication::activeWindow()) {
        active->activateWindow();
        return;
    }
    // Searched from the back because the list is in creation order: of windows A, B and C, where C
    // cannot take the focus, B is activated.
    const auto windows = topLevelWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (canBecomeKey(**it)) {
            (*it)->activateWindow();
            return;
        }
    }
}

}  // namespace

std::shared_ptr<OrvelMenuBarOpenURLDelegate> OrvelMenuBarOpenURLDelegate::make(Environment environment) {
    // The private constructor is out of reach of std::make_shared; the shared owner made here is
    // what lets weak_from_this() yield a usable pointer later.
    return std::shared_ptr<OrvelMenuBarOpenURLDelegate>(new OrvelMenuBarOpenURLDelegate(std::move(environment)));
}

OrvelMenuBarOpenURLDelegate::OrvelMenuBarOpenURLDelegate(Environment environment)
    : environment_(std::move(environment)) {
    if (!environment_.activateApplication) environment_.activateApplication = activateFrontWindow;
    if (!environment_.windows) environment_.windows = topLevelWindows;
}

void OrvelMenuBarOpenURLDelegate::activate() { environment_.activateApplication(); }

void OrvelMenuBarOpenURLDelegate::applicationDidFinishLaunching() {
    activate();
    for (const auto delay : {firstPassDelay, secondPassDelay}) {
        // The timer's thread only posts; the pass runs on the main thread.
        environment_.timer->schedule(delay, [weak = weak_from_this(), main = environment_.main] {
            main->post([weak] {
                // A pending pass does not keep the delegate alive: if it is gone by then, the pass
                // does nothing.
                if (const auto delegate = weak.lock()) delegate->bringWindowsForward();
            });
        });
    }
}

void OrvelMenuBarOpenURLDelegate::bringWindowsForward() {
    activate();
    for (QWidget* window : environment_.windows()) {
        if (window == nullptr || !canBecomeKey(*window)) continue;
        window->raise();
        window->activateWindow();
    }
}

void OrvelMenuBarOpenURLDelegate::application(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        // Read per URL: the hook is the entry's, set before the application runs.
        if (OrvelMenuBarApp::handleSignInCallback) OrvelMenuBarApp::handleSignInCallback(url);
    }
}

}  // namespace orvel::orvel_menu_bar
