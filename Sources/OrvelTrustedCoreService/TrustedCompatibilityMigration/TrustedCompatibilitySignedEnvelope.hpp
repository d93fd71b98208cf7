#pragma once

#include <string>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"

namespace orvel::trusted_core_service {

// The two rules every signed migration record follows: the signing payload is
// the canonical bytes of the signed record alone; the envelope digest is the
// bare SHA-256 of the canonical bytes of the whole envelope, signature
// included. The encoder's error passes through unchanged.
struct TrustedCompatibilitySignedEnvelope {
    TrustedCompatibilitySignedEnvelope() = delete;

    template <typename Signed>
    static std::string signingPayload(const Signed& record) {
        return TrustedCompatibilityMigrationCanonical::data(record);
    }

    template <typename Envelope>
    static std::string envelopeDigest(const Envelope& envelope) {
        return TrustedCompatibilityMigrationCanonical::digest(TrustedCompatibilityMigrationCanonical::data(envelope));
    }
};

}  // namespace orvel::trusted_core_service
