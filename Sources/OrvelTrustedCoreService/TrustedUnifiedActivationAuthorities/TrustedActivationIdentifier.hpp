#pragma once

#include <string>

namespace orvel::trusted_core_service {

// The identifier rule of the activation authorities, in this order: not
// empty; at most 256 user-perceived characters (extended grapheme clusters);
// no NUL, "/" or backslash. Text that is not valid UTF-8 is refused too.
// Fails with TrustedUnifiedActivationError::invalidRequest(field), the detail
// being exactly `field` ("codeIdentity", "authorityIdentity",
// "BOOTSTRAP authorityIdentity", ...). Has no other effect.
void validateActivationIdentifier(const std::string& value, const std::string& field);

inline constexpr std::size_t kActivationIdentifierMaximumGraphemes = 256;

}  // namespace orvel::trusted_core_service
