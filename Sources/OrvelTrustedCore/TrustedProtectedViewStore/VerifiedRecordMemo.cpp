/*
 * Keeps proved store records in memory between calls and hands them back as shared read-only
 * values or, for a node map that nobody else holds, as one the caller may change. Apart from the
 * pointer, records sit in Records tables, each a map of entries beside a list in order of use,
 * under a weight bound. Records takes no lock itself, so the methods that reach a table lock the
 * shared mutex first. Lookups go by file identities, which needs a settled entry, or by key alone,
 * where content has to be compared instead. Values let go are gathered and destroyed after
 * unlocking.
 */
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedOverlay.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_core {

using platform::files::FileTime;

// --- Settling ------------------------------------------------------------------------------------

FileTime TrustedProtectedViewStore::VerifiedRecordMemo::fileClockNow() {
    return TrustedStoredFileIdentity::fileClockNow();
}

// An empty list counts as not settled: all_of alone would say true for it, and a record with no
// identities to compare could then be found by identity forever.
bool TrustedProtectedViewStore::VerifiedRecordMemo::settled(const Identities& identities, FileTime observedAt) {
    return !identities.empty() && std::all_of(identities.begin(), identities.end(), [observedAt](const auto& identity) {
        return identity.settledBy(observedAt);
    });
}

// --- Records of one kind ---------------------------------------------------------------------------

template <typename Value>
std::shared_ptr<const Value> TrustedProtectedViewStore::VerifiedRecordMemo::Records<Value>::find(
    const std::string& key, const Identities& now) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return nullptr;
    }
    // An entry remembered unsettled misses here even when its identities are equal, since a change
    // within the clock's granularity could have left them so. The entry stays in place on a miss:
    // findAny may still serve it, and the next remember replaces it.
    if (!found->second.settled || found->second.identities != now) {
        return nullptr;
    }
    // Splicing moves the list node without copying it, so the iterator kept in the entry stays
    // valid. This reordering is why even a lookup needs the memo's mutex.
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.value;
}

// Proves nothing about the files or the content: whoever uses the result has to establish by other
// means that it is the record meant, as the checkpoint and event comparisons below do.
template <typename Value>
std::shared_ptr<const Value> TrustedProtectedViewStore::VerifiedRecordMemo::Records<Value>::findAny(
    const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return nullptr;
    }
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.value;
}

template <typename Value>
void TrustedProtectedViewStore::VerifiedRecordMemo::Records<Value>::remember(const std::string& key,
                                                                             Identities identities, bool settled,
                                                                             std::shared_ptr<const Value> value,
                                                                             std::size_t weight,
                                                                             std::vector<std::shared_ptr<const Value>>& dropped) {
    // The old value goes first, even if the new one then turns out too heavy to keep; after a
    // refused remember the key has no entry at all.
    if (const auto found = entries_.find(key); found != entries_.end()) {
        drop(found, dropped);
    }
    // A weight equal to the bound is still accepted, and then pushes out every other entry.
    if (weight > weightBound_) {
        dropped.push_back(std::move(value));
        return;
    }
    // The use goes in before the entry because the entry stores the iterator to it.
    uses_.push_front(key);
    try {
        entries_.emplace(key, Entry{std::move(identities), settled, std::move(value), weight, uses_.begin()});
    } catch (...) {
        // Nothing remembered: no use may name a key without its entry.
        uses_.pop_front();
        // The weight has not been added yet at this point, so the total still matches the entries
        // that remain.
        throw;
    }
    weight_ += weight;
    // Ends before it reaches the new entry, which is at the front and alone fits the bound. With a
    // bound of 100, entries of 60 (oldest) and 30, and a new one of 50, the total is 140; dropping
    // the 60 leaves 80 and the loop stops.
    while (weight_ > weightBound_) {
        drop(entries_.find(uses_.back()), dropped);
    }
}

template <typename Value>
void TrustedProtectedViewStore::VerifiedRecordMemo::Records<Value>::drop(
    typename std::unordered_map<std::string, Entry>::iterator entry, std::vector<std::shared_ptr<const Value>>& dropped) {
    // Handed over first: a push that cannot allocate leaves the entry whole
    // (and the value in it), before anything of it is taken apart.
    dropped.push_back(std::move(entry->second.value));
    weight_ -= entry->second.weight;
    // The list node is erased while the entry that holds its iterator still exists; erasing the
    // entry first would leave nothing to find the node by.
    uses_.erase(entry->second.use);
    entries_.erase(entry);
}

