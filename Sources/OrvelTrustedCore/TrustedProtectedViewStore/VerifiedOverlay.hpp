#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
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
    // Set when the overlay was proved by what it adds to the overlay of that
    // ID, whose whole log its own begins with, byte for byte, as read now:
    // `events` then holds the events from `firstEvent` on (the ones before
    // are that overlay's) and `lines` is empty. Only a call that asks for it
    // (VerifiedHistory::continuedOverlayID) gets such an entry.
    std::string continuedFrom;
    std::size_t firstEvent = 0;

    // Whether `other` begins with this overlay's whole log, every line of it
    // ended, and the hasher after that log is kept: the lines they share are
    // then these events' lines, and `other` is hashed on from `logHasher`.
    bool wholeLogBegins(ByteView other) const {
        return logHasher && (log.empty() || log.back() == 0x0A) && log.size() <= other.size() &&
               std::equal(log.begin(), log.end(), other.begin());
    }
};

}  // namespace orvel::trusted_core
