/*
 * Converts a mount receipt to and from a JSON object in which each field is a member of the same
 * name. decode() and encode() cover the same fifteen names and must be changed together. Neither
 * compares the fields with one another or recomputes a digest, so a decoded receipt is only a
 * carrier of what the object said.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"

namespace orvel::sync_model {

// The receipt is filled as a local and returned at the end, so an exception from a read leaves the
// caller with no half-filled receipt.
TrustedActivationMountReceipt TrustedActivationMountReceipt::decode(const platform::json::JsonView& object) {
    using namespace activation_admin_coding;
    TrustedActivationMountReceipt receipt;
    receipt.planDigest = text(object, "planDigest");
    receipt.admissionID = text(object, "admissionID");
    receipt.admissionDigest = text(object, "admissionDigest");
    receipt.deviceIdentityDigest = text(object, "deviceIdentityDigest");
    receipt.cartridgeBindingDigest = text(object, "cartridgeBindingDigest");
    receipt.authoritySnapshotDigest = text(object, "authoritySnapshotDigest");
    receipt.adminCodeIdentity = text(object, "adminCodeIdentity");
    receipt.mountIdentityDigest = text(object, "mountIdentityDigest");
    receipt.protectedLeaseReceiptDigest = text(object, "protectedLeaseReceiptDigest");
    receipt.protectedLeaseID = text(object, "protectedLeaseID");
    receipt.bsdWholeDisk = text(object, "bsdWholeDisk");
    receipt.mountPoint = text(object, "mountPoint");
    receipt.fsType = text(object, "fsType");
    receipt.currentViewHash = text(object, "currentViewHash");
    receipt.generationID = text(object, "generationID");
    return receipt;
}

TrustedActivationMountReceipt::Json TrustedActivationMountReceipt::encode() const {
    Json object = Json::object();
    // Member names are matched by exact spelling, capitals included: a receipt written with
    // "admissionId" would not supply the "admissionID" that decode() asks for. An empty field is
    // still written, as an empty text rather than left out.
    object["planDigest"] = planDigest;
    object["admissionID"] = admissionID;
    object["admissionDigest"] = admissionDigest;
    object["deviceIdentityDigest"] = deviceIdentityDigest;
    object["cartridgeBindingDigest"] = cartridgeBindingDigest;
    object["authoritySnapshotDigest"] = authoritySnapshotDigest;
    object["adminCodeIdentity"] = adminCodeIdentity;
    object["mountIdentityDigest"] = mountIdentityDigest;
    object["protectedLeaseReceiptDigest"] = protectedLeaseReceiptDigest;
    object["protectedLeaseID"] = protectedLeaseID;
    object["bsdWholeDisk"] = bsdWholeDisk;
    object["mountPoint"] = mountPoint;
    object["fsType"] = fsType;
    object["currentViewHash"] = currentViewHash;
    object["generationID"] = generationID;
    return object;
}

}  // namespace orvel::sync_model
