#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Keychain/SecretStore.hpp"

namespace orvel::platform::keychain {

// What names one recovery key item: the account it belongs to and, when set,
// the access group it is kept in. An empty access group is no access group.
struct RecoveryKeyAttributes {
    std::string account;
    std::optional<std::string> accessGroup;

    bool operator==(const RecoveryKeyAttributes&) const = default;
};

// The drive's recovery keys in the user's secret store: one item per
// (account, access group) of the service "Quillbank Recovery Key". Failures
// are KeychainError; their status() is the stable status code. Nothing here
// logs, and no error text holds a secret or a label.
class RecoveryKeyService {
public:
    // The item schema: its name and attributes. "service" is always
    // `serviceName`; "access-group" is present only when the item has one.
    static constexpr std::string_view schemaName = "com.vorne.orvel.RecoveryKey";
    static constexpr std::string_view serviceName = "Quillbank Recovery Key";
    static constexpr std::string_view serviceAttribute = "service";
    static constexpr std::string_view accountAttribute = "account";
    static constexpr std::string_view accessGroupAttribute = "access-group";

    virtual ~RecoveryKeyService() = default;

    // Stores the secret in one call, replacing the item with the same
    // attributes. When the call fails the earlier item, if any, is kept as it
    // was. Once it has succeeded, every other item of the account is removed
    // (in any access group when none is given, else within that group), so
    // one item per account and access group remains. The account must be non-empty UTF-8 without NUL bytes, an access
    // group UTF-8 without NUL bytes, the label and the secret UTF-8 without
    // NUL bytes; anything else fails with `invalidValue` and stores nothing.
    virtual void store(const RecoveryKeyAttributes& attributes, std::string_view label, std::string_view secret) = 0;

    // The stored secret's bytes, exactly as the service holds them (a foreign
    // writer may have stored bytes that are not UTF-8), or nothing when no
    // item matches. Without an access group any item of the account matches.
    virtual std::optional<std::string> lookup(const RecoveryKeyAttributes& attributes) const = 0;
};

// The Secret Service over libsecret: items in the default collection under
// the schema above. Any thread may use one instance.
class LibsecretRecoveryKeyService final : public RecoveryKeyService {
public:
    void store(const RecoveryKeyAttributes& attributes, std::string_view label, std::string_view secret) override;
    std::optional<std::string> lookup(const RecoveryKeyAttributes& attributes) const override;
};

}  // namespace orvel::platform::keychain
