/*
 * Keeps proofs in a mutex-guarded list that is searched by full identity but replaced by device
 * and inode alone, so an object has at most one entry per kind of proof, and an unsettled result
 * leaves it with none.
 */
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedVerifiedStoreObjects.hpp"

#include <algorithm>

namespace orvel::trusted_core {

bool TrustedVerifiedStoreObjects::proven(Proof proof, const TrustedStoredFileIdentity& identity) const {
    const std::lock_guard guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.proof == proof && entry.identity == identity;
    });
}

void TrustedVerifiedStoreObjects::remember(Proof proof, const TrustedStoredFileIdentity& identity,
                                           platform::files::FileTime observedAt) {
    const bool settled = identity.settledBy(observedAt);
    const std::lock_guard guard(lock_);
    // One proof per object and kind: whatever was kept of it is stale now.
    std::erase_if(entries_, [&](const Entry& entry) {
        return entry.proof == proof && entry.identity.device == identity.device &&
               entry.identity.inode == identity.inode;
    });
    if (!settled) {
        return;
    }
    // Checked after the erase above, so proving a held object again at 64 entries first drops its
    // own entry, leaving 63, and evicts no other.
    if (entries_.size() >= maximumProofs) {
        entries_.erase(entries_.begin());
    }
    entries_.push_back({proof, identity});
}

std::size_t TrustedVerifiedStoreObjects::count() const {
    const std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace orvel::trusted_core