// --- The memo --------------------------------------------------------------------------------------

namespace {

// At most this many overlays, routes and views are remembered, and overlay
// logs of at most this many bytes in all. A commit meets two overlays, its
// base's and its own, and each is held with its decoded events besides its
// log, so a few of them are enough.
constexpr std::size_t kRememberedOverlays = 4;
// 16 MiB, that is 16777216 bytes. Divided by the four overlays above, it gives the least weight of
// one overlay, 4194304 bytes.
constexpr std::size_t kRememberedOverlayLogBytes = std::size_t{16} << 20;
constexpr std::size_t kRememberedRecords = 1024;

}  // namespace

// Bounds of zero are raised to one, so that a table can still hold a record of weight one. Routes
// and views weigh one each, which makes their weight bound a plain count.
TrustedProtectedViewStore::VerifiedRecordMemo::VerifiedRecordMemo(std::size_t generationNodeBound)
    : generations_(std::max<std::size_t>(generationNodeBound, 1)),
      unsettledGenerations_(std::max<std::size_t>(generationNodeBound, 1)),
      overlays_(kRememberedOverlayLogBytes),
      routes_(kRememberedRecords),
      views_(kRememberedRecords),
      nodeMaps_(std::max<std::size_t>(generationNodeBound, 1)),
      nodeMapBound_(std::max<std::size_t>(generationNodeBound, 1)) {}

std::shared_ptr<const TrustedProtectedViewStore::VerifiedGeneration>
TrustedProtectedViewStore::VerifiedRecordMemo::generation(const std::string& generationID, const Identities& now) {
    const std::lock_guard guard(lock_);
    return generations_.find(generationID, now);
}

void TrustedProtectedViewStore::VerifiedRecordMemo::rememberGeneration(
    const std::string& generationID, Identities identities, FileTime observedAt,
    std::shared_ptr<const VerifiedGeneration> generation, std::shared_ptr<const Bytes> manifestBytes) {
    // Taken before `generation` is moved from below, so the pointer must not be null. A generation
    // without nodes still weighs one; at weight zero such entries would never be pushed out.
    const std::size_t weight = std::max<std::size_t>(generation->second.nodes.size(), 1);
    const bool isSettled = settled(identities, observedAt);
    // Declared before the guard: what the memo lets go is freed after it.
    std::vector<std::shared_ptr<const VerifiedGeneration>> dropped;
    std::vector<std::shared_ptr<const ProvedGeneration>> droppedUnsettled;
    if (!isSettled) {
        auto proved = std::make_shared<const ProvedGeneration>(
            ProvedGeneration{std::move(generation), std::move(manifestBytes)});
        const std::lock_guard guard(lock_);
        // Stored without identities and as unsettled, so only findAny can return it. An entry
        // under the same ID in `generations_` is left alone, as it still answers only for the
        // identities it was proved with.
        unsettledGenerations_.remember(generationID, {}, false, std::move(proved), weight, droppedUnsettled);
        return;
    }
    const std::lock_guard guard(lock_);
    // generationOfManifest looks among the unsettled first, so an entry left there would hide the
    // settled one and keep its manifest bytes in memory.
    unsettledGenerations_.forget(generationID, droppedUnsettled);
    generations_.remember(generationID, std::move(identities), true, std::move(generation), weight, dropped);
}

TrustedProtectedViewStore::VerifiedRecordMemo::ProvedGeneration
TrustedProtectedViewStore::VerifiedRecordMemo::generationOfManifest(const std::string& generationID) {
    const std::lock_guard guard(lock_);
    if (auto known = unsettledGenerations_.findAny(generationID)) {
        return *known;
    }
    // Without manifest bytes the caller has nothing to compare its own read with. Both members are
    // null when the ID is unknown in either table.
    return {generations_.findAny(generationID), nullptr};
}

std::shared_ptr<const TrustedProtectedViewStore::VerifiedOverlay>
TrustedProtectedViewStore::VerifiedRecordMemo::overlay(const std::string& overlayID, const Identities& now) {
    const std::lock_guard guard(lock_);
    return overlays_.find(overlayID, now);
}

