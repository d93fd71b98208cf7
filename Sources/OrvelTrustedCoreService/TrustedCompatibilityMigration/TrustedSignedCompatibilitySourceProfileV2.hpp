#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySignedEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceProfileV2.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core_service {

// A source profile with the key that signed it and the Ed25519 signature over
// its signing payload. Decoding checks shape only: not the schema version, not
// the validity window, not the signature.
struct TrustedSignedCompatibilitySourceProfileV2 {
    TrustedCompatibilitySourceProfileV2 profile;
    std::string authorityKeyID;  // in the source-profile keyring
    platform::crypto::Bytes signature;

    // The canonical bytes of `profile` alone.
    std::string signingPayload() const { return TrustedCompatibilitySignedEnvelope::signingPayload(profile); }
    // The digest of the whole envelope; changes with the key or the signature.
    std::string envelopeDigest() const { return TrustedCompatibilitySignedEnvelope::envelopeDigest(*this); }

    static constexpr auto compatibilityFields() {
        using E = TrustedSignedCompatibilitySourceProfileV2;
        return std::tuple{compatibilityField("profile", &E::profile),
                          compatibilityField("authorityKeyID", &E::authorityKeyID),
                          compatibilityField("signature", &E::signature)};
    }

    friend bool operator==(const TrustedSignedCompatibilitySourceProfileV2& a,
                           const TrustedSignedCompatibilitySourceProfileV2& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
