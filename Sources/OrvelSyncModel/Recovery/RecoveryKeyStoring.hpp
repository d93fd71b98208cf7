#pragma once

#include <optional>
#include <string>

namespace orvel::sync_model {

// Where the drive's recovery key is kept for an account: the user's keychain
// (RecoveryKeychainStore) or memory (MemoryRecoveryKeyStore). The secret is
// never part of an error and never logged.
class RecoveryKeyStoring {
public:
    virtual ~RecoveryKeyStoring() = default;

    // Stores the secret under the account, replacing an earlier one. Throws
    // the store's error (RecoveryKeychainError for the keychain).
    virtual void save(const std::string& account, const std::string& label, const std::string& secret) = 0;

    // The secret stored under the account, or nothing when there is none.
    // Throws the store's error when the store cannot be read.
    virtual std::optional<std::string> load(const std::string& account) = 0;
};

}  // namespace orvel::sync_model
