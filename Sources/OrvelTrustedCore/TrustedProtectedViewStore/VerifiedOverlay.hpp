#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core {

// An overlay read and proven by one call: its checkpoint, its events and
// the exact bytes of its log with where each event's line lies in them.
struct TrustedProtectedViewStore::VerifiedOverlay {
    TrustedOverlayCheckpointReceipt checkpoint;
    OverlayEvents events;
    Bytes log;
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset and length, one per event
    // The log's hasher after exactly `log`, when the reading kept it: a log
    // read later that begins with these bytes is hashed from there on.
    std::shared_ptr<const platform::crypto::Sha256> logHasher;
};

}  // namespace orvel::trusted_core
