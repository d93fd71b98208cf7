#pragma once

#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewItem.hpp"

namespace orvel::sync_model {

// An item together with the view it was read from.
struct GenerationBoundItem {
    GenerationViewIdentity view;
    GenerationViewItem item;

    friend bool operator==(const GenerationBoundItem&, const GenerationBoundItem&) = default;
};

}  // namespace orvel::sync_model
