#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace orvel::platform::web_authentication {

// The window a session's sign-in sheet is shown over.
using PresentationAnchor = QWidget*;

// Gives a session the window to present its sign-in over, when it starts.
class WebAuthenticationPresentationContextProviding {
public:
    virtual ~WebAuthenticationPresentationContextProviding() = default;
    virtual PresentationAnchor presentationAnchor() = 0;
};

// How a session ends: the callback address the service redirected to, or
// none with the error (a WebAuthenticationSessionError, or another error of
// the platform). Called at most once, on any thread.
using WebAuthenticationSessionCompletion =
    std::function<void(std::optional<std::string> callbackURL, std::exception_ptr error)>;

// A browser sign-in at an address that ends when the service redirects to
// the callback scheme. Set the provider and the preference before start().
class WebAuthenticationSession {
public:
    virtual ~WebAuthenticationSession() = default;

    // Not owned: the provider must outlive the session's start.
    virtual void setPresentationContextProvider(WebAuthenticationPresentationContextProviding* provider) = 0;
    // True: a private browser session without the browser's cookies.
    virtual void setPrefersEphemeralWebBrowserSession(bool prefersEphemeral) = 0;
    virtual bool prefersEphemeralWebBrowserSession() const = 0;
    // Shows the sign-in. False when it cannot be shown; the completion is
    // then never called.
    virtual bool start() = 0;
};

}  // namespace orvel::platform::web_authentication
