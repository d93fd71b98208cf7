/*
 * Turns two maps of raw key bytes into keyrings of parsed Ed25519 keys, both through one helper,
 * before the constructor body runs. A bad key or a repeated identifier in either map therefore
 * throws before an authority exists.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationSignatureAuthority.hpp"

#include <stdexcept>

namespace orvel::trusted_core_service {

namespace {

TrustedCompatibilityMigrationSignatureAuthority::Keyring compatibilityKeyringOf(
    const TrustedCompatibilityMigrationSignatureAuthority::RawKeyring& raw) {
    TrustedCompatibilityMigrationSignatureAuthority::Keyring keyring;
    for (const auto& [keyID, bytes] : raw) {
        const bool added = keyring
                               .emplace(keyID, platform::crypto::ed25519::VerificationKey(
                                                   platform::crypto::ed25519::publicKeyFromBytes(bytes)))
                               .second;
        // The raw map compares identifiers byte by byte, the keyring as texts. An "é" written as
        // one code point and as "e" plus an accent are two raw entries but one keyring key, so the
        // second emplace adds nothing.
        if (!added) throw std::invalid_argument("keyring names one key identifier twice: " + keyID);
    }
    return keyring;
}

}  // namespace

TrustedCompatibilityMigrationSignatureAuthority::TrustedCompatibilityMigrationSignatureAuthority(
    const RawKeyring& sourceProfileKeyring, const RawKeyring& relationshipKeyring)
    : sourceProfileKeyring_(compatibilityKeyringOf(sourceProfileKeyring)),
      relationshipKeyring_(compatibilityKeyringOf(relationshipKeyring)) {}

}  // namespace orvel::trusted_core_service
