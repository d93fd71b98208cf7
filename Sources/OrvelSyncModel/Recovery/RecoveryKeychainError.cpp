/*
 * Turns a keychain status into an exception whose message comes from a fixed table of reasons.
 */
#include "OrvelSyncModel/Recovery/RecoveryKeychainError.hpp"

#include "Platform/Keychain/SecretStore.hpp"

namespace orvel::sync_model {

namespace {

const char* reasonOf(std::int32_t status) {
    using platform::keychain::KeychainError;
    switch (status) {
        // RecoveryKeychainStore::load passes 0 when the keychain read succeeded but the value is
        // not valid UTF-8.
        case 0: return "the stored recovery key is not text";
        case KeychainError::invalidValueStatus: return "the keychain cannot hold this account or recovery key";
        case KeychainError::unavailableStatus: return "no keychain is available";
        case KeychainError::lockedStatus: return "the keychain is locked";
        case KeychainError::failedStatus: return "the keychain refused the request";
        default: return "the keychain failed";
    }
}

}  // namespace

// The base class is built before status_, so the message is made from the parameter by a static
// function.
RecoveryKeychainError::RecoveryKeychainError(std::int32_t status) : std::runtime_error(text(status)), status_(status) {}

std::string RecoveryKeychainError::text(std::int32_t status) {
    return "Keychain error " + std::to_string(status) + ": " + reasonOf(status) + ".";
}

}  // namespace orvel::sync_model