std::shared_ptr<const TrustedProtectedViewStore::VerifiedOverlay>
TrustedProtectedViewStore::VerifiedRecordMemo::overlayOfCheckpoint(const TrustedOverlayCheckpointReceipt& checkpoint) {
    const std::lock_guard guard(lock_);
    auto known = overlays_.findAny(checkpoint.overlayID);
    // The ID alone is not enough: the whole checkpoint has to be equal, or the answer is none.
    return known && known->checkpoint == checkpoint ? known : nullptr;
}

std::shared_ptr<const TrustedProtectedViewStore::VerifiedOverlay>
TrustedProtectedViewStore::VerifiedRecordMemo::overlayLoggedBefore(const std::string& baseGenerationID,
                                                                   std::int64_t operationCount, ByteView log) {
    // Those that could be, most events first; their logs are compared
    // outside the lock (a remembered overlay never changes), and the first
    // that `log` begins with is the answer, mostly the first tried.
    std::vector<std::shared_ptr<const VerifiedOverlay>> candidates;
    {
        const std::lock_guard guard(lock_);
        // Only filters on cheap fields under the lock. The copied pointers keep the candidates
        // alive even if another thread pushes them out before their logs are compared, and being
        // looked at does not count as a use.
        overlays_.forEachValue([&](const std::shared_ptr<const VerifiedOverlay>& known) {
            const auto& checkpoint = known->checkpoint;
            if (known->firstEvent == 0 && checkpoint.baseGenerationID == baseGenerationID &&
                checkpoint.operationCount <= operationCount && known->lines.size() == known->events.size() &&
                known->log.size() <= log.size()) {
                candidates.push_back(known);
            }
        });
    }
    // With logs of 3, 5 and 9 events remembered and an `operationCount` of 6, the 9 was filtered
    // out above, and the 5 is tried before the 3.
    std::sort(candidates.begin(), candidates.end(), [](const auto& left, const auto& right) {
        return left->checkpoint.operationCount > right->checkpoint.operationCount;
    });
    for (auto& candidate : candidates) {
        if (candidate->wholeLogBegins(log)) {
            return std::move(candidate);
        }
    }
    return nullptr;
}

void TrustedProtectedViewStore::VerifiedRecordMemo::rememberOverlay(const std::string& overlayID,
                                                                    Identities identities, FileTime observedAt,
                                                                    std::shared_ptr<const VerifiedOverlay> overlay) {
    const bool isSettled = settled(identities, observedAt);
    // Each overlay counts at least a 64th of the byte bound, so the count
    // stays within kRememberedOverlays as well.
    const std::size_t weight =
        std::max<std::size_t>(overlay->log.size(), kRememberedOverlayLogBytes / kRememberedOverlays);
    std::vector<std::shared_ptr<const VerifiedOverlay>> dropped;
    const std::lock_guard guard(lock_);
    // With the least weight of 4 MiB, four small overlays fill the 16 MiB exactly and a fifth
    // pushes out the least recently used. One 10 MiB log leaves room for one small overlay, and a
    // log above 16 MiB is not kept.
    overlays_.remember(overlayID, std::move(identities), isSettled, std::move(overlay), weight, dropped);
}

std::shared_ptr<const TrustedOverlayRouteReceipt> TrustedProtectedViewStore::VerifiedRecordMemo::route(
    const std::string& routeHash, const Identities& now) {
    const std::lock_guard guard(lock_);
    return routes_.find(routeHash, now);
}

void TrustedProtectedViewStore::VerifiedRecordMemo::rememberRoute(const std::string& routeHash,
                                                                  Identities identities, FileTime observedAt,
                                                                  std::shared_ptr<const TrustedOverlayRouteReceipt> route) {
    // An unsettled route is not kept at all, since routes are looked up by identity only. An older
    // entry under this hash may stay: it matches nothing but its own identities.
    if (!settled(identities, observedAt)) {
        return;
    }
    std::vector<std::shared_ptr<const TrustedOverlayRouteReceipt>> dropped;
    const std::lock_guard guard(lock_);
    routes_.remember(routeHash, std::move(identities), true, std::move(route), 1, dropped);
}

