/*
 * Maps each error case to a fixed text, which the constructor copies into the runtime_error base.
 */
#include "Platform/WebAuthentication/WebAuthenticationSessionError.hpp"

#include <string>

namespace orvel::platform::web_authentication {

WebAuthenticationSessionError::WebAuthenticationSessionError(Case errorCase)
    : std::runtime_error(std::string(description(errorCase))), case_(errorCase) {}

std::string_view WebAuthenticationSessionError::description(Case errorCase) noexcept {
    switch (errorCase) {
        case Case::canceledLogin: return "The sign-in was canceled.";
        case Case::presentationContextNotProvided: return "No window was provided to present the sign-in.";
        case Case::presentationContextInvalid: return "The window provided cannot present the sign-in.";
    }
    // Reached only by a value outside the enumerators, such as a Case cast from 7.
    return "The sign-in session failed.";
}

}  // namespace orvel::platform::web_authentication
