/*
 * Keeps enumeration cursors in a recency-ordered list, with a map from each key to its list
 * position, so lookup, replacement and eviction need no scan of the list. Both containers change
 * together under one mutex: each list entry has exactly one map entry, and list order decides what
 * is evicted.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeEnumerationCursorCache.hpp"

#include <algorithm>
#include <utility>

namespace orvel::trusted_core_service {

// With a bound of 0, the eviction loop in remember would drop the entry it had just added.
TrustedNativeEnumerationCursorCache::TrustedNativeEnumerationCursorCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

TrustedNativeEnumerationCursorCache::Key TrustedNativeEnumerationCursorCache::keyOf(
    const trusted_core::TrustedProjectionViewCoordinate& view, const std::string& directoryHandleID,
    std::uint64_t cookie) {
    return Key{view.viewHash, view.generationID, view.routeHash, directoryHandleID, cookie};
}

std::optional<trusted_core::TrustedProjectionEnumerationCursor> TrustedNativeEnumerationCursorCache::find(
    const trusted_core::TrustedProjectionViewCoordinate& view, const std::string& directoryHandleID,
    std::uint64_t cookie, std::uint64_t verifier) {
    const std::lock_guard guard(lock_);
    // These lookups return before the counters, so they count as neither hit nor miss.
    if (!enabled_ || cookie == 0) return std::nullopt;
    const auto found = index_.find(keyOf(view, directoryHandleID, cookie));
    // An entry under another verifier counts as a miss but stays in place until remember
    // overwrites it, or it is forgotten, evicted or cleared.
    if (found == index_.end() || found->second->verifier != verifier) {
        ++counters_.misses;
        return std::nullopt;
    }
    ++counters_.hits;
    // Splicing relinks the node without invalidating iterators, so the map's stored position stays
    // valid and is still readable below.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->cursor;
}

void TrustedNativeEnumerationCursorCache::remember(const trusted_core::TrustedProjectionViewCoordinate& view,
                                                   const std::string& directoryHandleID, std::uint64_t cookie,
                                                   std::uint64_t verifier,
                                                   trusted_core::TrustedProjectionEnumerationCursor cursor) {
    const std::lock_guard guard(lock_);
    if (!enabled_ || cookie == 0) return;
    Key key = keyOf(view, directoryHandleID, cookie);
    if (const auto found = index_.find(key); found != index_.end()) {
        found->second->verifier = verifier;
        found->second->cursor = std::move(cursor);
        entries_.splice(entries_.begin(), entries_, found->second);
        return;
    }
    // The entry keeps its own copy of the key so that eviction can find its map entry from the
    // list's tail.
    entries_.push_front(Entry{key, verifier, std::move(cursor)});
    // If the map insertion throws, the new list entry is removed again; otherwise no lookup could
    // reach it.
    try {
        index_.emplace(std::move(key), entries_.begin());
    } catch (...) {
        entries_.pop_front();
        throw;
    }
    // With capacity 2 and list B, A, adding C gives C, B, A, and A is dropped. The map entry goes
    // first because its key is read from the tail entry.
    while (entries_.size() > capacity_) {
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
}

void TrustedNativeEnumerationCursorCache::forget(const trusted_core::TrustedProjectionViewCoordinate& view,
                                                 const std::string& directoryHandleID, std::uint64_t cookie) {
    const std::lock_guard guard(lock_);
    const auto found = index_.find(keyOf(view, directoryHandleID, cookie));
    if (found == index_.end()) return;
    // The list entry goes first, since its position is read from the map entry erased next.
    entries_.erase(found->second);
    index_.erase(found);
}

void TrustedNativeEnumerationCursorCache::setEnabled(bool enabled) {
    const std::lock_guard guard(lock_);
    enabled_ = enabled;
    // The hit and miss counts survive disabling.
    if (!enabled_) {
        index_.clear();
        entries_.clear();
    }
}

bool TrustedNativeEnumerationCursorCache::enabled() const {
    const std::lock_guard guard(lock_);
    return enabled_;
}

std::size_t TrustedNativeEnumerationCursorCache::size() const {
    const std::lock_guard guard(lock_);
    return entries_.size();
}

TrustedNativeEnumerationCursorCache::Counters TrustedNativeEnumerationCursorCache::counters() const {
    const std::lock_guard guard(lock_);
    return counters_;
}

}  // namespace orvel::trusted_core_service
