/*
 * Reads and writes the activation plan as JSON, checks its fields and derives the digest that
 * identifies it. Encoding and hashing share canonicalObject, so the digest covers exactly the
 * members that are written out. decode and canonicalDigest do not judge the values;
 * validatedPlanDigest is the entry that checks first and hashes afterwards.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

// Digest forms, lengths and numeric ranges are not examined here, so a decoded plan may still be
// malformed until validatedPlanDigest accepts it.
TrustedActivationAdminPlan TrustedActivationAdminPlan::decode(const platform::json::JsonView& object) {
    using namespace activation_admin_coding;
    TrustedActivationAdminPlan plan;
    plan.activationID = text(object, "activationID");
    plan.verificationEvidenceDigest = text(object, "verificationEvidenceDigest");
    plan.appArtifact = TrustedBuildIdentity::decode(object.at("appArtifact"));
    plan.adminCodeIdentity = text(object, "adminCodeIdentity");
    plan.adminCodeDigest = text(object, "adminCodeDigest");
    plan.hostBindingDigest = text(object, "hostBindingDigest");
    plan.accountBindingDigest = text(object, "accountBindingDigest");
    plan.namespaceDigest = text(object, "namespaceDigest");
    plan.compatibilitySourceInventoryDigest = text(object, "compatibilitySourceInventoryDigest");
    plan.targetEnrollmentDigest = text(object, "targetEnrollmentDigest");
    plan.compatibilityDomainWasPresent = boolean(object, "compatibilityDomainWasPresent");
    plan.authoritySnapshotDigest = text(object, "authoritySnapshotDigest");
    plan.currentViewHash = text(object, "currentViewHash");
    plan.generationID = text(object, "generationID");
    plan.cartridgeVolumeUUID = text(object, "cartridgeVolumeUUID");
    plan.cartridgeBindingDigest = text(object, "cartridgeBindingDigest");
    plan.cartridgeHeaderDigest = text(object, "cartridgeHeaderDigest");
    plan.cartridgeBackingIdentityDigest = text(object, "cartridgeBackingIdentityDigest");
    plan.cartridgeByteCount = integer(object, "cartridgeByteCount");
    plan.cartridgeBlockSize = integer(object, "cartridgeBlockSize");
    plan.protocolFloor = integer(object, "protocolFloor");
    plan.protectedStoreSchemaVersion = integer(object, "protectedStoreSchemaVersion");
    return plan;
}

TrustedActivationAdminPlan::Json TrustedActivationAdminPlan::encode() const { return canonicalObject(); }

// Each member set here feeds the plan digest. Adding, renaming or retyping one changes the digest
// of plans that already exist, and with it the operation ID and the bindings that journals hold.
TrustedActivationAdminPlan::Json TrustedActivationAdminPlan::canonicalObject() const {
    Json object = Json::object();
    object["activationID"] = activationID;
    object["verificationEvidenceDigest"] = verificationEvidenceDigest;
    object["appArtifact"] = appArtifact.jsonObject();
    object["adminCodeIdentity"] = adminCodeIdentity;
    object["adminCodeDigest"] = adminCodeDigest;
    object["hostBindingDigest"] = hostBindingDigest;
    object["accountBindingDigest"] = accountBindingDigest;
    object["namespaceDigest"] = namespaceDigest;
    object["compatibilitySourceInventoryDigest"] = compatibilitySourceInventoryDigest;
    object["targetEnrollmentDigest"] = targetEnrollmentDigest;
    object["compatibilityDomainWasPresent"] = compatibilityDomainWasPresent;
    object["authoritySnapshotDigest"] = authoritySnapshotDigest;
    object["currentViewHash"] = currentViewHash;
    object["generationID"] = generationID;
    object["cartridgeVolumeUUID"] = cartridgeVolumeUUID;
    object["cartridgeBindingDigest"] = cartridgeBindingDigest;
    object["cartridgeHeaderDigest"] = cartridgeHeaderDigest;
    object["cartridgeBackingIdentityDigest"] = cartridgeBackingIdentityDigest;
    object["cartridgeByteCount"] = cartridgeByteCount;
    object["cartridgeBlockSize"] = cartridgeBlockSize;
    object["protocolFloor"] = protocolFloor;
    object["protectedStoreSchemaVersion"] = protectedStoreSchemaVersion;
    return object;
}

// Hashes the canonical bytes with SHA-256; the 32-byte result makes 64 hex characters. Nothing is
// cached, so a plan edited after a call gives a different digest on the next.
std::string TrustedActivationAdminPlan::canonicalDigest() const {
    return platform::crypto::Sha256::hex(OrvelCanonicalJSON::canonicalData(canonicalObject()));
}

namespace {

// Stops at the first field that fails and does not tell which one; the caller turns each case into
// the same error.
bool activationPlanIsWellFormed(const TrustedActivationAdminPlan& plan) {
    using activation_admin_coding::isDigest;
    using activation_admin_coding::isIdentifier;
    using activation_admin_coding::isUUIDText;
    if (!isUUIDText(plan.activationID) || !isUUIDText(plan.cartridgeVolumeUUID)) return false;
    // Pointers let one loop visit all sixteen strings without copying them. A new digest field has
    // to be added to this list to be checked, and currentViewHash is held to the same form as the
    // rest.
    for (const std::string* digest :
         {&plan.verificationEvidenceDigest, &plan.adminCodeDigest, &plan.hostBindingDigest,
          &plan.accountBindingDigest, &plan.namespaceDigest, &plan.compatibilitySourceInventoryDigest,
          &plan.targetEnrollmentDigest, &plan.authoritySnapshotDigest, &plan.currentViewHash,
          &plan.cartridgeBindingDigest, &plan.cartridgeHeaderDigest, &plan.cartridgeBackingIdentityDigest,
          &plan.appArtifact.appCodeDigest, &plan.appArtifact.helperCodeDigest, &plan.appArtifact.fsKitCodeDigest,
          &plan.appArtifact.verifierCodeDigest})
        if (!isDigest(*digest)) return false;
    // Lengths are counted in user-perceived characters; a text that is not
    // well-formed UTF-8 has none to count and is malformed.
    const auto characterCountWithin = [](const std::string& text, std::size_t maximum) {
        if (!platform::unicode::isValidUtf8(text)) return false;
        const std::size_t count = platform::unicode::graphemeCount(text);
        // The lower bound rejects empty text, which is valid UTF-8 with a count of 0. The upper
        // bound is not a byte limit: an "e" followed by a combining accent takes three bytes but
        // counts as one.
        return count >= 1 && count <= maximum;
    };
    if (!characterCountWithin(plan.adminCodeIdentity, 255)) return false;
    if (!characterCountWithin(plan.appArtifact.appBuild, 64)) return false;
    // These two identities need only be non-empty; no length or encoding is checked.
    if (plan.appArtifact.helperCodeIdentity.empty() || plan.appArtifact.fsKitCodeIdentity.empty()) return false;
    if (!isIdentifier(plan.generationID)) return false;
    // Both values must be exactly 2. The protocol floor is not treated as a minimum, so 3 is
    // refused too.
    if (plan.protocolFloor != 2 || plan.protectedStoreSchemaVersion != 2) return false;
    // The remainder test alone would let 0 and -4096 through, so the lower bound is needed as
    // well. 8192 passes, while 6144 leaves a remainder of 2048 and fails.
    if (plan.cartridgeByteCount < 4096 || plan.cartridgeByteCount % 4096 != 0) return false;
    // With the block size fixed at 4096, the byte count accepted above is a whole number of
    // blocks, and at least one.
    return plan.cartridgeBlockSize == 4096;
}

}  // namespace

// The check comes before the hash, so a caller that gets a digest from here knows the plan passed;
// a malformed plan throws and yields no digest.
std::string validatedPlanDigest(const TrustedActivationAdminPlan& plan) {
    if (!activationPlanIsWellFormed(plan))
        throw TrustedActivationAdminError::invalidAdmission("activation plan is malformed");
    return plan.canonicalDigest();
}

}  // namespace orvel::sync_model
