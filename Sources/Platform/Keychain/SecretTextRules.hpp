#pragma once

#include <string_view>

#include "Platform/Keychain/RecoveryKeyService.hpp"

// What every secret store of this module accepts, so that the in-memory store
// refuses exactly what the Secret Service store refuses.
namespace orvel::platform::keychain {

// A group id or name: non-empty UTF-8 without NUL bytes (a D-Bus string).
// Throws KeychainError(invalidValue) naming `what`, never the text itself.
void requireStorableName(std::string_view text, const char* what);
// A secret: UTF-8 without NUL bytes (the service's text secrets); may be empty.
void requireStorableSecret(std::string_view secret);
// An item's label: UTF-8 without NUL bytes; may be empty. The error names
// neither the label nor anything else given.
void requireStorableLabel(std::string_view label);

// A recovery key item's attributes, checked (a storable account and, when
// set, a storable access group) and with an empty access group made none.
RecoveryKeyAttributes checkedRecoveryKeyAttributes(const RecoveryKeyAttributes& attributes);

}  // namespace orvel::platform::keychain
