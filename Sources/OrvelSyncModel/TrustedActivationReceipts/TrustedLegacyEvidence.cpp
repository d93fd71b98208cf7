/*
 * Checks an existing evidence file by taking the time it claims, rendering the evidence afresh for
 * that time and comparing the bytes. The file supplies nothing but the time; the rest of the
 * expected content comes from the caller's render function.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedLegacyEvidence.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {
namespace {

using Json = receipt_coding::Json;

// A JSON number (not a Boolean) as a signed 64-bit time, its fraction
// dropped; none for any other value and for numbers beyond the 64-bit range.
std::optional<std::int64_t> timestamp(const Json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        constexpr double limit = 9223372036854775808.0;  // 2^63
        if (!std::isfinite(d)) return std::nullopt;
        const double whole = std::trunc(d);
        // As a double, 2^63 is exact while the largest int64 is not, hence the uneven bounds:
        // -2^63 passes and 2^63 is refused. Casting a value outside them would be undefined
        // behaviour. 1700.9 gives 1700.
        if (whole < -limit || whole >= limit) return std::nullopt;
        return static_cast<std::int64_t>(whole);
    }
    return receipt_coding::exactInt64(value);
}

}  // namespace

void validateLegacyEvidenceFile(platform::crypto::ByteView existing, std::int64_t notBeforeMs,
                                std::int64_t expiresAtMs,
                                const std::function<platform::crypto::Bytes(std::int64_t)>& render,
                                const TrustedLegacyEvidenceTexts& texts) {
    const std::optional<Json> parsed = receipt_coding::parse(existing);
    if (!parsed) throw TrustedActivationReceiptError::invalid(std::string(texts.malformed));
    std::optional<std::int64_t> verifiedAtMs;
    if (parsed->is_object()) {
        const auto member = parsed->find("verifiedAtMs");
        if (member != parsed->end()) verifiedAtMs = timestamp(*member);
    }
    if (!verifiedAtMs) throw TrustedActivationReceiptError::invalid(std::string(texts.timestampInvalid));
    // Rendering comes before the window result is used, so a rendering failure surfaces even for a
    // time outside the window.
    const platform::crypto::Bytes rendered = render(*verifiedAtMs);
    const bool inWindow = notBeforeMs <= *verifiedAtMs && *verifiedAtMs <= expiresAtMs;
    // Passing both end iterators makes std::equal compare lengths too, so a truncated file or a
    // trailing newline is a mismatch.
    if (!inWindow || !std::equal(rendered.begin(), rendered.end(), existing.begin(), existing.end())) {
        throw TrustedActivationReceiptError::invalid(std::string(texts.mismatch));
    }
}

}  // namespace orvel::sync_model
