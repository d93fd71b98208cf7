/*
 * Declares the interface through which callers obtain a sign-in session without naming the class
 * behind it.
 */
#pragma once

#include <memory>
#include <string>

#include "Platform/WebAuthentication/WebAuthenticationSession.hpp"

namespace orvel::platform::web_authentication {

// Makes the platform's web authentication sessions.
class WebAuthenticationSessionFactory {
public:
    virtual ~WebAuthenticationSessionFactory() = default;

    // The completion is fixed here, while the provider and the preference are set on the returned
    // session.
    virtual std::shared_ptr<WebAuthenticationSession> makeSession(std::string url, std::string callbackURLScheme,
                                                                  WebAuthenticationSessionCompletion completion) = 0;
};

}  // namespace orvel::platform::web_authentication