std::shared_ptr<const TrustedViewReceipt> TrustedProtectedViewStore::VerifiedRecordMemo::view(
    const std::string& viewHash, const Identities& now) {
    const std::lock_guard guard(lock_);
    return views_.find(viewHash, now);
}

void TrustedProtectedViewStore::VerifiedRecordMemo::rememberView(const std::string& viewHash, Identities identities,
                                                                 FileTime observedAt,
                                                                 std::shared_ptr<const TrustedViewReceipt> view) {
    if (!settled(identities, observedAt)) {
        return;
    }
    std::vector<std::shared_ptr<const TrustedViewReceipt>> dropped;
    const std::lock_guard guard(lock_);
    views_.remember(viewHash, std::move(identities), true, std::move(view), 1, dropped);
}

std::optional<TrustedPublishedPointer> TrustedProtectedViewStore::VerifiedRecordMemo::pointer(
    const TrustedStoredFileIdentity& identity) const {
    const std::lock_guard guard(lock_);
    if (!pointer_ || pointer_->identity != identity) {
        return std::nullopt;
    }
    return pointer_->pointer;
}

void TrustedProtectedViewStore::VerifiedRecordMemo::rememberPointer(const TrustedStoredFileIdentity& identity,
                                                                    FileTime observedAt,
                                                                    TrustedPublishedPointer pointer) {
    const bool isSettled = identity.settledBy(observedAt);
    const std::lock_guard guard(lock_);
    if (!isSettled) {
        // The earlier pointer is given up too, so after an unsettled read the next lookup misses
        // whatever identity it brings.
        pointer_.reset();
        return;
    }
    pointer_ = RememberedPointer{identity, std::move(pointer)};
}

// Three events on generation G, the last with hash h3, give "G/3/h3". The key names the count and
// the last event only, so callers still compare all the events. The check for none is needed
// because back() on an empty span is undefined.
std::string TrustedProtectedViewStore::VerifiedRecordMemo::nodeMapKey(const std::string& generationID,
                                                                      std::span<const TrustedOverlayEvent> events) {
    return generationID + "/" + std::to_string(events.size()) + "/" + (events.empty() ? "" : events.back().eventHash);
}

std::shared_ptr<const TrustedProtectedViewStore::NodeMap> TrustedProtectedViewStore::VerifiedRecordMemo::nodeMap(
    const std::string& generationID, const OverlayEvents& events) {
    const std::lock_guard guard(lock_);
    const auto known = nodeMaps_.findAny(nodeMapKey(generationID, events));
    return known && known->events == events ? known->nodes : nullptr;
}

std::shared_ptr<const TrustedProtectedViewStore::NodeMap>
TrustedProtectedViewStore::VerifiedRecordMemo::nodeMapBeforeLast(const std::string& generationID,
                                                                 const OverlayEvents& events) {
    // Without this the size minus one would wrap around to a huge count. A single event is fine:
    // it looks for the map with no events applied.
    if (events.empty()) {
        return nullptr;
    }
    const std::span<const TrustedOverlayEvent> before(events.data(), events.size() - 1);
    const std::lock_guard guard(lock_);
    const auto known = nodeMaps_.findAny(nodeMapKey(generationID, before));
    return known && std::ranges::equal(known->events, before) ? known->nodes : nullptr;
}

TrustedProtectedViewStore::VerifiedRecordMemo::NodeMapPrefix
TrustedProtectedViewStore::VerifiedRecordMemo::nodeMapOfLongestPrefix(const std::string& generationID,
                                                                      const OverlayEvents& events) {
    const std::lock_guard guard(lock_);
    // The counts of events the remembered maps were built from, most first;
    // each is then looked up under the key of this generation and that many
    // of these events, so a map of another generation is never taken.
    std::vector<std::size_t> counts;
    nodeMaps_.forEachValue([&](const std::shared_ptr<const MaterializedNodes>& value) {
        if (!value->events.empty() && value->events.size() < events.size()) {
            counts.push_back(value->events.size());
        }
    });
    // unique removes only neighbours that are equal, so the sort has to come first. For ten events
    // and remembered maps of 4, 7, 7 and 10, the counts tried are 7, then 4.
    std::ranges::sort(counts, std::greater<>());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (const std::size_t count : counts) {
        const std::span<const TrustedOverlayEvent> prefix(events.data(), count);
        const auto known = nodeMaps_.findAny(nodeMapKey(generationID, prefix));
        if (known && std::ranges::equal(known->events, prefix)) {
            return {known->nodes, count};
        }
    }
    return {};
}

