#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/GenerationView/GenerationOverlayIdentity.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// Names one view of a checkout. JSON keys are the field names.
struct GenerationViewIdentity {
    std::string checkoutID;
    std::string viewHash;
    std::string generationID;
    GenerationOverlayIdentity overlay;

    // Texts compare by canonical equivalence.
    friend bool operator==(const GenerationViewIdentity& a, const GenerationViewIdentity& b);

    nlohmann::json toJson() const;
    static GenerationViewIdentity fromJson(const platform::json::JsonView& json);
};

}  // namespace orvel::sync_model
