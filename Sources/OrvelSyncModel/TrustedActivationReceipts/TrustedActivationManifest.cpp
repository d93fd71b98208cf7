/*
 * Maps the manifest to and from JSON and yields the bytes that get signed. Fields particular to
 * the manifest are handled by name, while the run of shared binding members goes through one
 * visitor used in both directions, which keeps their keys from drifting apart. `signingPayload`
 * builds on `jsonObject`, so a changed key or value there changes the signed bytes.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationManifest.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationBindingMembers.hpp"

namespace orvel::sync_model {

std::optional<std::size_t> TrustedActivationManifest::codingKeyIndex(std::string_view text) {
    return receipt_coding::codingKeyIndex(codingKeys, text);
}

TrustedActivationManifest TrustedActivationManifest::decode(const platform::json::JsonView& object) {
    using receipt_coding::integer;
    using receipt_coding::text;
    TrustedActivationManifest manifest;
    manifest.schemaVersion = integer(object, "schemaVersion");
    manifest.kind = text(object, "kind");
    manifest.activationID = text(object, "activationID");
    manifest.issuedAtMs = integer(object, "issuedAtMs");
    manifest.notBeforeMs = integer(object, "notBeforeMs");
    manifest.expiresAtMs = integer(object, "expiresAtMs");
    manifest.updateChannel = text(object, "updateChannel");
    manifest.appBundleID = text(object, "appBundleID");
    manifest.appBuild = text(object, "appBuild");
    manifest.artifactIdentity = TrustedBuildIdentity::decode(object.at("artifactIdentity"));
    manifest.teamID = text(object, "teamID");
    // The C++ type of each field picks its reader: `headSequence` is read as an integer,
    // `routeHash` as text.
    decodeActivationBindingMembers(object, manifest);
    manifest.destructiveActivationAuthorized = receipt_coding::boolean(object, "destructiveActivationAuthorized");
    manifest.receiptDigests = receipt_coding::digestMap(object, "receiptDigests");
    return manifest;
}

// Must stay in step with `codingKeys` and `decode`: 11 leading fields, 23 binding members and 2
// closing ones make the 36 keys.
TrustedActivationManifest::Json TrustedActivationManifest::jsonObject() const {
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    out["kind"] = kind;
    out["activationID"] = activationID;
    out["issuedAtMs"] = issuedAtMs;
    out["notBeforeMs"] = notBeforeMs;
    out["expiresAtMs"] = expiresAtMs;
    out["updateChannel"] = updateChannel;
    out["appBundleID"] = appBundleID;
    out["appBuild"] = appBuild;
    out["artifactIdentity"] = artifactIdentity.jsonObject();
    out["teamID"] = teamID;
    addActivationBindingMembers(*this, out);
    out["destructiveActivationAuthorized"] = destructiveActivationAuthorized;
    out["receiptDigests"] = receipt_coding::digestMapJson(receiptDigests);
    return out;
}

// Rebuilt from the fields at each call, so a key that `decode` ignored has no part in the payload.
platform::crypto::Bytes TrustedActivationManifest::signingPayload() const {
    return OrvelCanonicalJSON::canonicalData(jsonObject());
}

}  // namespace orvel::sync_model
