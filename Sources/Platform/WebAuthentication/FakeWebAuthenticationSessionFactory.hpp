#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/WebAuthentication/WebAuthenticationSessionFactory.hpp"

namespace orvel::platform::web_authentication {

// A session of the fake factory: records what it was made and set up with,
// and ends the way a test says, from any thread.
class FakeWebAuthenticationSession final : public WebAuthenticationSession {
public:
    FakeWebAuthenticationSession(std::string url, std::string callbackURLScheme,
                                 WebAuthenticationSessionCompletion completion, bool refusesStart);

    void setPresentationContextProvider(WebAuthenticationPresentationContextProviding* provider) override;
    void setPrefersEphemeralWebBrowserSession(bool prefersEphemeral) override;
    bool prefersEphemeralWebBrowserSession() const override;
    // Refused as the factory was told when the session was made, or without
    // a provider; otherwise asks the provider for its window and runs.
    bool start() override;

    const std::string& url() const { return url_; }
    const std::string& callbackURLScheme() const { return callbackURLScheme_; }
    int startCalls() const;
    bool isRunning() const;
    bool anchorAsked() const;
    PresentationAnchor anchor() const;
    // Asks the provider for its window again, as a platform session may
    // while it runs (to show its sheet once more); null without a provider.
    PresentationAnchor askAnchorAgain();
    // The ephemeral preference as it was when start() was called.
    std::optional<bool> ephemeralAtStart() const;

    // Ends the running session through its completion, on the calling
    // thread. Each is false (and calls nothing) when the session is not
    // running: never started, refused, or already ended.
    bool completeWithCallback(std::string callbackURL);
    bool cancel();  // canceledLogin
    bool failWith(std::exception_ptr error);
    bool completeWithNothing();  // no callback and no error

private:
    bool end(std::optional<std::string> callbackURL, std::exception_ptr error);

    const std::string url_;
    const std::string callbackURLScheme_;
    const bool refusesStart_;
    mutable std::mutex mutex_;
    WebAuthenticationSessionCompletion completion_;
    WebAuthenticationPresentationContextProviding* provider_ = nullptr;
    bool ephemeral_ = false;
    std::optional<bool> ephemeralAtStart_;
    int startCalls_ = 0;
    bool running_ = false;
    bool anchorAsked_ = false;
    PresentationAnchor anchor_ = nullptr;
};

// Makes fake sessions and keeps every one it made, in order.
class FakeWebAuthenticationSessionFactory final : public WebAuthenticationSessionFactory {
public:
    std::shared_ptr<WebAuthenticationSession> makeSession(std::string url, std::string callbackURLScheme,
                                                          WebAuthenticationSessionCompletion completion) override;

    // Sessions made from now on refuse to start.
    void setRefusesStart(bool refuses);
    std::vector<std::shared_ptr<FakeWebAuthenticationSession>> sessions() const;
    // The last session made; null before the first.
    std::shared_ptr<FakeWebAuthenticationSession> lastSession() const;

private:
    mutable std::mutex mutex_;
    bool refusesStart_ = false;
    std::vector<std::shared_ptr<FakeWebAuthenticationSession>> sessions_;
};

}  // namespace orvel::platform::web_authentication
