/*
 * Moves the protected binding between its keyed JSON form and the struct, and renders its
 * canonical bytes from that same JSON form. The schema number and kind are handled here, the other
 * members by a pair of bound-member helpers. Decoding copies values without judging them, so a
 * decoded binding may still carry an unexpected schema number or kind.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedProtectedBuildTransitionBinding.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionBoundMembers.hpp"

namespace orvel::sync_model {

std::optional<std::size_t> TrustedProtectedBuildTransitionBinding::codingKeyIndex(std::string_view text) {
    return receipt_coding::codingKeyIndex(codingKeys, text);
}

TrustedProtectedBuildTransitionBinding TrustedProtectedBuildTransitionBinding::decode(
    const platform::json::JsonView& object) {
    TrustedProtectedBuildTransitionBinding binding;
    binding.schemaVersion = receipt_coding::integer(object, "schemaVersion");
    binding.kind = receipt_coding::text(object, "kind");
    // This helper and addBuildTransitionBoundMembers must cover the same members, or a decoded
    // binding would not render back to the bytes it came from.
    decodeBuildTransitionBoundMembers(object, binding);
    return binding;
}

TrustedProtectedBuildTransitionBinding::Json TrustedProtectedBuildTransitionBinding::jsonObject() const {
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    out["kind"] = kind;
    addBuildTransitionBoundMembers(*this, out);
    return out;
}

platform::crypto::Bytes TrustedProtectedBuildTransitionBinding::canonicalData() const {
    return OrvelCanonicalJSON::canonicalData(jsonObject());
}

}  // namespace orvel::sync_model
