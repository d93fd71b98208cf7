/*
 * Supplies sessions that can be set up like real ones but whose start() returns false every time.
 * The provider, the address and the completion are all dropped.
 */
#include "Platform/WebAuthentication/UnavailableWebAuthenticationSessionFactory.hpp"

namespace orvel::platform::web_authentication {

namespace {

class UnavailableSession final : public WebAuthenticationSession {
public:
    void setPresentationContextProvider(WebAuthenticationPresentationContextProviding*) override {}
    void setPrefersEphemeralWebBrowserSession(bool prefersEphemeral) override { ephemeral_ = prefersEphemeral; }
    bool prefersEphemeralWebBrowserSession() const override { return ephemeral_; }
    bool start() override { return false; }

private:
    // Kept only so that the getter returns what was set; start() does not consult it.
    bool ephemeral_ = false;
};

}  // namespace

std::shared_ptr<WebAuthenticationSession> UnavailableWebAuthenticationSessionFactory::makeSession(
    std::string, std::string, WebAuthenticationSessionCompletion) {
    // Nothing is kept: the completion could never be called.
    return std::make_shared<UnavailableSession>();
}

}  // namespace orvel::platform::web_authentication
