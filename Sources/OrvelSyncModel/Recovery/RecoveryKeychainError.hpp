#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// A failure of the recovery key's keychain item: the status code the keychain
// returned (KeychainError's status table; 0 for a stored value that is not
// text). Equal when the statuses are. Its text is made from the status alone,
// so it never holds a secret, a label or an account.
class RecoveryKeychainError : public std::runtime_error {
public:
    explicit RecoveryKeychainError(std::int32_t status);

    std::int32_t status() const noexcept { return status_; }

    // "Keychain error <status>: <reason>." for the status.
    static std::string text(std::int32_t status);

    friend bool operator==(const RecoveryKeychainError& a, const RecoveryKeychainError& b) noexcept {
        return a.status_ == b.status_;
    }

private:
    std::int32_t status_;
};

}  // namespace orvel::sync_model
