/*
 * Compares view identities and converts them to and from JSON, with the overlay nested as an
 * object of its own.
 */
#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"

#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

bool operator==(const GenerationViewIdentity& a, const GenerationViewIdentity& b) {
    // The overlay counts too: the same viewHash with overlay epochs 3 and 4 makes two different
    // identities.
    return a.overlay == b.overlay && generationTextEqual(a.checkoutID, b.checkoutID) &&
           generationTextEqual(a.viewHash, b.viewHash) && generationTextEqual(a.generationID, b.generationID);
}

nlohmann::json GenerationViewIdentity::toJson() const {
    return nlohmann::json{{"checkoutID", checkoutID},
                          {"viewHash", viewHash},
                          {"generationID", generationID},
                          {"overlay", overlay.toJson()}};
}

GenerationViewIdentity GenerationViewIdentity::fromJson(const platform::json::JsonView& json) {
    GenerationViewIdentity identity;
    identity.checkoutID = json.string("checkoutID");
    identity.viewHash = json.string("viewHash");
    identity.generationID = json.string("generationID");
    // The overlay's own required keys apply here, so an error inside it fails the whole read.
    identity.overlay = GenerationOverlayIdentity::fromJson(json.at("overlay"));
    return identity;
}

}  // namespace orvel::sync_model
