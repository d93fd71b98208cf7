#pragma once

#include <string_view>

// What every secret store of this module accepts, so that the in-memory store
// refuses exactly what the Secret Service store refuses.
namespace orvel::platform::keychain {

// A group id or name: non-empty UTF-8 without NUL bytes (a D-Bus string).
// Throws KeychainError(invalidValue) naming `what`, never the text itself.
void requireStorableName(std::string_view text, const char* what);
// A secret: UTF-8 without NUL bytes (the service's text secrets); may be empty.
void requireStorableSecret(std::string_view secret);

}  // namespace orvel::platform::keychain
