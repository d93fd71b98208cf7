/*
 * Maps the two key purposes to their wire texts and back through one table.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncVerificationKey.hpp"

namespace orvel::trusted_ipc {

namespace {
// Indexed by the enum's numeric value, so the order must match the enumerators: index 1 is
// remoteAuthorityReceipt in both directions.
constexpr std::array<std::string_view, 2> purposeTexts{"remoteGenerationEvidence", "remoteAuthorityReceipt"};
}  // namespace

std::string_view rawValue(TrustedSyncVerificationKeyPurpose purpose) noexcept {
    return purposeTexts[static_cast<std::size_t>(purpose)];
}

std::optional<TrustedSyncVerificationKeyPurpose> parseTrustedSyncVerificationKeyPurpose(std::string_view text) noexcept {
    for (std::size_t i = 0; i < purposeTexts.size(); ++i) {
        if (purposeTexts[i] == text) return static_cast<TrustedSyncVerificationKeyPurpose>(i);
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_ipc
