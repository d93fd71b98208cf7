#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The immutable records of one store (sealed generations, sealed overlays,
// routes and views), and its published pointer, that a call of this store
// object read and proved whole, each remembered with the identities of every file and directory the
// proof read, so that a later call can take the record as proved instead of
// reading and proving it again.
//
// A remembered record is used only when every one of those objects still has
// the identity it had before it was read. The identities are taken before
// the reads, so a change during or after a read moves one of them. A change
// keeps the change time only within the file system's clock granularity, so
// a record is remembered only when all its objects were last changed at
// least `settledMargin` before a reading of the file clock made after the
// identities were taken and before anything of the record is read (a memo
// hit reads no clock): any change from then on stamps a later time, and one
// made before it is what the reads see. A record just written is thus read
// from the disk again until it has settled.
//
// An overlay is also kept unsettled, for a caller that reads its log again and
// proves it of the checkpoint's digest: the events decoded from those bytes
// are then the ones remembered.
//
// Only what a record's own files prove is remembered: a caller still proves
// what binds it to other records (a view's generation and route, a route's
// overlay) through their own entries, and content objects are verified as
// before. Entries are bounded (least recently used go first) and shared by
// every call of the store object and its threads, under one mutex.
class TrustedProtectedViewStore::VerifiedRecordMemo {
public:
    using Identities = std::vector<TrustedStoredFileIdentity>;

    // The least time between an object's last change and the clock read
    // before its proof reads it, for it to be remembered.
    static constexpr std::int64_t settledMarginNanoseconds = TrustedStoredFileIdentity::settledMarginNanoseconds;

    // The file system's clock now, as it stamps change times.
    static platform::files::FileTime fileClockNow();
    // Whether every object was last changed `settledMargin` or more before
    // `observedAt`.
    static bool settled(const Identities& identities, platform::files::FileTime observedAt);

    explicit VerifiedRecordMemo(std::size_t generationNodeBound);

    std::shared_ptr<const VerifiedGeneration> generation(const std::string& generationID, const Identities& now);
    // Remembered by identity once settled; before that kept for its
    // manifest alone (see `generationOfManifest`), with the manifest's bytes
    // as proved when given.
    void rememberGeneration(const std::string& generationID, Identities identities,
                            platform::files::FileTime observedAt, std::shared_ptr<const VerifiedGeneration> generation,
                            std::shared_ptr<const Bytes> manifestBytes = nullptr);
    // The generation proved before under this ID, whatever its files'
    // identities: for a caller that has read its manifest again and found
    // the bytes of the manifest digest its receipt and ID commit to, so that
    // they are the bytes it was decoded and proved from. While unsettled it
    // comes with those very bytes: a manifest read again equal to them has
    // that digest without being hashed.
    struct ProvedGeneration {
        std::shared_ptr<const VerifiedGeneration> generation;
        std::shared_ptr<const Bytes> manifestBytes;
    };
    ProvedGeneration generationOfManifest(const std::string& generationID);

    std::shared_ptr<const VerifiedOverlay> overlay(const std::string& overlayID, const Identities& now);
    // The overlay proved with exactly this checkpoint, whatever its files'
    // identities: for a caller that has read the log again and found it of
    // the checkpoint's digest, so that its bytes are those the events were
    // decoded and proved from.
    std::shared_ptr<const VerifiedOverlay> overlayOfCheckpoint(const TrustedOverlayCheckpointReceipt& checkpoint);
    // The remembered overlay on `baseGenerationID`, proved from its own
    // whole log, with at most `operationCount` events, whose log `log` begins
    // with byte for byte, every line of it ended: the one with the most
    // events, or none. For a caller that decodes `log` (read now, and to be
    // proved of its own checkpoint's digest): the lines the two share are
    // the same bytes after the same chain, so they decode and prove alike.
    std::shared_ptr<const VerifiedOverlay> overlayLoggedBefore(const std::string& baseGenerationID,
                                                               std::int64_t operationCount, ByteView log);
    // Kept whether settled or not; only a settled one is found by identity.
    void rememberOverlay(const std::string& overlayID, Identities identities, platform::files::FileTime observedAt,
                         std::shared_ptr<const VerifiedOverlay> overlay);

    std::shared_ptr<const TrustedOverlayRouteReceipt> route(const std::string& routeHash, const Identities& now);
    void rememberRoute(const std::string& routeHash, Identities identities, platform::files::FileTime observedAt,
                       std::shared_ptr<const TrustedOverlayRouteReceipt> route);

    std::shared_ptr<const TrustedViewReceipt> view(const std::string& viewHash, const Identities& now);
    void rememberView(const std::string& viewHash, Identities identities, platform::files::FileTime observedAt,
                      std::shared_ptr<const TrustedViewReceipt> view);

    // The published pointer, the one mutable record remembered: read whole
    // and found sound from a file of exactly `identity`, kept only when that
    // file had settled by the clock read before the bytes were (its identity
    // taken before both), and found with that identity again after it. A new pointer is written to a
    // new file renamed over the name, so it is another identity.
    std::optional<TrustedPublishedPointer> pointer(const TrustedStoredFileIdentity& identity) const;
    void rememberPointer(const TrustedStoredFileIdentity& identity, platform::files::FileTime observedAt,
                         TrustedPublishedPointer pointer);

