#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The view history of a store: overlays of events on a generation, the
// routes that bind them, and the views published through a route; each
// sealed, read back and proven, and materialised into the node map of its
// tree.
// Its members are defined in Overlays.cpp.
class TrustedProtectedViewStore::ViewHistory {
public:
    explicit ViewHistory(const TrustedProtectedViewStore& store) : store_(store) {}

    // Seals a new overlay of `events` on the generation and publishes its
    // route; exclusive lock.
    TrustedOverlayRouteReceipt buildOverlayRoute(const std::string& baseGenerationID, const OverlayEvents& events,
                                                 const std::optional<std::string>& parentRouteHash) const;
    // The same, the new route and overlay read back into the call's
    // `verified` (both are new, so the read-back always reads the disk).
    TrustedOverlayRouteReceipt buildOverlayRoute(const std::string& baseGenerationID, const OverlayEvents& events,
                                                 const std::optional<std::string>& parentRouteHash,
                                                 VerifiedHistory& verified) const;
    OverlayEvents readAndVerifyOverlay(const TrustedOverlayCheckpointReceipt& checkpoint) const;
    const OverlayEvents& readAndVerifyOverlay(const TrustedOverlayCheckpointReceipt& checkpoint,
                                              VerifiedHistory& verified) const;
    TrustedOverlayRouteReceipt readAndVerifyRoute(const std::string& routeHash) const;
    const TrustedOverlayRouteReceipt& readAndVerifyRoute(const std::string& routeHash, VerifiedHistory& verified) const;
    // Publishes the view of a generation through a route; exclusive lock.
    TrustedViewReceipt persistView(const std::string& generationID, const TrustedOverlayRouteReceipt& route,
                                   const std::optional<std::string>& parentViewHash) const;
    // The same, read back through the call's `verified`: the view file is
    // read and checked anew, its generation and route as the call has
    // already verified them.
    TrustedViewReceipt persistView(const std::string& generationID, const TrustedOverlayRouteReceipt& route,
                                   const std::optional<std::string>& parentViewHash, VerifiedHistory& verified) const;
    TrustedViewReceipt readAndVerifyView(const std::string& viewHash) const;
    const TrustedViewReceipt& readAndVerifyView(const std::string& viewHash, VerifiedHistory& verified) const;
    // A view's own file, proved on its own (its checkout, its name and its
    // digest), or the receipt the store's memo holds for a file of the same
    // identity; the identity is taken before the read. The first half of
    // readAndVerifyView, for a caller that reads every view file before it
    // binds any: `viewHash` must be hash-shaped.
    struct ViewRecord {
        std::shared_ptr<const TrustedViewReceipt> receipt;
        std::optional<TrustedStoredFileIdentity> identity;
        platform::files::FileTime observedAt;
        bool read = false;  // from the file, not from the memo
    };
    ViewRecord readViewRecord(int viewsDirectory, const std::string& viewHash) const;
    // The second half: the view's generation and route read and proved
    // through `verified` and bound to it, the receipt then held there (and
    // handed to the memo when it was read from its file).
    const TrustedViewReceipt& bindViewRecord(ViewRecord record, VerifiedHistory& verified) const;
    // The node map of a generation with the events applied in order, shared
    // read-only with the store's memo and the rest of the call: a caller
    // that changes it changes a copy.
    SharedNodeMap materialize(const std::string& generationID, const OverlayEvents& events, bool verifyObjects) const;
    SharedNodeMap materialize(const std::string& generationID, const OverlayEvents& events, bool verifyObjects,
                              VerifiedHistory& verified) const;
    // The same map built afresh as the caller's own, never remembered: a
    // caller that goes on to change it changes no one else's map.
    NodeMap materializeForChange(const std::string& generationID, const OverlayEvents& events, bool verifyObjects,
                                 VerifiedHistory& verified) const;
    // Whether `candidate` is `descendant` or one of its parent views, within
    // `maximumOverlayOperations` views read.
    bool viewIsAncestor(const std::string& candidate, const std::string& descendant) const;
    bool viewIsAncestor(const std::string& candidate, const std::string& descendant, VerifiedHistory& verified) const;
    // The events of an event log: split at line feeds, each line a canonical
    // event chained to the one before; exactly `operationCount` of them.
    OverlayEvents decodeOverlayLog(ByteView bytes, std::int64_t operationCount) const;
    // The same, the line spans in `lines`; an event whose line is exactly the
    // line at the same place of `earlier`, all lines before it the same as
    // well, is taken from `earlier`: the same bytes after the same chain
    // decode and prove alike.
    OverlayEvents decodeOverlayLog(ByteView bytes, std::int64_t operationCount, const VerifiedOverlay* earlier,
                                   std::vector<std::pair<std::size_t, std::size_t>>& lines) const;
    // The events of a log past the whole log of `continued`, which its first
    // bytes repeat exactly (`added` is what follows them): with that log's
    // events, exactly `operationCount` of them, chained on from its last.
    OverlayEvents decodeOverlayLogAfter(ByteView added, std::int64_t operationCount,
                                        const VerifiedOverlay& continued) const;
    // Publishes one immutable file, creating its directory when missing; with
    // `durable`, a directory the calling operation already made durable is
    // not flushed into its parent again.
    void publishImmutableRecord(const std::filesystem::path& directory, const std::string& name,
                                const std::string& bytes,
                                TrustedStoreDisk::DurableDirectoryEntries* durable = nullptr) const;

    // The overlay of `baseGenerationID` proved in `verified` whose events
    // begin `events` and whose log is exactly those events, each line ended
    // by one line feed; the longest such, or none.
    static const VerifiedOverlay* loggedPrefixOf(const std::string& baseGenerationID, const OverlayEvents& events,
                                                 const VerifiedHistory& verified);

private:
    // Makes `overlay` the call's proof of its ID. An entry it displaces (the
    // same ID read under another checkpoint) is kept to the end of the call,
    // so that what was handed out of it stays valid.
    static const VerifiedOverlay& holdOverlay(VerifiedHistory& verified, const std::string& overlayID,
                                              std::shared_ptr<const VerifiedOverlay> overlay);

    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
