#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The ledger's record of one rebind. JSON keys are the field names;
// "previousViewHash" is left out when absent.
struct GenerationRebindRecord {
    std::string callbackID;
    // The view hash expected active before the rebind; none when no active
    // view was expected.
    std::optional<std::string> previousViewHash;
    GenerationViewIdentity target;

    friend bool operator==(const GenerationRebindRecord& a, const GenerationRebindRecord& b);

    nlohmann::json toJson() const;
    // A missing or null "previousViewHash" reads as absent.
    static GenerationRebindRecord fromJson(const platform::json::JsonView& json);
};

}  // namespace orvel::sync_model
