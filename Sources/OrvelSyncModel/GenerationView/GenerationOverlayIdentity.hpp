#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The overlay part of a view identity. JSON keys are the field names.
struct GenerationOverlayIdentity {
    std::string overlayID;
    std::string baseGenerationID;
    std::int64_t epoch = 0;
    std::int64_t operationCount = 0;
    std::string digest;

    // Texts compare by canonical equivalence.
    friend bool operator==(const GenerationOverlayIdentity& a, const GenerationOverlayIdentity& b);

    nlohmann::json toJson() const;
    // Every key required with a value of its type; other keys ignored.
    // Throws the reader's JsonError.
    static GenerationOverlayIdentity fromJson(const platform::json::JsonView& json);
};

}  // namespace orvel::sync_model
