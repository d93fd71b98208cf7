/*
 * Fixes the length at 64 for the shared lowercase-hex test, isLowerHex.
 */
#include "OrvelSyncModel/FSKit/TrustedHex64.hpp"

#include "Platform/Encoding/Hex.hpp"

namespace orvel::sync_model {

bool isTrustedHex64(std::string_view text) noexcept { return platform::encoding::isLowerHex(text, 64); }

}  // namespace orvel::sync_model
