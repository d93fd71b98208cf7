#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// An overlay read and proven by one call: its checkpoint, its events and
// the exact bytes of its log with where each event's line lies in them.
struct TrustedProtectedViewStore::VerifiedOverlay {
    TrustedOverlayCheckpointReceipt checkpoint;
    OverlayEvents events;
    Bytes log;
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset and length, one per event
};

}  // namespace orvel::trusted_core
