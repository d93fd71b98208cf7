/*
 * Writes a finished verification as canonical JSON evidence, in a current and a legacy form, and
 * checks an existing legacy file against it. Both forms start from one shared object and differ
 * only in the schema number and the times they add. The current form depends on the verification
 * alone, so repeated calls describe the same values, while the legacy form also needs the time of
 * verification from its caller.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationVerification.hpp"

#include <algorithm>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedLegacyEvidence.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {
namespace {

using Json = receipt_coding::Json;

// Every member of both evidence forms except the schema and the times that
// differ between them.
Json commonEvidence(const TrustedActivationVerification& v) {
    // A member added here appears in both forms, and so also changes the legacy bytes that
    // existing files are checked against.
    Json out = Json::object();
    out["kind"] = TrustedActivationVerification::evidenceKind;
    out["activationID"] = v.activationID;
    out["authorityKeyID"] = v.authorityKeyID;
    out["expiresAtMs"] = v.expiresAtMs;
    out["cartridgeVolumeUUID"] = v.cartridgeVolumeUUID;
    out["cartridgeBindingDigest"] = v.cartridgeBindingDigest;
    out["currentViewHash"] = v.currentViewHash;
    out["generationID"] = v.generationID;
    out["authorityID"] = v.authorityID;
    out["checkoutID"] = v.checkoutID;
    out["headSequence"] = v.headSequence;
    out["headReceiptHash"] = v.headReceiptHash;
    out["routeHash"] = v.routeHash;
    out["keyringDigest"] = v.keyringDigest;
    out["migrationSourceInventoryDigest"] = v.migrationSourceInventoryDigest;
    out["targetEnrollmentDigest"] = v.targetEnrollmentDigest;
    out["compatibilityDomainWasPresent"] = v.compatibilityDomainWasPresent;
    out["appBuild"] = v.appBuild;
    out["artifactIdentity"] = v.artifactIdentity.jsonObject();
    out["hostBindingDigest"] = v.hostBindingDigest;
    out["accountBindingDigest"] = v.accountBindingDigest;
    out["namespaceDigest"] = v.namespaceDigest;
    out["protocolFloor"] = v.protocolFloor;
    out["protectedStoreSchemaVersion"] = v.protectedStoreSchemaVersion;
    out["authoritySnapshotDigest"] = v.authoritySnapshotDigest;
    out["cartridgeHeaderDigest"] = v.cartridgeHeaderDigest;
    out["cartridgeBackingIdentityDigest"] = v.cartridgeBackingIdentityDigest;
    out["cartridgeByteCount"] = v.cartridgeByteCount;
    out["cartridgeBlockSize"] = v.cartridgeBlockSize;
    out["receiptDigests"] = receipt_coding::digestMapJson(v.receiptDigests);
    // Carried over from verify, which hashed its own, smaller object; it is not a hash of the JSON
    // written here.
    out["evidenceDigest"] = v.evidenceDigest;
    // These three are constants and not read from the verification, so evidence from here does not
    // claim that an activation took place.
    out["activationPerformed"] = false;
    out["executorAuthority"] = false;
    out["executorMustRederiveProtectedBindings"] = true;
    return out;
}

}  // namespace

platform::crypto::Bytes TrustedActivationVerification::evidenceJSON() const {
    Json out = commonEvidence(*this);
    out["schemaVersion"] = 2;
    out["authorizationIssuedAtMs"] = authorizationIssuedAtMs;
    out["authorizationNotBeforeMs"] = authorizationNotBeforeMs;
    return OrvelCanonicalJSON::canonicalData(out);
}

platform::crypto::Bytes TrustedActivationVerification::legacyEvidenceJSON(std::int64_t verifiedAtMs) const {
    Json out = commonEvidence(*this);
    out["schemaVersion"] = 1;
    out["verifiedAtMs"] = verifiedAtMs;
    return OrvelCanonicalJSON::canonicalData(out);
}

void TrustedActivationVerification::validateLegacyEvidence(platform::crypto::ByteView existing) const {
    // The window's bounds are the manifest's own start and expiry. The callback builds the legacy
    // form for a given verification time, the one value this object does not hold. It captures
    // `this`, so it must not outlive the object. The three texts cover malformed evidence, a bad
    // timestamp and a mismatch.
    validateLegacyEvidenceFile(
        existing, authorizationNotBeforeMs, expiresAtMs,
        [this](std::int64_t verifiedAtMs) { return legacyEvidenceJSON(verifiedAtMs); },
        {"legacy activation evidence is malformed", "legacy activation evidence timestamp is invalid",
         "legacy activation evidence does not match the current signed receipt set"});
}

}  // namespace orvel::sync_model
