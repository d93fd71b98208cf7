#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

// What the sink returns for a write; the view hands it on unchanged.
struct GenerationOverlayWriteReceipt {
    std::string callbackID;
    std::string overlayID;
    std::int64_t sequence = 0;
    std::optional<std::string> resultItemVersion;
    bool replayed = false;  // answered from an earlier write with the same callback identifier

    friend bool operator==(const GenerationOverlayWriteReceipt& a, const GenerationOverlayWriteReceipt& b) {
        return a.sequence == b.sequence && a.replayed == b.replayed &&
               generationTextEqual(a.callbackID, b.callbackID) && generationTextEqual(a.overlayID, b.overlayID) &&
               generationTextEqual(a.resultItemVersion, b.resultItemVersion);
    }
};

}  // namespace orvel::sync_model
