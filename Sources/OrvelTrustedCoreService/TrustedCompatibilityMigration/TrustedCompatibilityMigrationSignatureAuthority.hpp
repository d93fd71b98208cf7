#pragma once

#include <map>
#include <string>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTextEquivalence.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Ed25519.hpp"

namespace orvel::trusted_core_service {

// The two keyrings of Ed25519 public keys that signed source profiles and
// signed relationships are checked against. Fixed at construction; any
// thread may read it. Key identifiers are texts: a lookup by a canonically
// equivalent spelling finds the key.
class TrustedCompatibilityMigrationSignatureAuthority final {
public:
    using Keyring =
        std::map<std::string, platform::crypto::ed25519::VerificationKey, TrustedCompatibilityTextEquivalence::Less>;
    using RawKeyring = std::map<std::string, platform::crypto::Bytes>;

    // Every value must be a raw 32-byte Ed25519 public key; otherwise
    // construction fails with platform::crypto::CryptoError(invalidKey) and
    // yields no authority. Two identifiers of one keyring that are the same
    // text in different spellings fail it with std::invalid_argument.
    TrustedCompatibilityMigrationSignatureAuthority(const RawKeyring& sourceProfileKeyring,
                                                    const RawKeyring& relationshipKeyring);

    const Keyring& sourceProfileKeyring() const noexcept { return sourceProfileKeyring_; }
    const Keyring& relationshipKeyring() const noexcept { return relationshipKeyring_; }

private:
    Keyring sourceProfileKeyring_;
    Keyring relationshipKeyring_;
};

}  // namespace orvel::trusted_core_service
