/*
 * Builds the texts and dictionaries that describe the recovery key's keychain item. The result of
 * account feeds the rest: its text names the item in both dictionaries, and its flag selects the
 * wording of label. attributes and deleteQuery share the class, service, account and access group
 * entries, so a deletion addresses the same item that was described for saving.
 */
#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"

#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {

namespace {

// Dictionary owns its keys and values as std::string, and a string_view does not convert to one
// implicitly.
std::string keychainText(std::string_view text) { return std::string(text); }

void addAccessGroup(RecoveryKeychainRequest::Dictionary& entries, const std::optional<std::string>& accessGroup) {
    // An absent or empty group leaves the key out altogether, so no entry ever carries an empty
    // group.
    if (accessGroup && !accessGroup->empty()) {
        entries.emplace(keychainText(RecoveryKeychainRequest::Key::accessGroup), *accessGroup);
    }
}

}  // namespace

RecoveryKeychainRequest::Account RecoveryKeychainRequest::account(const std::optional<std::string>& explicitAccount,
                                                                  const std::string& drivePath) {
    if (explicitAccount) {
        // The trimmed view is copied into the result below. " alice \n" gives {"alice", false},
        // while " \n" trims to nothing and falls through to {drivePath, true}.
        const std::string_view trimmed = trimWhitespaceAndNewlines(*explicitAccount);
        if (!trimmed.empty()) return Account{std::string(trimmed), false};
    }
    return Account{drivePath, true};
}

std::string RecoveryKeychainRequest::label(const std::string& account, bool usedDrivePath,
                                           std::string_view productName) {
    // Pass the flag that came with the account: it alone decides whether the text calls the
    // account a Drive path.
    if (usedDrivePath) {
        return std::string(productName) + " recovery key for the Drive at " + account +
               ". No account id was available, so this item is named for that Drive.";
    }
    return std::string(productName) + " recovery key for " + account + ". Keep it. It will be required for recovery.";
}

RecoveryKeychainRequest::Dictionary RecoveryKeychainRequest::attributes(const std::string& account,
                                                                        const std::string& label,
                                                                        const std::optional<std::string>& accessGroup) {
    Dictionary entries{
        {keychainText(Key::itemClass), keychainText(genericPasswordClass)},
        {keychainText(Key::service), keychainText(service)},
        {keychainText(Key::account), account},
        {keychainText(Key::label), label},
        {keychainText(Key::accessible), keychainText(accessibleAfterFirstUnlock)},
        {keychainText(Key::useDataProtectionKeychain), true},
    };
    addAccessGroup(entries, accessGroup);
    return entries;
}

RecoveryKeychainRequest::Dictionary RecoveryKeychainRequest::deleteQuery(const std::string& account,
                                                                         const std::optional<std::string>& accessGroup) {
    // Label and accessibility are left out, so an item is matched whatever label it was saved
    // with.
    Dictionary entries{
        {keychainText(Key::itemClass), keychainText(genericPasswordClass)},
        {keychainText(Key::service), keychainText(service)},
        {keychainText(Key::account), account},
        {keychainText(Key::useDataProtectionKeychain), true},
    };
    addAccessGroup(entries, accessGroup);
    return entries;
}

}  // namespace orvel::sync_model
