/*
 * Keeps the recovery key through a keychain service and translates that service's errors. save and
 * load address items by the account together with the access group fixed at construction, so a key
 * saved by one store is looked up under the same pair. Both send a KeychainError to fail, which
 * logs when there is a logger and then throws RecoveryKeychainError.
 */
#include "OrvelSyncModel/Recovery/RecoveryKeychainStore.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/Recovery/RecoveryKeychainError.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

namespace {

std::optional<std::string> trimmedAccessGroup(const std::optional<std::string>& accessGroup) {
    if (!accessGroup) return std::nullopt;
    const std::string_view trimmed = trimWhitespaceAndNewlines(*accessGroup);
    // A group of white space alone counts as none, so the service is not handed an empty group.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

RecoveryKeychainStore::RecoveryKeychainStore(const std::optional<std::string>& accessGroup)
    : RecoveryKeychainStore(accessGroup, std::make_shared<platform::keychain::LibsecretRecoveryKeyService>()) {}

RecoveryKeychainStore::RecoveryKeychainStore(const std::optional<std::string>& accessGroup,
                                             std::shared_ptr<platform::keychain::RecoveryKeyService> service,
                                             std::optional<platform::log::Logger> logger)
    : accessGroup_(trimmedAccessGroup(accessGroup)), service_(std::move(service)), logger_(std::move(logger)) {
    // Tests the member, because the parameter has already been moved from. Later calls use
    // service_ without a null check.
    if (!service_) throw std::invalid_argument("the recovery keychain store needs a keychain service");
}

void RecoveryKeychainStore::fail(const char* operation, std::int32_t status) const {
    const RecoveryKeychainError error(status);
    // The log line holds only the operation and the text made from the status, so account, label
    // and secret stay out of it.
    if (logger_) logger_->error(std::string("recovery key ") + operation + " failed: " + error.what());
    throw error;
}

void RecoveryKeychainStore::save(const std::string& account, const std::string& label, const std::string& secret) {
    try {
        // Only KeychainError is translated; another exception type would leave save unchanged.
        service_->store({account, accessGroup_}, label, secret);
    } catch (const platform::keychain::KeychainError& error) {
        fail("save", error.status());
    }
}

std::optional<std::string> RecoveryKeychainStore::load(const std::string& account) {
    std::optional<std::string> found;
    try {
        found = service_->lookup({account, accessGroup_});
    } catch (const platform::keychain::KeychainError& error) {
        fail("load", error.status());
    }
    // An empty result is not an error and skips this check.
    if (found && !platform::unicode::isValidUtf8(*found)) fail("load", 0);
    return found;
}

}  // namespace orvel::sync_model
