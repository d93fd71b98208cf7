/*
 * Renders a finished verification as evidence bytes in two forms that share one set of members and
 * differ in schema number and times. Both start from the same member builder, add their own
 * members and pass through the canonical writer. The check of an existing legacy file rests on
 * this: it renders the legacy form again for a given time and compares.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionVerification.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedLegacyEvidence.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {
namespace {

using Json = receipt_coding::Json;

// The members common to both schemas. Adding, renaming or dropping one here changes both forms, so
// legacy evidence files already written would stop matching their rendering.
Json commonEvidence(const TrustedBuildTransitionVerification& v) {
    Json out = Json::object();
    out["kind"] = TrustedBuildTransitionVerification::evidenceKind;
    out["transitionID"] = v.transitionID;
    out["operation"] = textOf(v.operation);
    out["authorityKeyID"] = v.authorityKeyID;
    out["expiresAtMs"] = v.expiresAtMs;
    out["current"] = v.current.jsonObject();
    out["target"] = v.target.jsonObject();
    out["currentProtocolFloor"] = v.currentProtocolFloor;
    out["targetProtocolFloor"] = v.targetProtocolFloor;
    out["currentProtectedStoreSchemaVersion"] = v.currentProtectedStoreSchemaVersion;
    out["targetProtectedStoreSchemaVersion"] = v.targetProtectedStoreSchemaVersion;
    out["authorityKeyringDigest"] = v.authorityKeyringDigest;
    out["drainedAuthorityDigest"] = v.drainedAuthorityDigest;
    out["receiptDigests"] = receipt_coding::digestMapJson(v.receiptDigests);
    out["forwardAuthorizationDigest"] = v.forwardAuthorizationDigest;
    out["targetArtifactDigest"] = v.targetArtifactDigest;
    out["rollbackArtifactDigest"] = v.rollbackArtifactDigest;
    out["rollbackAuthorizationDigest"] = v.rollbackAuthorizationDigest;
    out["evidenceDigest"] = v.evidenceDigest;
    // These three flags are constants, not results: the evidence records that a transition was
    // checked, not carried out, and an executor gains no authority from it.
    out["transitionPerformed"] = false;
    out["executorAuthority"] = false;
    out["executorMustRederiveProtectedBindings"] = true;
    return out;
}

}  // namespace

platform::crypto::Bytes TrustedBuildTransitionVerification::evidenceJSON() const {
    Json out = commonEvidence(*this);
    // This form holds no time of verification, so its bytes depend on the verification alone and
    // equal verifications give the same file.
    out["schemaVersion"] = 2;
    out["authorizationIssuedAtMs"] = authorizationIssuedAtMs;
    out["authorizationNotBeforeMs"] = authorizationNotBeforeMs;
    return OrvelCanonicalJSON::canonicalData(out);
}

platform::crypto::Bytes TrustedBuildTransitionVerification::legacyEvidenceJSON(std::int64_t verifiedAtMs) const {
    Json out = commonEvidence(*this);
    out["schemaVersion"] = 1;
    out["verifiedAtMs"] = verifiedAtMs;
    return OrvelCanonicalJSON::canonicalData(out);
}

void TrustedBuildTransitionVerification::validateLegacyEvidence(platform::crypto::ByteView existing) const {
    // The verification time is the one legacy value this object does not hold, so the callback
    // takes it as an argument and fills in everything else from the current verification.
    validateLegacyEvidenceFile(
        existing, authorizationNotBeforeMs, expiresAtMs,
        [this](std::int64_t verifiedAtMs) { return legacyEvidenceJSON(verifiedAtMs); },
        {"legacy build-transition evidence is malformed", "legacy build-transition evidence timestamp is invalid",
         "legacy build-transition evidence does not match the current signed receipt set"});
}

}  // namespace orvel::sync_model