    // The node map of a generation with `events` applied in order and the
    // resulting tree checked, as materialize builds it without verifying
    // content objects (or a prepared mutation, applying its event to its
    // base's map): a pure function of the generation's content (its ID is
    // the digest of its manifest) and of the events, which must equal the
    // remembered ones exactly. The map is shared, never changed.
    std::shared_ptr<const NodeMap> nodeMap(const std::string& generationID, const OverlayEvents& events);
    // The remembered map of the generation with every one of `events` but the
    // last applied, for a caller that applies the last one to a copy; none
    // when `events` is empty.
    std::shared_ptr<const NodeMap> nodeMapBeforeLast(const std::string& generationID, const OverlayEvents& events);
    // The remembered map of the generation with the most of `events`' first
    // events applied, at least one and not all of them, each remembered
    // event equal to the one in its place; and how many that is. For a
    // caller that applies the rest to a copy and checks the tree it yields.
    struct NodeMapPrefix {
        std::shared_ptr<const NodeMap> nodes;
        std::size_t appliedEvents = 0;
    };
    NodeMapPrefix nodeMapOfLongestPrefix(const std::string& generationID, const OverlayEvents& events);
    void rememberNodeMap(const std::string& generationID, OverlayEvents events, std::shared_ptr<NodeMap> nodes);
    // The remembered map of the generation with `events` applied, taken out
    // of the memo when nothing but the memo holds it: the caller owns it
    // alone and may change it in place. None otherwise.
    std::shared_ptr<NodeMap> takeNodeMap(const std::string& generationID, std::span<const TrustedOverlayEvent> events);
    // Whether every file node of `nodes`, the very map the memo holds for
    // the generation with `events` applied, was found carrying its content
    // reference (digest and reference present, the reference's digest and
    // length the node's own). The verdict is on that map object alone, kept
    // with its entry and gone with it: a map taken out to be changed loses
    // it, and another map of the same events has none.
    bool nodeMapReferencesComplete(const std::string& generationID, std::span<const TrustedOverlayEvent> events,
                                   const NodeMap& nodes);
    // Records that verdict for `nodes`, when the memo holds that very map
    // for these events.
    void rememberNodeMapReferencesComplete(const std::string& generationID, std::span<const TrustedOverlayEvent> events,
                                           const NodeMap& nodes);

    // How many records of each kind are remembered.
    struct Counts {
        std::size_t generations = 0;
        std::size_t overlays = 0;
        std::size_t routes = 0;
        std::size_t views = 0;
    };
    Counts counts() const;
    // Whether an overlay of this ID is remembered at all: for a caller that
    // takes the identities of its files only when the memo could use them.
    bool holdsOverlay(const std::string& overlayID) const;

private:
    // Records of one kind, least recently used dropped first once their
    // weights pass the bound; a record heavier than the bound is not kept.
    template <typename Value>
    class Records {
    public:
        explicit Records(std::size_t weightBound) : weightBound_(weightBound) {}
        // The value while every identity is still `now` and it was settled
        // when remembered.
        std::shared_ptr<const Value> find(const std::string& key, const Identities& now);
        // The value, whatever the identities.
        std::shared_ptr<const Value> findAny(const std::string& key);
        bool contains(const std::string& key) const { return entries_.contains(key); }
        // Every value, in no particular order, without counting as a use.
        template <typename Visit>
        void forEachValue(const Visit& visit) const {
            for (const auto& [key, entry] : entries_) {
                visit(entry.value);
            }
        }
        // The values it lets go (the one replaced, the least recently used,
        // or `value` itself when too heavy) are moved into `dropped`, for
        // the caller to destroy once it has let go of the memo's mutex: a
        // node map of a whole tree takes a while to free.
        void remember(const std::string& key, Identities identities, bool settled, std::shared_ptr<const Value> value,
                      std::size_t weight, std::vector<std::shared_ptr<const Value>>& dropped);
        std::size_t size() const { return entries_.size(); }
        // Forgets `key`; its value, if any, goes into `dropped` as above.
        void forget(const std::string& key, std::vector<std::shared_ptr<const Value>>& dropped) {
            if (const auto found = entries_.find(key); found != entries_.end()) {
                drop(found, dropped);
            }
        }

    private:
        struct Entry {
            Identities identities;
            bool settled = false;
            std::shared_ptr<const Value> value;
            std::size_t weight = 0;
            std::list<std::string>::iterator use;
        };
        void drop(typename std::unordered_map<std::string, Entry>::iterator entry,
                  std::vector<std::shared_ptr<const Value>>& dropped);
        std::unordered_map<std::string, Entry> entries_;
        std::list<std::string> uses_;  // most recently used first
        std::size_t weightBound_;
        std::size_t weight_ = 0;
    };

    // Held changeable so that `takeNodeMap` can hand the map on; shared
    // out only as read-only.
    struct MaterializedNodes {
        OverlayEvents events;
        std::shared_ptr<NodeMap> nodes;
        // Set under the memo's mutex, never cleared: the map never changes
        // while it is remembered.
        mutable bool referencesComplete = false;
    };
    static std::string nodeMapKey(const std::string& generationID, std::span<const TrustedOverlayEvent> events);

    struct RememberedPointer {
        TrustedStoredFileIdentity identity;
        TrustedPublishedPointer pointer;
    };

    mutable std::mutex lock_;
    std::optional<RememberedPointer> pointer_;
    Records<VerifiedGeneration> generations_;
    // Generations not settled when proved, found by their manifest only.
    Records<ProvedGeneration> unsettledGenerations_;
    Records<VerifiedOverlay> overlays_;
    Records<TrustedOverlayRouteReceipt> routes_;
    Records<TrustedViewReceipt> views_;
    Records<MaterializedNodes> nodeMaps_;
    std::size_t nodeMapBound_;
};

}  // namespace orvel::trusted_core
