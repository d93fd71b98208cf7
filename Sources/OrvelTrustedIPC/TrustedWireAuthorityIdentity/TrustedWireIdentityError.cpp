/*
 * Builds the error's message from its case name and text, for example
 * "staleReceipt(durableSequence)".
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

// The base class is initialised first, so the message has read `text` before it is moved into the
// member.
TrustedWireIdentityError::TrustedWireIdentityError(Case c, std::string text)
    : std::runtime_error(std::string(caseName(c)) + "(" + text + ")"), case_(c), text_(std::move(text)) {}

std::string_view TrustedWireIdentityError::caseName(Case c) noexcept {
    switch (c) {
        case Case::malformedIdentity: return "malformedIdentity";
        case Case::unboundAuthority: return "unboundAuthority";
        case Case::replayedNonce: return "replayedNonce";
        case Case::staleReceipt: return "staleReceipt";
        case Case::unavailableDurableAuthority: return "unavailableDurableAuthority";
    }
    // Reached only by a value outside the enumerators; a new case needs its own line above.
    return "unknown";
}

}  // namespace orvel::trusted_ipc
