/*
 * Codes a mount record as a flat JSON object of strings whose keys equal the field names, so each
 * value toJson writes is read back into the same field.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecord.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedMountRecord::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["requestDigest"] = requestDigest;
    object["mountID"] = mountID;
    object["requestID"] = requestID;
    object["accountID"] = accountID;
    object["checkoutID"] = checkoutID;
    object["mountInstanceID"] = mountInstanceID;
    object["namespaceID"] = namespaceID;
    object["operatingSystemVersion"] = operatingSystemVersion;
    object["capabilityEvidenceHash"] = capabilityEvidenceHash;
    object["peerPrincipalID"] = peerPrincipalID;
    object["peerInstanceID"] = peerInstanceID;
    object["peerCodeIdentity"] = peerCodeIdentity;
    object["approvalID"] = approvalID;
    object["mountIncarnationID"] = mountIncarnationID;
    object["rebindCapability"] = rebindCapability;
    object["activePeerSessionBindingHash"] = activePeerSessionBindingHash;
    return object;
}

TrustedProtectedMountRecord TrustedProtectedMountRecord::fromJson(const platform::json::JsonView& view) {
    // The fields are filled by position, in the struct's declaration order, and all sixteen are
    // strings, so the compiler cannot catch a wrong order. With the "mountID" and "requestID"
    // lines exchanged, each field would silently hold the other's value. A new field needs its
    // line at the matching place here and its key in toJson; records stored without that key would
    // then fail to decode.
    return {view.string("requestDigest"),
            view.string("mountID"),
            view.string("requestID"),
            view.string("accountID"),
            view.string("checkoutID"),
            view.string("mountInstanceID"),
            view.string("namespaceID"),
            view.string("operatingSystemVersion"),
            view.string("capabilityEvidenceHash"),
            view.string("peerPrincipalID"),
            view.string("peerInstanceID"),
            view.string("peerCodeIdentity"),
            view.string("approvalID"),
            view.string("mountIncarnationID"),
            view.string("rebindCapability"),
            view.string("activePeerSessionBindingHash")};
}

}  // namespace orvel::trusted_core
