#pragma once

// What every payload codec file of this folder shares (never its callers):
// the common text bounds and the one refusal of a payload that is not in
// canonical form.

#include <cstddef>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"

namespace orvel::trusted_ipc::canonical_payload_rules {

inline constexpr std::size_t identifierMax = 255;
inline constexpr std::size_t hashMax = 64;

[[noreturn]] inline void nonCanonical() {
    throw TrustedBoundedXPCFrameError(TrustedBoundedXPCFrameError::Case::nonCanonicalPayload);
}

}  // namespace orvel::trusted_ipc::canonical_payload_rules
