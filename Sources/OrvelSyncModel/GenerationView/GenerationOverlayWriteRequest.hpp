#pragma once

#include <optional>
#include <string>

#include "OrvelSyncModel/GenerationView/GenerationOverlayWriteKind.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

// What the view hands to the overlay mutation sink.
struct GenerationOverlayWriteRequest {
    std::string callbackID;
    GenerationViewIdentity view;  // the active view when the view passes the request on
    std::string logicalID;
    // Absent for a create, present for every other kind.
    std::optional<std::string> expectedItemVersion;
    GenerationOverlayWriteKind operation = GenerationOverlayWriteKind::deletion();

    friend bool operator==(const GenerationOverlayWriteRequest& a, const GenerationOverlayWriteRequest& b) {
        return generationTextEqual(a.callbackID, b.callbackID) && a.view == b.view &&
               generationTextEqual(a.logicalID, b.logicalID) &&
               generationTextEqual(a.expectedItemVersion, b.expectedItemVersion) && a.operation == b.operation;
    }
};

}  // namespace orvel::sync_model
