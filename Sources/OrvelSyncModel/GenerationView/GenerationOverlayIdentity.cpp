/*
 * Compares overlay identities and converts them to and from JSON. Texts are written as stored,
 * without normalising, so two identities that compare equal may still give different JSON.
 */
#include "OrvelSyncModel/GenerationView/GenerationOverlayIdentity.hpp"

#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

bool operator==(const GenerationOverlayIdentity& a, const GenerationOverlayIdentity& b) {
    // The integers go first, so a differing epoch or count settles the result without comparing
    // texts.
    return a.epoch == b.epoch && a.operationCount == b.operationCount && generationTextEqual(a.overlayID, b.overlayID) &&
           generationTextEqual(a.baseGenerationID, b.baseGenerationID) && generationTextEqual(a.digest, b.digest);
}

nlohmann::json GenerationOverlayIdentity::toJson() const {
    return nlohmann::json{{"overlayID", overlayID},
                          {"baseGenerationID", baseGenerationID},
                          {"epoch", epoch},
                          {"operationCount", operationCount},
                          {"digest", digest}};
}

// The first key that is missing or of the wrong type throws, so a partly filled identity is not
// returned.
GenerationOverlayIdentity GenerationOverlayIdentity::fromJson(const platform::json::JsonView& json) {
    GenerationOverlayIdentity identity;
    identity.overlayID = json.string("overlayID");
    identity.baseGenerationID = json.string("baseGenerationID");
    identity.epoch = json.int64("epoch");
    identity.operationCount = json.int64("operationCount");
    identity.digest = json.string("digest");
    return identity;
}

}  // namespace orvel::sync_model
