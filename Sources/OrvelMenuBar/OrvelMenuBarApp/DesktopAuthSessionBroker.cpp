#include "OrvelMenuBar/OrvelMenuBarApp/DesktopAuthSessionBroker.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QWindow>
#include <QWidget>

#include <cstdio>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/ApplicationWindows.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "Platform/WebAuthentication/UnavailableWebAuthenticationSessionFactory.hpp"
#include "Platform/WebAuthentication/WebAuthenticationSessionError.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using platform::web_authentication::PresentationAnchor;
using platform::web_authentication::WebAuthenticationSessionError;

DesktopAuthSessionBrokerEnvironment unavailableEnvironment() {
    return DesktopAuthSessionBrokerEnvironment{
        std::make_shared<platform::web_authentication::UnavailableWebAuthenticationSessionFactory>(),
        nullptr,
        nullptr,
        [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); },
    };
}

std::unique_ptr<DesktopAuthSessionBroker>& sharedBroker() {
    static std::unique_ptr<DesktopAuthSessionBroker> broker;
    return broker;
}

// The description of a session's error, or none for a cancel by the user.
std::optional<std::string> describeUnlessCanceled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WebAuthenticationSessionError& sessionError) {
        if (sessionError.errorCase() == WebAuthenticationSessionError::Case::canceledLogin) return std::nullopt;
        return std::string(sessionError.localizedDescription());
    } catch (...) {
        // Another error's own text may hold the sign-in address, and with it
        // the state nonce: the line carries a fixed text instead.
        return std::string(DesktopAuthSessionBroker::sessionFailedDescription);
    }
}

// What a session asks for its window. It lives as long as the process and
// asks the process's broker at the time, so a session that outlives the
// broker that started it (replaced by installShared) never reaches a broker
// that is gone.
class SharedBrokerPresentation final
    : public platform::web_authentication::WebAuthenticationPresentationContextProviding {
public:
    PresentationAnchor presentationAnchor() override { return DesktopAuthSessionBroker::shared().presentationAnchor(); }
};

SharedBrokerPresentation& sharedBrokerPresentation() {
    static SharedBrokerPresentation provider;
    return provider;
}

}  // namespace

DesktopAuthSessionBroker::DesktopAuthSessionBroker(DesktopAuthSessionBrokerEnvironment environment)
    : environment_(std::move(environment)) {}

DesktopAuthSessionBroker::~DesktopAuthSessionBroker() {
    // A broker outliving the application (the process's, at exit) leaves
    // the window to the ending process.
    if (fallbackWindow_ && QCoreApplication::instance()) delete fallbackWindow_.data();
}

DesktopAuthSessionBroker& DesktopAuthSessionBroker::shared() {
    auto& broker = sharedBroker();
    if (!broker) broker = std::make_unique<DesktopAuthSessionBroker>(unavailableEnvironment());
    return *broker;
}

void DesktopAuthSessionBroker::installShared(DesktopAuthSessionBrokerEnvironment environment) {
    sharedBroker() = std::make_unique<DesktopAuthSessionBroker>(std::move(environment));
}

void DesktopAuthSessionBroker::resetShared() { sharedBroker().reset(); }

void DesktopAuthSessionBroker::start(const std::string& url) {
    std::shared_ptr<platform::web_authentication::WebAuthenticationSession> started;
    if (environment_.sessions) {
        // The completion may come on any thread: it only hands the end to
        // the main thread, where the process's broker (not necessarily this
        // one) handles it.
        auto main = environment_.main;
        started = environment_.sessions->makeSession(
            url, std::string(sync_model::DesktopEnrollCallback::callbackScheme),
            [main](std::optional<std::string> callbackURL, std::exception_ptr error) {
                if (!main) return;
                main->post([callbackURL = std::move(callbackURL), error = std::move(error)]() mutable {
                    DesktopAuthSessionBroker::shared().finish(std::move(callbackURL), std::move(error));
                });
            });
    }
    if (started) {
        started->setPresentationContextProvider(&sharedBrokerPresentation());
        // Shares the browser's cookies and sign-in state.
        started->setPrefersEphemeralWebBrowserSession(false);
    }
    session = started;
    if (started && started->start()) return;
    session = nullptr;
    if (environment_.desktop) environment_.desktop->openURL(url);
}

void DesktopAuthSessionBroker::finish(std::optional<std::string> callbackURL, std::exception_ptr error) {
    session = nullptr;
    if (callbackURL) {
        if (OrvelMenuBarApp::handleSignInCallback) OrvelMenuBarApp::handleSignInCallback(*callbackURL);
        return;
    }
    if (!error) return;
    const auto description = describeUnlessCanceled(error);
    if (!description || !environment_.writeStandardError) return;
    environment_.writeStandardError(std::string(endedWithoutCallbackPrefix) + *description + "\n");
}

PresentationAnchor DesktopAuthSessionBroker::presentationAnchor() {
    // A window just hidden can stay the active one until the window system
    // says otherwise; it cannot show a sign-in.
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active;
    // The windows in the order they were made.
    for (QWidget* widget : orderedTopLevelWidgets()) {
        if (widget->isVisible() && widget->windowHandle()->isVisible()) return widget;
    }
    if (!fallbackWindow_) fallbackWindow_ = new QWidget();
    return fallbackWindow_.data();
}

}  // namespace orvel::orvel_menu_bar
