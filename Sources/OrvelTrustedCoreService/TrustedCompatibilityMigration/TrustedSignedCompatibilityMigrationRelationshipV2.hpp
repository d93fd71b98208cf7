#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationRelationshipV2.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySignedEnvelope.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core_service {

// A relationship with the key that signed it (in the relationship keyring)
// and the Ed25519 signature over its signing payload. Decoding checks shape
// only and verifies nothing.
struct TrustedSignedCompatibilityMigrationRelationshipV2 {
    TrustedCompatibilityMigrationRelationshipV2 relationship;
    std::string authorityKeyID;
    platform::crypto::Bytes signature;

    // The canonical bytes of `relationship` alone: what the authority signs.
    std::string signingPayload() const { return TrustedCompatibilitySignedEnvelope::signingPayload(relationship); }
    // The digest of the whole envelope, signature included.
    std::string envelopeDigest() const { return TrustedCompatibilitySignedEnvelope::envelopeDigest(*this); }

    static constexpr auto compatibilityFields() {
        using E = TrustedSignedCompatibilityMigrationRelationshipV2;
        return std::tuple{compatibilityField("relationship", &E::relationship),
                          compatibilityField("authorityKeyID", &E::authorityKeyID),
                          compatibilityField("signature", &E::signature)};
    }

    friend bool operator==(const TrustedSignedCompatibilityMigrationRelationshipV2& a,
                           const TrustedSignedCompatibilityMigrationRelationshipV2& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
