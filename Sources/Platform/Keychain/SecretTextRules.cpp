/*
 * Checks text before it goes to a secret store, throwing KeychainError with `invalidValue` at the
 * first rule broken. One UTF-8 test backs every rule, and names must also be non-empty. The
 * messages are built from fixed words and `what`, so refused text stays out of them.
 */
#include "Platform/Keychain/SecretTextRules.hpp"

#include <string>

#include <glib.h>

#include "Platform/Keychain/SecretStore.hpp"

namespace orvel::platform::keychain {

namespace {

bool isUtf8WithoutNul(std::string_view text) {
    // An empty view may have a null data pointer, so it is answered before GLib is called.
    if (text.empty()) return true;
    // g_utf8_validate_len refuses an embedded NUL.
    return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

}  // namespace

void requireStorableName(std::string_view text, const char* what) {
    if (text.empty() || !isUtf8WithoutNul(text)) {
        throw KeychainError(KeychainError::Case::invalidValue,
                            std::string("the ") + what + " must be non-empty UTF-8 text without NUL bytes");
    }
}

void requireStorableSecret(std::string_view secret) {
    if (!isUtf8WithoutNul(secret)) {
        throw KeychainError(KeychainError::Case::invalidValue, "a secret must be UTF-8 text without NUL bytes");
    }
}

RecoveryKeyAttributes checkedRecoveryKeyAttributes(const RecoveryKeyAttributes& attributes) {
    requireStorableName(attributes.account, "account");
    RecoveryKeyAttributes checked{attributes.account, std::nullopt};
    // An empty group is dropped before the name rule, which would refuse it: account "a" with
    // group "" comes back as "a" with no group.
    if (attributes.accessGroup && !attributes.accessGroup->empty()) {
        requireStorableName(*attributes.accessGroup, "access group");
        checked.accessGroup = attributes.accessGroup;
    }
    return checked;
}

void requireStorableLabel(std::string_view label) {
    if (!isUtf8WithoutNul(label)) {
        throw KeychainError(KeychainError::Case::invalidValue, "a label must be UTF-8 text without NUL bytes");
    }
}

}  // namespace orvel::platform::keychain
