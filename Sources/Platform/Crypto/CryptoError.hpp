#pragma once

#include <stdexcept>
#include <string>

namespace orvel::platform::crypto {

// A failure of the cryptographic layer. Authentication failures (a bad AES-GCM
// tag) are reported as `authenticationFailed`; signature checks never throw,
// they return false.
class CryptoError : public std::runtime_error {
public:
    enum class Case {
        invalidKey,            // a key of the wrong length or form
        invalidNonce,          // a nonce of the wrong length
        invalidLength,         // a requested output length out of range
        authenticationFailed,  // AES-GCM tag did not match
        randomUnavailable,     // the system random source failed
        backendFailure,        // OpenSSL reported an unexpected failure
    };

    CryptoError(Case c, const std::string& detail);

    Case errorCase() const noexcept { return case_; }
    static const char* text(Case c) noexcept;

private:
    Case case_;
};

}  // namespace orvel::platform::crypto