std::shared_ptr<TrustedProtectedViewStore::NodeMap> TrustedProtectedViewStore::VerifiedRecordMemo::takeNodeMap(
    const std::string& generationID, std::span<const TrustedOverlayEvent> events) {
    const std::string key = nodeMapKey(generationID, events);
    std::vector<std::shared_ptr<const MaterializedNodes>> dropped;
    const std::lock_guard guard(lock_);
    // This local pointer is the second of the two references the next check expects, the memo's
    // own being the first.
    const auto known = nodeMaps_.findAny(key);
    // Held by the memo alone: the entry by this one reference, the map by
    // the entry. Every other reference is handed out under the lock, so
    // none can appear while it is held.
    if (!known || known.use_count() != 2 || known->nodes.use_count() != 1 || !std::ranges::equal(known->events, events)) {
        return nullptr;
    }
    // A count read as one says every other holder has let go, but the read
    // orders nothing: the fence makes what those holders did with the map
    // happen before the caller changes it.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::shared_ptr<NodeMap> nodes = known->nodes;
    // The entry leaves the memo before the caller can change the map, so no later lookup can find
    // altered nodes under these events. The last references to the entry go when this method
    // returns, leaving the caller as the map's one owner.
    nodeMaps_.forget(key, dropped);
    return nodes;
}

bool TrustedProtectedViewStore::VerifiedRecordMemo::nodeMapReferencesComplete(
    const std::string& generationID, std::span<const TrustedOverlayEvent> events, const NodeMap& nodes) {
    const std::lock_guard guard(lock_);
    const auto known = nodeMaps_.findAny(nodeMapKey(generationID, events));
    // Compared by address, not by content. While the entry exists it keeps its map alive, so no
    // other map can have the same address.
    return known && known->nodes.get() == &nodes && known->referencesComplete;
}

void TrustedProtectedViewStore::VerifiedRecordMemo::rememberNodeMapReferencesComplete(
    const std::string& generationID, std::span<const TrustedOverlayEvent> events, const NodeMap& nodes) {
    const std::lock_guard guard(lock_);
    const auto known = nodeMaps_.findAny(nodeMapKey(generationID, events));
    if (known && known->nodes.get() == &nodes) {
        known->referencesComplete = true;
    }
}

void TrustedProtectedViewStore::VerifiedRecordMemo::rememberNodeMap(const std::string& generationID,
                                                                    OverlayEvents events,
                                                                    std::shared_ptr<NodeMap> nodes) {
    // Each map counts at least half the bound: two of them at most.
    const std::size_t weight = std::max<std::size_t>(nodes->size(), nodeMapBound_ / 2);
    const std::string key = nodeMapKey(generationID, events);
    // `events` and `nodes` are moved from here, so the weight and the key have to be computed
    // before this line.
    auto value = std::make_shared<const MaterializedNodes>(MaterializedNodes{std::move(events), std::move(nodes)});
    std::vector<std::shared_ptr<const MaterializedNodes>> dropped;
    const std::lock_guard guard(lock_);
    // With a bound of 1000 a small map weighs 500, so two fit and a third pushes out the least
    // recently used; a map of 700 nodes leaves no room for another. The empty identities do no
    // harm, as node maps are looked up with findAny only.
    nodeMaps_.remember(key, {}, true, std::move(value), weight, dropped);
}

TrustedProtectedViewStore::VerifiedRecordMemo::Counts TrustedProtectedViewStore::VerifiedRecordMemo::counts() const {
    const std::lock_guard guard(lock_);
    // Unsettled generations and node maps are not included in these counts, while unsettled
    // overlays are.
    return {generations_.size(), overlays_.size(), routes_.size(), views_.size()};
}

bool TrustedProtectedViewStore::VerifiedRecordMemo::holdsOverlay(const std::string& overlayID) const {
    const std::lock_guard guard(lock_);
    return overlays_.contains(overlayID);
}

}  // namespace orvel::trusted_core
