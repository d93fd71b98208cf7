#pragma once

#include <map>
#include <string>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Ed25519.hpp"

namespace orvel::trusted_core_service {

// The two keyrings of Ed25519 public keys that signed source profiles and
// signed relationships are checked against. Fixed at construction; any
// thread may read it.
class TrustedCompatibilityMigrationSignatureAuthority final {
public:
    using Keyring = std::map<std::string, platform::crypto::ed25519::VerificationKey>;
    using RawKeyring = std::map<std::string, platform::crypto::Bytes>;

    // Every value must be a raw 32-byte Ed25519 public key; otherwise
    // construction fails with platform::crypto::CryptoError(invalidKey) and
    // yields no authority.
    TrustedCompatibilityMigrationSignatureAuthority(const RawKeyring& sourceProfileKeyring,
                                                    const RawKeyring& relationshipKeyring);

    const Keyring& sourceProfileKeyring() const noexcept { return sourceProfileKeyring_; }
    const Keyring& relationshipKeyring() const noexcept { return relationshipKeyring_; }

private:
    Keyring sourceProfileKeyring_;
    Keyring relationshipKeyring_;
};

}  // namespace orvel::trusted_core_service
