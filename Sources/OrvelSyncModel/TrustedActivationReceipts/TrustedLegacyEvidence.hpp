#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The refusal texts of one kind of legacy evidence check.
struct TrustedLegacyEvidenceTexts {
    std::string_view malformed;
    std::string_view timestampInvalid;
    std::string_view mismatch;
};

// The check shared by both kinds of verification evidence: the bytes must be
// JSON, hold a numeric `verifiedAtMs` (a fractional part is dropped; a value
// outside the signed 64-bit range is no timestamp) inside [notBeforeMs,
// expiresAtMs], and equal `render(verifiedAtMs)` exactly. Throws
// TrustedActivationReceiptError::invalid with the matching text; a rendering
// failure passes through.
void validateLegacyEvidenceFile(platform::crypto::ByteView existing, std::int64_t notBeforeMs,
                                std::int64_t expiresAtMs,
                                const std::function<platform::crypto::Bytes(std::int64_t)>& render,
                                const TrustedLegacyEvidenceTexts& texts);

}  // namespace orvel::sync_model
