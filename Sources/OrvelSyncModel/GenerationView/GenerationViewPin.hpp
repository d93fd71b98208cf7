#pragma once

#include <string>

#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {

// A pin the backing holds on one view until it is released.
struct GenerationViewPin {
    std::string token;                // the backing's handle; the view only hands it back
    GenerationViewIdentity identity;  // the view the backing actually pinned

    friend bool operator==(const GenerationViewPin& a, const GenerationViewPin& b) {
        return generationTextEqual(a.token, b.token) && a.identity == b.identity;
    }
};

}  // namespace orvel::sync_model
