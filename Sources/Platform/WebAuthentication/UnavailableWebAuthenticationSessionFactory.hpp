#pragma once

#include <memory>
#include <string>

#include "Platform/WebAuthentication/WebAuthenticationSessionFactory.hpp"

namespace orvel::platform::web_authentication {

// Linux has no web authentication session: the sessions made here never
// start (start() is false) and never complete, so callers take their
// browser path.
class UnavailableWebAuthenticationSessionFactory final : public WebAuthenticationSessionFactory {
public:
    std::shared_ptr<WebAuthenticationSession> makeSession(std::string url, std::string callbackURLScheme,
                                                          WebAuthenticationSessionCompletion completion) override;
};

}  // namespace orvel::platform::web_authentication
