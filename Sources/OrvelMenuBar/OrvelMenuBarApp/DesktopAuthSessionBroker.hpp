#pragma once

#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/WebAuthentication/WebAuthenticationSession.hpp"
#include "Platform/WebAuthentication/WebAuthenticationSessionFactory.hpp"
#include "Platform/Workspace/DesktopWorkspace.hpp"

namespace orvel::orvel_menu_bar {

// What the browser sign-in runs on.
struct DesktopAuthSessionBrokerEnvironment {
    // Makes the platform's sign-in sessions.
    std::shared_ptr<platform::web_authentication::WebAuthenticationSessionFactory> sessions;
    // Opens the sign-in address in the default browser when no session can
    // start; none: the address is not opened.
    std::shared_ptr<platform::workspace::DesktopWorkspace> desktop;
    // The main thread, where a session's end is handled.
    std::shared_ptr<sync_model::MainExecutor> main;
    // Writes one line to standard error.
    std::function<void(std::string_view line)> writeStandardError;
};

// Runs the browser sign-in of this computer: the sign-in address in a web
// authentication session that ends at the "quillbank-auth" callback, whose
// address goes to OrvelMenuBarApp::handleSignInCallback; the default browser
// when no session can start. Main thread only.
class DesktopAuthSessionBroker final
    : public platform::web_authentication::WebAuthenticationPresentationContextProviding {
public:
    explicit DesktopAuthSessionBroker(DesktopAuthSessionBrokerEnvironment environment);
    ~DesktopAuthSessionBroker() override;
    DesktopAuthSessionBroker(const DesktopAuthSessionBroker&) = delete;
    DesktopAuthSessionBroker& operator=(const DesktopAuthSessionBroker&) = delete;

    // The process's broker: the one installed last, or before any is, one
    // whose sessions never start and that opens no browser.
    static DesktopAuthSessionBroker& shared();
    // Makes the process's broker from the application's environment,
    // replacing the earlier one. A session of the earlier broker still ends
    // through the new one.
    static void installShared(DesktopAuthSessionBrokerEnvironment environment);
    // Back to the broker of a process that installed none.
    static void resetShared();

    // Starts a session for the sign-in address, replacing a running one; when
    // it cannot start, opens the address in the default browser. The session
    // asks the process's broker of the time for its window.
    void start(const std::string& url);
    // A session's end: hands a callback address to the sign-in hook (dropped
    // when none is set); a cancel or an end without anything is silent; any
    // other error is one line on standard error, with the session error's
    // description or, for an error of another type, `sessionFailedDescription`
    // (its own text may hold the sign-in address).
    void finish(std::optional<std::string> callbackURL, std::exception_ptr error);
    // The active window; else the first visible top-level window; else an
    // empty window the broker makes and keeps.
    platform::web_authentication::PresentationAnchor presentationAnchor() override;

    static constexpr std::string_view endedWithoutCallbackPrefix =
        "orvel: desktop-auth session ended without a callback: ";
    static constexpr std::string_view sessionFailedDescription = "The sign-in session failed.";

    // The running session, or none.
    std::shared_ptr<platform::web_authentication::WebAuthenticationSession> session;

private:
    DesktopAuthSessionBrokerEnvironment environment_;
    // The window made when no other could anchor a session; it stays for the
    // next one.
    QPointer<QWidget> fallbackWindow_;
};

}  // namespace orvel::orvel_menu_bar
