#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// What a pinned verification key may verify: the signed envelope of
// remote-generation evidence, or that of an authority receipt.
enum class TrustedSyncVerificationKeyPurpose { remoteGenerationEvidence, remoteAuthorityReceipt };

inline constexpr std::array<TrustedSyncVerificationKeyPurpose, 2> allTrustedSyncVerificationKeyPurposes{
    TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence,
    TrustedSyncVerificationKeyPurpose::remoteAuthorityReceipt};

// "remoteGenerationEvidence" and "remoteAuthorityReceipt".
std::string_view rawValue(TrustedSyncVerificationKeyPurpose purpose) noexcept;
// Exactly one of the two raw texts, or nothing.
std::optional<TrustedSyncVerificationKeyPurpose> parseTrustedSyncVerificationKeyPurpose(std::string_view text) noexcept;

// A pinned Ed25519 verification key: the identifier that signed envelopes
// name as their signer, its purpose, and the public key as a DER
// SubjectPublicKeyInfo. Stored as given; the trust policy validates keys
// when it is built.
struct TrustedSyncVerificationKey {
    std::string keyID;
    TrustedSyncVerificationKeyPurpose purpose = TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence;
    platform::crypto::Bytes publicKeySPKIDER;

    TrustedSyncVerificationKey(std::string keyID, TrustedSyncVerificationKeyPurpose purpose,
                               platform::crypto::Bytes publicKeySPKIDER)
        : keyID(std::move(keyID)), purpose(purpose), publicKeySPKIDER(std::move(publicKeySPKIDER)) {}

    friend bool operator==(const TrustedSyncVerificationKey&, const TrustedSyncVerificationKey&) = default;
};

}  // namespace orvel::trusted_ipc
