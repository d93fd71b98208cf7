/*
 * Carries a folder's identifier and the view it was listed from through JSON and back, so that an
 * anchor handed out with a listing can later be compared with the active view.
 */
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The content of a sync anchor. JSON keys are the field names.
struct AnchorPayload {
    std::int64_t version = 1;
    std::string containerLogicalID;
    GenerationViewIdentity view;  // the view the folder was listed from

    friend bool operator==(const AnchorPayload& a, const AnchorPayload& b) {
        // The identifier goes through generationTextEqual instead of ==, the comparison the view
        // also uses when it checks an anchor's folder.
        return a.version == b.version && generationTextEqual(a.containerLogicalID, b.containerLogicalID) &&
               a.view == b.view;
    }

    nlohmann::json toJson() const {
        return nlohmann::json{{"version", version}, {"containerLogicalID", containerLogicalID}, {"view", view.toJson()}};
    }
    static AnchorPayload fromJson(const platform::json::JsonView& json) {
        AnchorPayload payload;
        // Any version number is accepted here; validateCurrentAnchor is what turns away anything
        // but 1.
        payload.version = json.int64("version");
        payload.containerLogicalID = json.string("containerLogicalID");
        payload.view = GenerationViewIdentity::fromJson(json.at("view"));
        return payload;
    }
};

}  // namespace orvel::sync_model
