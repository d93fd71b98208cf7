/*
 * Builds the crypto layer's exception, whose message starts with a fixed name for its case.
 */
#include "Platform/Crypto/CryptoError.hpp"

namespace orvel::platform::crypto {

namespace {

// For `invalidKey` and the detail "too short" this gives "invalid-key: too short"; an empty detail
// leaves the bare name, without a colon.
std::string message(CryptoError::Case c, const std::string& detail) {
    std::string text = CryptoError::text(c);
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

}  // namespace

CryptoError::CryptoError(Case c, const std::string& detail) : std::runtime_error(message(c, detail)), case_(c) {}

const char* CryptoError::text(Case c) noexcept {
    switch (c) {
        case Case::invalidKey:
            return "invalid-key";
        case Case::invalidNonce:
            return "invalid-nonce";
        case Case::invalidLength:
            return "invalid-length";
        case Case::authenticationFailed:
            return "authentication-failed";
        case Case::randomUnavailable:
            return "random-unavailable";
        case Case::backendFailure:
            return "backend-failure";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

}  // namespace orvel::platform::crypto
