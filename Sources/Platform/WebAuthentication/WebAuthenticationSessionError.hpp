#pragma once

#include <stdexcept>
#include <string_view>

namespace orvel::platform::web_authentication {

// Why a web authentication session ended without a callback. The codes are
// the platform's numbers of the cases; the description is a fixed text per
// case and never holds the session's address.
class WebAuthenticationSessionError : public std::runtime_error {
public:
    enum class Case : int {
        // The user closed the sign-in before it finished.
        canceledLogin = 1,
        // No presentation context provider was set before the start.
        presentationContextNotProvided = 2,
        // The provider gave no window that can present the sign-in.
        presentationContextInvalid = 3,
    };

    explicit WebAuthenticationSessionError(Case errorCase);

    Case errorCase() const noexcept { return case_; }
    int code() const noexcept { return static_cast<int>(case_); }
    // The same text as what().
    std::string_view localizedDescription() const noexcept { return description(case_); }

    static std::string_view description(Case errorCase) noexcept;

private:
    Case case_;
};

}  // namespace orvel::platform::web_authentication
