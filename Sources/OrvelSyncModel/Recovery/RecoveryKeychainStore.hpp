#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OrvelSyncModel/Recovery/RecoveryKeyStoring.hpp"
#include "Platform/Keychain/RecoveryKeyService.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::sync_model {

// The recovery key in the user's keychain: one item of the service
// "Quillbank Recovery Key" per account (and access group, when the store has
// one). Failures are RecoveryKeychainError. Holds no mutable state; any
// thread may use it.
class RecoveryKeychainStore final : public RecoveryKeyStoring {
public:
    // Over the Secret Service. The access group is trimmed of white space and
    // line breaks; none, or nothing left, is no access group.
    explicit RecoveryKeychainStore(const std::optional<std::string>& accessGroup);
    // Over the given service; failures are logged (status only) when a
    // logger is given.
    RecoveryKeychainStore(const std::optional<std::string>& accessGroup,
                          std::shared_ptr<platform::keychain::RecoveryKeyService> service,
                          std::optional<platform::log::Logger> logger = std::nullopt);

    const std::optional<std::string>& accessGroup() const noexcept { return accessGroup_; }

    // Replaces the account's item in one call to the keychain: when the call
    // fails, the item stored before is still there, unchanged.
    void save(const std::string& account, const std::string& label, const std::string& secret) override;
    // Nothing when no item is stored for the account; a stored value that is
    // not UTF-8 text fails with status 0.
    std::optional<std::string> load(const std::string& account) override;

private:
    [[noreturn]] void fail(const char* operation, std::int32_t status) const;

    std::optional<std::string> accessGroup_;
    std::shared_ptr<platform::keychain::RecoveryKeyService> service_;
    std::optional<platform::log::Logger> logger_;
};

}  // namespace orvel::sync_model
