#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionOperation.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// What a successful build-transition verification proved. Only the verifier
// builds one; it leaves the system only as evidence bytes.
struct TrustedBuildTransitionVerification {
    std::string transitionID;
    TrustedBuildTransitionOperation operation = TrustedBuildTransitionOperation::update;
    std::string authorityKeyID;
    std::int64_t authorizationIssuedAtMs = 0;
    std::int64_t authorizationNotBeforeMs = 0;
    TrustedBuildIdentity current;
    TrustedBuildIdentity target;
    std::int64_t currentProtocolFloor = 0;
    std::int64_t targetProtocolFloor = 0;
    std::int64_t currentProtectedStoreSchemaVersion = 0;
    std::int64_t targetProtectedStoreSchemaVersion = 0;
    std::string authorityKeyringDigest;
    std::string drainedAuthorityDigest;
    std::map<std::string, std::string> receiptDigests;
    std::string forwardAuthorizationDigest;
    std::string targetArtifactDigest;
    std::string rollbackArtifactDigest;
    std::string rollbackAuthorizationDigest;
    std::int64_t expiresAtMs = 0;
    std::string evidenceDigest;

    static constexpr std::string_view evidenceKind = "quillbank-trusted-build-transition-verification";

    // The evidence file (schema 2). Throws OrvelE2EEError.
    platform::crypto::Bytes evidenceJSON() const;
    // The evidence in its earlier form (schema 1), `verifiedAtMs` in place of
    // the two authorisation times. Throws OrvelE2EEError.
    platform::crypto::Bytes legacyEvidenceJSON(std::int64_t verifiedAtMs) const;
    // Accepts an existing evidence file that is exactly the legacy evidence of
    // this verification for a time inside its window; throws
    // TrustedActivationReceiptError::invalid otherwise.
    void validateLegacyEvidence(platform::crypto::ByteView existing) const;

    friend bool operator==(const TrustedBuildTransitionVerification&, const TrustedBuildTransitionVerification&) =
        default;
};

}  // namespace orvel::sync_model
