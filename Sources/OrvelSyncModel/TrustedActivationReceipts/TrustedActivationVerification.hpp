#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// What a successful activation verification proved. Only the activation
// verifier builds one; it leaves the system only as evidence bytes.
struct TrustedActivationVerification {
    std::string activationID;
    std::string authorityKeyID;
    std::int64_t authorizationIssuedAtMs = 0;
    std::int64_t authorizationNotBeforeMs = 0;
    std::int64_t expiresAtMs = 0;
    std::string cartridgeVolumeUUID;
    std::string cartridgeBindingDigest;
    std::string currentViewHash;
    std::string generationID;
    std::string authorityID;
    std::string checkoutID;
    std::int64_t headSequence = 0;
    std::string headReceiptHash;
    std::string routeHash;
    std::string keyringDigest;
    std::string migrationSourceInventoryDigest;
    std::string targetEnrollmentDigest;
    bool compatibilityDomainWasPresent = false;
    std::string appBuild;
    TrustedBuildIdentity artifactIdentity;
    std::string hostBindingDigest;
    std::string accountBindingDigest;
    std::string namespaceDigest;
    std::int64_t protocolFloor = 0;
    std::int64_t protectedStoreSchemaVersion = 0;
    std::string authoritySnapshotDigest;
    std::string cartridgeHeaderDigest;
    std::string cartridgeBackingIdentityDigest;
    std::int64_t cartridgeByteCount = 0;
    std::int64_t cartridgeBlockSize = 0;
    std::map<std::string, std::string> receiptDigests;
    std::string evidenceDigest;

    static constexpr std::string_view evidenceKind = "quillbank-trusted-activation-verification";

    // The evidence file (schema 2): every field once under its own name, the
    // kind, and the three constant flags that it records a verification only.
    // Throws OrvelE2EEError.
    platform::crypto::Bytes evidenceJSON() const;
    // The evidence in its earlier form (schema 1), `verifiedAtMs` in place of
    // the two authorisation times. Throws OrvelE2EEError.
    platform::crypto::Bytes legacyEvidenceJSON(std::int64_t verifiedAtMs) const;
    // Accepts an existing evidence file that is exactly the legacy evidence of
    // this verification for a time inside its window; throws
    // TrustedActivationReceiptError::invalid otherwise.
    void validateLegacyEvidence(platform::crypto::ByteView existing) const;

    friend bool operator==(const TrustedActivationVerification&, const TrustedActivationVerification&) = default;
};

}  // namespace orvel::sync_model
