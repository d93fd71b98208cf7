/*
 * Converts an admission between its JSON object and its plain fields, under one fixed key per
 * field in both directions. `decode` starts from a default value and fills each member through the
 * shared coding helpers; `encode` writes the same twelve keys back. No field is compared with
 * another or with a clock here, so a decoded value carries no verdict yet.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedProtectedActivationAdmission.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"

namespace orvel::sync_model {

TrustedProtectedActivationAdmission TrustedProtectedActivationAdmission::decode(
    const platform::json::JsonView& object) {
    using namespace activation_admin_coding;
    TrustedProtectedActivationAdmission admission;
    admission.admissionOperationID = text(object, "admissionOperationID");
    admission.admissionID = text(object, "admissionID");
    admission.admissionDigest = text(object, "admissionDigest");
    admission.planDigest = text(object, "planDigest");
    admission.authoritySnapshotDigest = text(object, "authoritySnapshotDigest");
    admission.currentViewHash = text(object, "currentViewHash");
    admission.generationID = text(object, "generationID");
    admission.adminCodeIdentity = text(object, "adminCodeIdentity");
    admission.compatibilityTransitionReceiptDigest = text(object, "compatibilityTransitionReceiptDigest");
    // A false flag or an expiry in the past decodes as readily as any other value; judging them is
    // left to the caller.
    admission.compatibilityAbsent = boolean(object, "compatibilityAbsent");
    admission.authorityDrained = boolean(object, "authorityDrained");
    admission.expiresAtMs = integer(object, "expiresAtMs");
    return admission;
}

// No shared key table ties this list to the one in `decode`, so a key renamed on one side only
// breaks the round trip.
TrustedProtectedActivationAdmission::Json TrustedProtectedActivationAdmission::encode() const {
    Json object = Json::object();
    object["admissionOperationID"] = admissionOperationID;
    object["admissionID"] = admissionID;
    object["admissionDigest"] = admissionDigest;
    object["planDigest"] = planDigest;
    object["authoritySnapshotDigest"] = authoritySnapshotDigest;
    object["currentViewHash"] = currentViewHash;
    object["generationID"] = generationID;
    object["adminCodeIdentity"] = adminCodeIdentity;
    object["compatibilityTransitionReceiptDigest"] = compatibilityTransitionReceiptDigest;
    object["compatibilityAbsent"] = compatibilityAbsent;
    object["authorityDrained"] = authorityDrained;
    object["expiresAtMs"] = expiresAtMs;
    return object;
}

}  // namespace orvel::sync_model
