/*
 * Keeps saved recovery keys in a vector, each beside the keychain attributes a real request would
 * carry. Saving builds those attributes with RecoveryKeychainRequest and copies them into plain
 * fields through two typed lookups; loading reads only the vector.
 */
#include "OrvelSyncModel/Recovery/MemoryRecoveryKeyStore.hpp"

#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"

namespace orvel::sync_model {

namespace {

using Request = RecoveryKeychainRequest;

// A missing key and a value of another type both give nothing; save turns that into an empty
// string for service and accessible but keeps it for the access group.
std::optional<std::string> textAt(const Request::Dictionary& entries, std::string_view key) {
    const auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    return std::nullopt;
}

bool truthAt(const Request::Dictionary& entries, std::string_view key) {
    const auto found = entries.find(key);
    if (found == entries.end()) return false;
    if (const auto* truth = std::get_if<bool>(&found->second)) return *truth;
    return false;
}

}  // namespace

void MemoryRecoveryKeyStore::save(const std::string& account, const std::string& label, const std::string& secret) {
    const Request::Dictionary entries = Request::attributes(account, label, accessGroup_);
    items_.push_back(MemoryRecoveryKeyItem{
        account,
        label,
        secret,
        textAt(entries, Request::Key::service).value_or(""),
        truthAt(entries, Request::Key::synchronizable),
        textAt(entries, Request::Key::accessible).value_or(""),
        textAt(entries, Request::Key::accessGroup),
        truthAt(entries, Request::Key::useDataProtectionKeychain),
    });
}

std::optional<std::string> MemoryRecoveryKeyStore::load(const std::string& account) {
    // Searches newest first, since saves never replace: after "x" then "y" for one account, this
    // returns "y".
    for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
        if (item->account == account) return item->secret;
    }
    return std::nullopt;
}

}  // namespace orvel::sync_model
