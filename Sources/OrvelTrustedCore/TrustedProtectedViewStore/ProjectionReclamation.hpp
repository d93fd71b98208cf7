#pragma once

#include <map>
#include <set>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The removal of decided projection transactions and the root set of
// compaction.
class TrustedProtectedViewStore::ProjectionReclamation {
public:
    explicit ProjectionReclamation(const TrustedProtectedViewStore& store) : store_(store) {}

    // The removal itself: from the exact inventory of a terminal transaction
    // the "RECLAIMING" marker is written, then the pending entry, the
    // terminal markers, "PREPARED", the record, the marker and the directory
    // go in that order; a call that meets the marker resumes there, and one
    // that meets the empty directory the marker left removes it.
    void reclaimTerminalProjection(const std::string& transactionID) const;
    // The same below "transactions" open as `transactionsDescriptor`.
    void reclaimTerminalProjection(const std::string& transactionID, int transactionsDescriptor) const;
    // The steps after the "RECLAIMING" marker that every transaction reclaim
    // shares; `permitted` are the names the directory may still hold, and
    // `inventoryReason` the corruptStore text for anything else.
    void finishTransactionReclaim(const std::string& transactionID, const std::set<std::string>& permitted,
                                  const char* inventoryReason) const;
    // The same below "transactions" open as `transactionsDescriptor`.
    void finishTransactionReclaim(const std::string& transactionID, const std::set<std::string>& permitted,
                                  const char* inventoryReason, int transactionsDescriptor) const;
    // The root set of compaction: the snapshot's views and the old and new
    // views of every undecided candidate, keyed by view hash.
    std::map<std::string, TrustedProjectionViewCoordinate> projectionReclamationRoots(
        const TrustedProjectionReachabilitySnapshot& snapshot) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
