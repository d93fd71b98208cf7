/*
 * Moves the signed envelope, a manifest with its key ID and signature, between keyed JSON and the
 * struct, and renders its canonical bytes. Decoding checks only that members are present and of
 * the right type; the signature is not verified here, so a decoded envelope proves nothing yet.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedSignedBuildTransition.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {

std::optional<std::size_t> TrustedSignedBuildTransition::codingKeyIndex(std::string_view text) {
    return receipt_coding::codingKeyIndex(codingKeys, text);
}

TrustedSignedBuildTransition TrustedSignedBuildTransition::decode(const platform::json::JsonView& object) {
    TrustedSignedBuildTransition envelope;
    envelope.schemaVersion = receipt_coding::integer(object, "schemaVersion");
    envelope.authorityKeyID = receipt_coding::text(object, "authorityKeyID");
    // The manifest is decoded by its own type, and an error in it ends the decoding of the whole
    // envelope.
    envelope.manifest = TrustedBuildTransitionManifest::decode(object.at("manifest"));
    envelope.authoritySignature = receipt_coding::text(object, "authoritySignature");
    return envelope;
}

TrustedSignedBuildTransition::Json TrustedSignedBuildTransition::jsonObject() const {
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    out["authorityKeyID"] = authorityKeyID;
    out["manifest"] = manifest.jsonObject();
    out["authoritySignature"] = authoritySignature;
    return out;
}

// These bytes include authoritySignature itself, so they are the complete envelope and not the
// message the signature covers.
platform::crypto::Bytes TrustedSignedBuildTransition::canonicalData() const {
    return OrvelCanonicalJSON::canonicalData(jsonObject());
}

}  // namespace orvel::sync_model
