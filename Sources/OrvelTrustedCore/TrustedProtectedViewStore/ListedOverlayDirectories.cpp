/*
 * Maps each overlay ID to the directory identity its listing was made under, with every access
 * under the mutex. A listing enters through remember and leaves with the first take, so a second
 * take fails unless the overlay was remembered again.
 */
#include "OrvelTrustedCore/TrustedProtectedViewStore/ListedOverlayDirectories.hpp"

namespace orvel::trusted_core {

void TrustedProtectedViewStore::ListedOverlayDirectories::remember(const std::string& overlayID,
                                                                   const TrustedStoredFileIdentity& identity,
                                                                   platform::files::FileTime observedAt) {
    const std::lock_guard guard(lock_);
    if (!identity.settledBy(observedAt)) {
        listed_.erase(overlayID);
        return;
    }
    // Looked up before the size check, so a full map still refreshes an overlay it already holds.
    if (const auto known = listed_.find(overlayID); known != listed_.end()) {
        known->second = identity;
        return;
    }
    if (listed_.size() < maximumEntries) {
        listed_.emplace(overlayID, identity);
    }
}

bool TrustedProtectedViewStore::ListedOverlayDirectories::take(const std::string& overlayID,
                                                               const TrustedStoredFileIdentity& identity) {
    const std::lock_guard guard(lock_);
    const auto known = listed_.find(overlayID);
    if (known == listed_.end()) {
        return false;
    }
    // Compared before the erase, which invalidates the iterator.
    const bool unchanged = known->second == identity;
    listed_.erase(known);
    return unchanged;
}

void TrustedProtectedViewStore::ListedOverlayDirectories::clear() {
    const std::lock_guard guard(lock_);
    listed_.clear();
}

std::size_t TrustedProtectedViewStore::ListedOverlayDirectories::size() const {
    const std::lock_guard guard(lock_);
    return listed_.size();
}

}  // namespace orvel::trusted_core
