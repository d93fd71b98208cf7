/*
 * Builds the message from the case name and the text, and keeps both parts so that errors can be
 * compared without parsing what().
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedConsumeAuthorityError.hpp"

namespace orvel::trusted_ipc {

// The base is initialised before the members, so the message copies the text before it is moved
// into text_.
TrustedConsumeAuthorityError::TrustedConsumeAuthorityError(Case c, std::string text)
    : std::runtime_error(std::string(caseName(c)) + "(" + text + ")"), case_(c), text_(std::move(text)) {}

std::string_view TrustedConsumeAuthorityError::caseName(Case c) noexcept {
    switch (c) {
        case Case::durabilityInsufficient: return "durabilityInsufficient";
        case Case::operatedAuthorityUnavailable: return "operatedAuthorityUnavailable";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace orvel::trusted_ipc
