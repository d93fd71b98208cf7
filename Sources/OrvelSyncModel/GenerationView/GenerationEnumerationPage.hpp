#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/GenerationView/GenerationBoundItem.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

// One page of a folder listing.
struct GenerationEnumerationPage {
    std::vector<GenerationBoundItem> items;    // in session order
    std::optional<std::string> nextPageToken;  // none on the last page
    std::string anchor;                        // sync anchor of the folder in the page's view

    friend bool operator==(const GenerationEnumerationPage& a, const GenerationEnumerationPage& b) {
        return a.items == b.items && generationTextEqual(a.nextPageToken, b.nextPageToken) &&
               generationTextEqual(a.anchor, b.anchor);
    }
};

}  // namespace orvel::sync_model
