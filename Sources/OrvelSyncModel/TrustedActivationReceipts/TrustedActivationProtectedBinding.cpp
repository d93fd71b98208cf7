/*
 * Maps the stored binding to and from JSON and gives its canonical bytes. Four fields are handled
 * by name and the rest through the visitor shared with the manifest, so both records use the same
 * keys for them. `canonicalData` depends on `jsonObject` alone, never on the text a binding was
 * decoded from.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationProtectedBinding.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationBindingMembers.hpp"

namespace orvel::sync_model {

std::optional<std::size_t> TrustedActivationProtectedBinding::codingKeyIndex(std::string_view text) {
    return receipt_coding::codingKeyIndex(codingKeys, text);
}

TrustedActivationProtectedBinding TrustedActivationProtectedBinding::decode(const platform::json::JsonView& object) {
    TrustedActivationProtectedBinding binding;
    binding.schemaVersion = receipt_coding::integer(object, "schemaVersion");
    binding.kind = receipt_coding::text(object, "kind");
    binding.appBuild = receipt_coding::text(object, "appBuild");
    binding.artifactIdentity = TrustedBuildIdentity::decode(object.at("artifactIdentity"));
    // Needs fields of the visitor's names in this struct; a renamed one fails to compile instead
    // of being skipped.
    decodeActivationBindingMembers(object, binding);
    return binding;
}

TrustedActivationProtectedBinding::Json TrustedActivationProtectedBinding::jsonObject() const {
    // 4 named fields and 23 visited ones give the 27 entries of `codingKeys`.
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    out["kind"] = kind;
    out["appBuild"] = appBuild;
    out["artifactIdentity"] = artifactIdentity.jsonObject();
    addActivationBindingMembers(*this, out);
    return out;
}

platform::crypto::Bytes TrustedActivationProtectedBinding::canonicalData() const {
    return OrvelCanonicalJSON::canonicalData(jsonObject());
}

}  // namespace orvel::sync_model
