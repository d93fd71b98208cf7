#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::sync_model {

// The recovery key's keychain item: its service, the account and label
// texts, and the attribute and query dictionaries that describe it. One item
// per account: a generic password, accessible after first unlock, in the
// data-protection keychain, never synchronised.
struct RecoveryKeychainRequest {
    RecoveryKeychainRequest() = delete;

    static constexpr std::string_view service = "Quillbank Recovery Key";
    // The keychain's constants, as the texts it uses for them.
    static constexpr std::string_view genericPasswordClass = "genp";
    static constexpr std::string_view accessibleAfterFirstUnlock = "ck";
    static constexpr std::string_view accessibleAfterFirstUnlockThisDeviceOnly = "cku";

    // The keychain's attribute keys, as the texts it uses for them.
    struct Key {
        Key() = delete;
        static constexpr std::string_view itemClass = "class";
        static constexpr std::string_view service = "svce";
        static constexpr std::string_view account = "acct";
        static constexpr std::string_view label = "labl";
        static constexpr std::string_view accessible = "pdmn";
        static constexpr std::string_view useDataProtectionKeychain = "nleg";
        static constexpr std::string_view accessGroup = "agrp";
        static constexpr std::string_view synchronizable = "sync";
    };

    // One attribute's value: a text or a truth value.
    using Value = std::variant<std::string, bool>;
    // Attributes or query entries by key.
    using Dictionary = std::map<std::string, Value, std::less<>>;

    // The account an item is kept under, and whether it is the drive path.
    struct Account {
        std::string account;
        bool usedDrivePath = false;
        bool operator==(const Account&) const = default;
    };

    // The explicit account trimmed of white space and line breaks when that
    // leaves any text; otherwise the drive path, unchanged.
    static Account account(const std::optional<std::string>& explicitAccount, const std::string& drivePath);

    // The item's label: it names the account, or the drive at the path.
    static std::string label(const std::string& account, bool usedDrivePath, std::string_view productName);

    // Class, service, account, label, accessibility and the data-protection
    // keychain; the access group only when one is given that is not empty.
    static Dictionary attributes(const std::string& account, const std::string& label,
                                 const std::optional<std::string>& accessGroup);

    // Class, service, account and the data-protection keychain; the access
    // group as for `attributes`.
    static Dictionary deleteQuery(const std::string& account, const std::optional<std::string>& accessGroup);
};

}  // namespace orvel::sync_model
