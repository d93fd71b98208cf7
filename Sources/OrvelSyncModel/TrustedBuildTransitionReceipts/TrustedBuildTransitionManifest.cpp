/*
 * Converts the manifest to and from its JSON object and produces the bytes that a signature
 * covers. Both directions leave the members shared with the protected binding to the bound-member
 * helpers and handle the rest here. Since signingPayload encodes the result of jsonObject, a
 * change to that object's keys or values also changes what is signed.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionManifest.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionBoundMembers.hpp"

namespace orvel::sync_model {

std::optional<std::size_t> TrustedBuildTransitionManifest::codingKeyIndex(std::string_view text) {
    return receipt_coding::codingKeyIndex(codingKeys, text);
}

TrustedBuildTransitionManifest TrustedBuildTransitionManifest::decode(const platform::json::JsonView& object) {
    using receipt_coding::integer;
    using receipt_coding::text;
    TrustedBuildTransitionManifest m;
    m.schemaVersion = integer(object, "schemaVersion");
    m.kind = text(object, "kind");
    m.transitionID = text(object, "transitionID");
    // The operation and the transitionID are bound members too, so
    // decodeBuildTransitionBoundMembers reads them again from the same keys with the same result.
    m.operation = decodeBuildTransitionOperation(object, "operation");
    m.issuedAtMs = integer(object, "issuedAtMs");
    m.notBeforeMs = integer(object, "notBeforeMs");
    m.expiresAtMs = integer(object, "expiresAtMs");
    m.updateChannel = text(object, "updateChannel");
    m.appBundleID = text(object, "appBundleID");
    m.teamID = text(object, "teamID");
    decodeBuildTransitionBoundMembers(object, m);
    m.destructiveTransitionAuthorized = receipt_coding::boolean(object, "destructiveTransitionAuthorized");
    m.receiptDigests = receipt_coding::digestMap(object, "receiptDigests");
    return m;
}

// Ten keys are written here and seventeen by addBuildTransitionBoundMembers, which together make
// the 27 of codingKeys.
TrustedBuildTransitionManifest::Json TrustedBuildTransitionManifest::jsonObject() const {
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    out["kind"] = kind;
    out["issuedAtMs"] = issuedAtMs;
    out["notBeforeMs"] = notBeforeMs;
    out["expiresAtMs"] = expiresAtMs;
    out["updateChannel"] = updateChannel;
    out["appBundleID"] = appBundleID;
    out["teamID"] = teamID;
    addBuildTransitionBoundMembers(*this, out);
    out["destructiveTransitionAuthorized"] = destructiveTransitionAuthorized;
    out["receiptDigests"] = receipt_coding::digestMapJson(receiptDigests);
    return out;
}

platform::crypto::Bytes TrustedBuildTransitionManifest::signingPayload() const {
    return OrvelCanonicalJSON::canonicalData(jsonObject());
}

}  // namespace orvel::sync_model
