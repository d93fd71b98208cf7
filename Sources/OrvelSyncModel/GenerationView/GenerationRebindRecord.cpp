/*
 * Compares rebind records and converts them to and from JSON, leaving the nested target to
 * GenerationViewIdentity.
 */
#include "OrvelSyncModel/GenerationView/GenerationRebindRecord.hpp"

#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

bool operator==(const GenerationRebindRecord& a, const GenerationRebindRecord& b) {
    // Two absent previous hashes are equal, but an absent one differs from any present one, even
    // an empty string.
    return generationTextEqual(a.callbackID, b.callbackID) &&
           generationTextEqual(a.previousViewHash, b.previousViewHash) && a.target == b.target;
}

nlohmann::json GenerationRebindRecord::toJson() const {
    nlohmann::json json{{"callbackID", callbackID}, {"target", target.toJson()}};
    // An absent hash adds no key, rather than a null.
    if (previousViewHash) json["previousViewHash"] = *previousViewHash;
    return json;
}

GenerationRebindRecord GenerationRebindRecord::fromJson(const platform::json::JsonView& json) {
    GenerationRebindRecord record;
    record.callbackID = json.string("callbackID");
    record.previousViewHash = json.optionalString("previousViewHash");
    record.target = GenerationViewIdentity::fromJson(json.at("target"));
    return record;
}

}  // namespace orvel::sync_model
