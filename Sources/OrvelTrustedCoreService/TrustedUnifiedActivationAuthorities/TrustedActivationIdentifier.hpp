#pragma once

#include <string>

namespace orvel::trusted_core_service {

// The identifier rule of the activation authorities, in this order: not
// empty; at most 256 bytes and at most 256 user-perceived characters
// (extended grapheme clusters); no NUL, "/" or backslash. Text that is not
// valid UTF-8 is refused too. Fails with
// TrustedUnifiedActivationError::invalidRequest(field), the detail being
// exactly `field` ("codeIdentity", "authorityIdentity",
// "BOOTSTRAP authorityIdentity", ...). Has no other effect.
//
// The byte bound keeps what one identifier can add to a stored state small:
// a single user-perceived character may hold any number of combining marks,
// and identifiers are kept in the states (operation IDs in the receipt logs,
// code identities, resource keys) for as long as the state is, so without it
// a few calls could fill a root's state to its cap for good.
void validateActivationIdentifier(const std::string& value, const std::string& field);

inline constexpr std::size_t kActivationIdentifierMaximumGraphemes = 256;
inline constexpr std::size_t kActivationIdentifierMaximumBytes = 256;

}  // namespace orvel::trusted_core_service
