#pragma once

#include <string_view>

#include "Platform/Keychain/SecretStore.hpp"

// How a failure reported by libsecret (a GError: its domain's name and code)
// becomes a KeychainError case. Kept free of glib types.
namespace orvel::platform::keychain {

// "secret-error" IS_LOCKED -> locked; GIO errors (no session bus, a broken or
// timed-out connection) and the D-Bus errors that mean the service is not
// there -> unavailable; anything else -> failed.
KeychainError::Case keychainCaseOf(std::string_view domain, int code);

}  // namespace orvel::platform::keychain
