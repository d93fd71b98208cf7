/*
 * Carries the position of a paged listing to JSON and back. toJson writes five keys and fromJson
 * reads the same five, so a key changed in one must be changed in the other. The nested view is
 * converted by its own pair of methods, and equality compares the payload's own texts with
 * generationTextEqual instead of the string operator.
 */
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The content of a page token. JSON keys are the field names.
struct PageTokenPayload {
    // fromJson replaces this default with the number it reads and does not compare it with 1.
    std::int64_t version = 1;
    std::string sessionID;
    std::string containerLogicalID;
    std::int64_t offset = 0;  // position of the page's first item in the session's list
    GenerationViewIdentity view;

    friend bool operator==(const PageTokenPayload& a, const PageTokenPayload& b) {
        // The integers come first, so texts are compared only when both numbers match.
        return a.version == b.version && a.offset == b.offset && generationTextEqual(a.sessionID, b.sessionID) &&
               generationTextEqual(a.containerLogicalID, b.containerLogicalID) && a.view == b.view;
    }

    nlohmann::json toJson() const {
        return nlohmann::json{{"version", version},
                              {"sessionID", sessionID},
                              {"containerLogicalID", containerLogicalID},
                              {"offset", offset},
                              {"view", view.toJson()}};
    }
    static PageTokenPayload fromJson(const platform::json::JsonView& json) {
        PageTokenPayload payload;
        payload.version = json.int64("version");
        payload.sessionID = json.string("sessionID");
        payload.containerLogicalID = json.string("containerLogicalID");
        payload.offset = json.int64("offset");
        payload.view = GenerationViewIdentity::fromJson(json.at("view"));
        return payload;
    }
};

}  // namespace orvel::sync_model
