/*
 * Converts the signed envelope between JSON and its struct, and derives the canonical bytes from
 * the same JSON object that encode returns. A new member has to be added to codingKeys, decode and
 * jsonObject together, or reading and writing disagree.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedSignedActivationManifest.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {

std::optional<std::size_t> TrustedSignedActivationManifest::codingKeyIndex(std::string_view text) {
    return receipt_coding::codingKeyIndex(codingKeys, text);
}

// Copies the members without judging them: the schema version's value, the key identifier and the
// signature are not verified here, so a decoded envelope is not yet an authenticated one.
TrustedSignedActivationManifest TrustedSignedActivationManifest::decode(const platform::json::JsonView& object) {
    TrustedSignedActivationManifest envelope;
    envelope.schemaVersion = receipt_coding::integer(object, "schemaVersion");
    envelope.authorityKeyID = receipt_coding::text(object, "authorityKeyID");
    envelope.manifest = TrustedActivationManifest::decode(object.at("manifest"));
    envelope.authoritySignature = receipt_coding::text(object, "authoritySignature");
    return envelope;
}

TrustedSignedActivationManifest::Json TrustedSignedActivationManifest::jsonObject() const {
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    out["authorityKeyID"] = authorityKeyID;
    out["manifest"] = manifest.jsonObject();
    out["authoritySignature"] = authoritySignature;
    return out;
}

platform::crypto::Bytes TrustedSignedActivationManifest::canonicalData() const {
    return OrvelCanonicalJSON::canonicalData(jsonObject());
}

}  // namespace orvel::sync_model
