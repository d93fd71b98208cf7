/*
 * Turns the reason for a failed read into an exception whose text is the bare case name, without
 * path or content.
 */
#include "OrvelSyncModel/Accounts/CredentialsFileReadError.hpp"

namespace orvel::sync_model {

CredentialsFileReadError::CredentialsFileReadError(Case errorCase)
    : std::runtime_error(std::string(caseName(errorCase))), case_(errorCase) {}

std::string_view CredentialsFileReadError::caseName(Case errorCase) noexcept {
    switch (errorCase) {
        case Case::symbolicLink: return "symbolicLink";
        case Case::notRegularFile: return "notRegularFile";
        case Case::tooLarge: return "tooLarge";
        case Case::unreadable: return "unreadable";
        case Case::invalidUtf8: return "invalidUtf8";
    }
    // Only a value outside the enumerators gets here; it reads as the general failure.
    return "unreadable";
}

}  // namespace orvel::sync_model
