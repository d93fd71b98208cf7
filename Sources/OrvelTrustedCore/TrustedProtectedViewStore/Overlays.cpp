#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ListedOverlayDirectories.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

using store_files::kSealedName;

using internal::OverlayCheckpointIdentity;
using internal::OverlayEventIdentity;
using internal::OverlayRouteIdentity;
using internal::ViewIdentity;
using platform::files::UniqueFd;
using trusted_durability::TrustedCanonicalUUID;
using trusted_durability::TrustedImmutableFilePublication;
using trusted_durability::TrustedImmutableFilePublicationError;

namespace fs = std::filesystem;

// A view is a sealed generation plus a route: the route binds a sealed
// overlay (a hash-chained log of mutations with its checkpoint) to the
// checkout, and the view binds the route to its generation and parent view.
//
//   overlays/<overlayID>/events.jsonl     the log, one canonical event a line
//   overlays/<overlayID>/checkpoint.json  count and digest of the log
//   overlays/<overlayID>/SEALED           written last
//   routes/<routeHash>.json
//   views/<viewHash>.json
//
// Every file is immutable and written once; an overlay is written before its
// route and a route before any view naming it, so a crash leaves only files
// nothing refers to.

namespace {

using store_files::kDirectoryPermissions;
using store_files::kImmutablePermissions;
constexpr const char* kEventsName = "events.jsonl";
constexpr const char* kCheckpointName = "checkpoint.json";
constexpr std::uint8_t kLineFeed = 0x0A;

// Whether an event at `index` continues the chain after the event hashed
// `previousEventHash` (none for the first).
bool continuesChain(const TrustedOverlayEvent& event, std::size_t index, const std::string* previousEventHash) {
    if (event.sequence != static_cast<std::int64_t>(index) + 1) {
        return false;
    }
    if (previousEventHash == nullptr) {
        return !event.previousEventHash.has_value();
    }
    return event.previousEventHash.has_value() && *event.previousEventHash == *previousEventHash;
}

bool continuesChain(const TrustedOverlayEvent& event, std::size_t index, const TrustedOverlayEvent* previous) {
    return continuesChain(event, index, previous == nullptr ? nullptr : &previous->eventHash);
}

// The pieces of a log between line feeds, empty ones dropped, as views into
// `text`; refused as "overlay WAL count" as soon as there are more than
// `most` of them.
std::vector<std::string_view> logPieces(std::string_view text, std::int64_t most) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(static_cast<char>(kLineFeed), start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            if (static_cast<std::int64_t>(pieces.size()) >= most) {
                throw TrustedViewStoreError::corruptStore("overlay WAL count");
            }
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

// The event of one line of a log at `index`, proved canonical, sealed by its
// hash and chained after the event hashed `previousEventHash`.
TrustedOverlayEvent decodeOverlayLine(std::string_view piece, std::size_t index,
                                      const std::string* previousEventHash) {
    // A canonical line is read straight into its event; its identity is
    // then written again to be hashed. Any other line is decoded as JSON
    // to tell what is wrong with it.
    if (auto exact = TrustedCanonical::decodeExact<TrustedOverlayEvent>(piece)) {
        if (!continuesChain(*exact, index, previousEventHash) ||
            OverlayEventIdentity::of(*exact).digest() != exact->eventHash) {
            throw TrustedViewStoreError::corruptStore("overlay event chain");
        }
        return std::move(*exact);
    }
    std::optional<TrustedOverlayEvent> decoded;
    try {
        decoded.emplace(TrustedCanonical::decode<TrustedOverlayEvent>(piece));
    } catch (const platform::json::JsonError&) {
        throw TrustedViewStoreError::corruptStore("overlay event");
    }
    // An event is its identity plus the hash it is sealed with: the
    // event's JSON is built once, checked as the line, and without
    // "eventHash" it is the identity the hash must name.
    Json json = decoded->toJson();
    const bool canonical = TrustedCanonical::encodeJson(json) == piece;
    json.erase("eventHash");
    if (!canonical || !continuesChain(*decoded, index, previousEventHash) ||
        TrustedCanonical::hash(std::string_view(TrustedCanonical::encodeJson(json))) != decoded->eventHash) {
        throw TrustedViewStoreError::corruptStore("overlay event chain");
    }
    return std::move(*decoded);
}

}  // namespace

// --- Publication -------------------------------------------------------------------------

void TrustedProtectedViewStore::ViewHistory::publishImmutableRecord(
    const fs::path& directory, const std::string& name, const std::string& bytes,
    TrustedStoreDisk::DurableDirectoryEntries* durable) const {
    store_.faultInjector_(TrustedViewStoreFailpoint::beforeImmutableWrite);
    if (durable != nullptr) {
        TrustedStoreDisk::createDirectory(directory, kDirectoryPermissions, store_.durabilityBarrier_, {}, *durable);
    } else {
        TrustedStoreDisk::createDirectory(directory, kDirectoryPermissions, store_.durabilityBarrier_);
    }
    UniqueFd descriptor(TrustedStoreDisk::openDirectory(directory));
    try {
        TrustedImmutableFilePublication::renameNewOrRepairExact(platform::crypto::bytesOf(bytes), descriptor.get(),
                                                                name, store_.durabilityBarrier_, [] {});
    } catch (const TrustedImmutableFilePublicationError&) {
        throw TrustedViewStoreError::corruptStore("immutable identity collision");
    }
}

// --- Overlays and routes -------------------------------------------------------------------

TrustedOverlayRouteReceipt TrustedProtectedViewStore::ViewHistory::buildOverlayRoute(
    const std::string& baseGenerationID, const OverlayEvents& events,
    const std::optional<std::string>& parentRouteHash) const {
    VerifiedHistory verified;
    return buildOverlayRoute(baseGenerationID, events, parentRouteHash, verified);
}

TrustedOverlayRouteReceipt TrustedProtectedViewStore::ViewHistory::buildOverlayRoute(
    const std::string& baseGenerationID, const OverlayEvents& events, const std::optional<std::string>& parentRouteHash,
    VerifiedHistory& verified) const {
    if (static_cast<std::int64_t>(events.size()) > store_.limits_.maximumOverlayOperations) {
        throw TrustedViewStoreError::limitExceeded("overlay operations");
    }
    const std::string overlayID = platform::files::randomLowercaseUuid();
    const fs::path directory = store_.root_ / "overlays" / overlayID;
    TrustedStoreDisk::DurableDirectoryEntries& durable = verified.durableDirectories;
    TrustedStoreDisk::createDirectory(directory, kDirectoryPermissions, store_.durabilityBarrier_, {}, durable);

    for (std::size_t index = 0; index < events.size(); ++index) {
        if (!continuesChain(events[index], index, index == 0 ? nullptr : &events[index - 1])) {
            throw TrustedViewStoreError::corruptStore("overlay event sequence");
        }
    }
    // A new overlay re-logs the events of the one it was built from: the
    // lines of that log, read and proved in this call, are those events
    // encoded again, so only the events after them are encoded.
    std::string log;
    std::size_t logged = 0;
    const VerifiedOverlay* earlier = loggedPrefixOf(baseGenerationID, events, verified);
    if (earlier != nullptr) {
        log.assign(reinterpret_cast<const char*>(earlier->log.data()), earlier->log.size());
        logged = earlier->events.size();
    }
    for (std::size_t index = logged; index < events.size(); ++index) {
        log += TrustedCanonical::encode(events[index]);
        log += static_cast<char>(kLineFeed);
    }
    // The log is read back with this bound; a longer one would be sealed and
    // routed but never readable again, so it is refused before any write.
    if (static_cast<std::int64_t>(log.size()) > TrustedOverlayEvent::maximumLogBytes(store_.limits_)) {
        throw TrustedViewStoreError::limitExceeded("record bytes");
    }
    publishImmutableRecord(directory, kEventsName, log, &durable);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterOverlayWALDurable);

    OverlayCheckpointIdentity checkpointIdentity;
    checkpointIdentity.version = TrustedOverlayCheckpointReceipt::schemaVersion;
    checkpointIdentity.overlayID = overlayID;
    checkpointIdentity.baseGenerationID = baseGenerationID;
    checkpointIdentity.epoch = static_cast<std::int64_t>(events.size());
    checkpointIdentity.operationCount = checkpointIdentity.epoch;
    if (!events.empty()) {
        checkpointIdentity.finalEventHash = events.back().eventHash;
    }
    // The digest of the log's bytes: those it repeats were hashed when the
    // earlier log was read and proved, so its hasher goes on over the rest.
    platform::crypto::Sha256 hasher =
        earlier != nullptr && earlier->logHasher ? earlier->logHasher->copy() : platform::crypto::Sha256();
    hasher.update(std::string_view(log).substr(earlier != nullptr && earlier->logHasher ? earlier->log.size() : 0));
    checkpointIdentity.operationsDigest = hasher.finalize().hex();
    const TrustedOverlayCheckpointReceipt checkpoint = checkpointIdentity.sealed();
    publishImmutableRecord(directory, kCheckpointName, TrustedCanonical::encode(checkpoint), &durable);
    TrustedStoreDisk::writeMarker(kSealedName, directory, store_.durabilityBarrier_, durable);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterOverlayCheckpointDurable);

    OverlayRouteIdentity routeIdentity;
    routeIdentity.version = TrustedOverlayRouteReceipt::schemaVersion;
    routeIdentity.checkoutID = store_.checkoutID_;
    routeIdentity.overlay = checkpoint;
    routeIdentity.parentRouteHash = parentRouteHash;
    const TrustedOverlayRouteReceipt route = routeIdentity.sealed();
    publishImmutableRecord(store_.root_ / "routes", route.routeHash + ".json", TrustedCanonical::encode(route),
                           &durable);

    // The route and its overlay are new to the call, so this reads and
    // checks both from the disk.
    static_cast<void>(readAndVerifyRoute(route.routeHash, verified));
    return route;
}

const TrustedProtectedViewStore::VerifiedOverlay* TrustedProtectedViewStore::ViewHistory::loggedPrefixOf(
    const std::string& baseGenerationID, const OverlayEvents& events, const VerifiedHistory& verified) {
    const VerifiedOverlay* longest = nullptr;
    for (const auto& [overlayID, held] : verified.overlays) {
        const VerifiedOverlay& known = *held;
        const std::size_t count = known.events.size();
        if (known.firstEvent != 0 || known.checkpoint.baseGenerationID != baseGenerationID || count == 0 ||
            count > events.size() ||
            known.lines.size() != count || (longest != nullptr && count <= longest->events.size())) {
            continue;
        }
        // Each line followed by exactly one line feed, from the first byte to
        // the last: the log is then the lines' events, each encoded and ended.
        std::size_t offset = 0;
        bool exact = true;
        for (const auto& [start, length] : known.lines) {
            if (start != offset || start + length >= known.log.size() || known.log[start + length] != kLineFeed) {
                exact = false;
                break;
            }
            offset = start + length + 1;
        }
        if (exact && offset == known.log.size() &&
            std::equal(known.events.begin(), known.events.end(), events.begin())) {
            longest = &known;
        }
    }
    return longest;
}

const TrustedProtectedViewStore::VerifiedOverlay& TrustedProtectedViewStore::ViewHistory::holdOverlay(
    VerifiedHistory& verified, const std::string& overlayID, std::shared_ptr<const VerifiedOverlay> overlay) {
    auto& entry = verified.overlays[overlayID];
    if (entry) {
        verified.displacedOverlays.push_back(std::move(entry));
    }
    entry = std::move(overlay);
    return *entry;
}

TrustedProtectedViewStore::OverlayEvents TrustedProtectedViewStore::ViewHistory::readAndVerifyOverlay(
    const TrustedOverlayCheckpointReceipt& checkpoint) const {
    VerifiedHistory verified;
    return readAndVerifyOverlay(checkpoint, verified);
}

const TrustedProtectedViewStore::OverlayEvents& TrustedProtectedViewStore::ViewHistory::readAndVerifyOverlay(
    const TrustedOverlayCheckpointReceipt& checkpoint, VerifiedHistory& verified) const {
    if (const auto known = verified.overlays.find(checkpoint.overlayID);
        known != verified.overlays.end() && known->second->checkpoint == checkpoint) {
        return known->second->events;
    }
    // The overlay ID names a directory: anything but a fresh-UUID name can
    // never have been written by this store, and must not reach a path.
    if (!TrustedCanonicalUUID::isExactLowercase(checkpoint.overlayID)) {
        throw TrustedViewStoreError::corruptStore("unsealed overlay");
    }
    // The directory is opened below "overlays", which the call walks to and
    // proves once, and proven; its marker, inventory and files are then read
    // relative to it.
    if (!verified.overlaysDirectory.valid()) {
        verified.overlaysDirectory = store_.openStoreDirectory("overlays");
    }
    platform::files::FileStat directoryStatus;
    UniqueFd descriptor(TrustedStoreDisk::openChildDirectory(verified.overlaysDirectory.get(), checkpoint.overlayID,
                                                             directoryStatus, store_.verifiedStoreObjects_.get()));
    // The directory and its three files, before anything is read. They
    // serve the memo alone: a call that hands it no overlays takes them only
    // for an overlay the memo holds (a walk over the whole history at
    // start-up meets most overlays for the first time).
    const bool memoServes = store_.verifiedRecordMemo_ && (verified.remembersOverlays ||
                                                           store_.verifiedRecordMemo_->holdsOverlay(checkpoint.overlayID));
    VerifiedRecordMemo::Identities identities{TrustedStoredFileIdentity::of(directoryStatus)};
    for (const char* name : {kSealedName, kCheckpointName, kEventsName}) {
        if (!memoServes) {
            break;
        }
        if (const auto identity = TrustedStoredFileIdentity::ofName(descriptor.get(), name)) {
            identities.push_back(*identity);
        }
    }
    if (memoServes) {
        if (const auto known = store_.verifiedRecordMemo_->overlay(checkpoint.overlayID, identities);
            known && known->checkpoint == checkpoint) {
            return holdOverlay(verified, checkpoint.overlayID, known).events;
        }
    }
    // The clock before anything of the overlay is read: a change from then
    // on stamps a later time than one taken as settled by then.
    const auto observedAt = VerifiedRecordMemo::fileClockNow();
    if (!TrustedStoreDisk::markerExists(kSealedName, descriptor.get())) {
        throw TrustedViewStoreError::corruptStore("unsealed overlay");
    }
    // Opening listed the directory with just these three files, and it has
    // the identity it was listed with: that listing stands for this one.
    if (!store_.listedOverlayDirectories_->take(checkpoint.overlayID, identities.front())) {
        const auto listed = TrustedStoreDisk::directoryEntries(descriptor.get(), 4, std::nullopt);
        const std::set<std::string> names(listed.begin(), listed.end());
        if (listed.size() != 3 || names != std::set<std::string>{kSealedName, kCheckpointName, kEventsName}) {
            throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
        }
    }
    const auto stored = TrustedStoreDisk::readCanonical<TrustedOverlayCheckpointReceipt>(
        descriptor.get(), kCheckpointName, TrustedOverlayCheckpointReceipt::maximumFileBytes, true);
    if (!(stored == checkpoint)) {
        throw TrustedViewStoreError::corruptStore("overlay checkpoint substitution");
    }
    if (OverlayCheckpointIdentity::of(checkpoint).digest() != checkpoint.checkpointHash) {
        throw TrustedViewStoreError::corruptStore("overlay checkpoint hash");
    }
    const std::int64_t bound = TrustedOverlayEvent::maximumLogBytes(store_.limits_);
    Bytes log =
        TrustedStoreDisk::readRegularSingleLink(descriptor.get(), kEventsName, bound, kImmutablePermissions);
    descriptor.reset();
    // A log of exactly the bytes an earlier call hashed to this checkpoint's
    // digest and decoded and proved under it: equal bytes have that digest
    // and yield the same events, so the comparison stands for both. Any
    // other log, a changed one among them, is hashed and decoded below.
    if (store_.verifiedRecordMemo_) {
        if (const auto known = store_.verifiedRecordMemo_->overlayOfCheckpoint(checkpoint);
            known && known->log == log) {
            if (identities.size() == 4) {
                store_.verifiedRecordMemo_->rememberOverlay(checkpoint.overlayID, std::move(identities), observedAt,
                                                            known);
            }
            return holdOverlay(verified, checkpoint.overlayID, known).events;
        }
    }
    // The overlay the caller expects this one to continue, when this log
    // begins with the whole of its log as just read, every line of it ended:
    // the lines they share are then the ones proved there.
    const VerifiedOverlay* continued = nullptr;
    if (!verified.continuedOverlayID.empty() && verified.continuedOverlayID != checkpoint.overlayID) {
        if (const auto found = verified.overlays.find(verified.continuedOverlayID); found != verified.overlays.end()) {
            const VerifiedOverlay& candidate = *found->second;
            if (candidate.checkpoint.baseGenerationID == checkpoint.baseGenerationID && candidate.wholeLogBegins(log)) {
                continued = &candidate;
            }
        }
    }
    // Otherwise an overlay of the same generation with fewer events, read
    // before in this call, is the likely start of this one: a new overlay
    // re-logs the events of the one it was built from.
    const VerifiedOverlay* earlier = continued;
    if (earlier == nullptr) {
        for (const auto& [overlayID, known] : verified.overlays) {
            if (known->checkpoint.baseGenerationID == checkpoint.baseGenerationID &&
                known->checkpoint.operationCount <= checkpoint.operationCount &&
                (earlier == nullptr || known->checkpoint.operationCount > earlier->checkpoint.operationCount)) {
                earlier = known.get();
            }
        }
    }
    // Failing that, an overlay an earlier call of this store proved whose
    // whole log this one's begins with, compared on the bytes read now.
    std::shared_ptr<const VerifiedOverlay> rememberedEarlier;
    if (earlier == nullptr && store_.verifiedRecordMemo_) {
        rememberedEarlier = store_.verifiedRecordMemo_->overlayLoggedBefore(checkpoint.baseGenerationID,
                                                                            checkpoint.operationCount, log);
        earlier = rememberedEarlier.get();
    }
    // The log's digest: a log that begins with exactly the earlier one's
    // bytes is hashed on from the earlier hasher, which has taken those (the
    // continued and the remembered overlay were found by that comparison).
    const bool continuesEarlierLog =
        continued != nullptr || rememberedEarlier != nullptr ||
        (earlier != nullptr && earlier->logHasher && earlier->log.size() <= log.size() &&
         std::equal(earlier->log.begin(), earlier->log.end(), log.begin()));
    platform::crypto::Sha256 hasher = continuesEarlierLog ? earlier->logHasher->copy() : platform::crypto::Sha256();
    hasher.update(ByteView(log).subspan(continuesEarlierLog ? earlier->log.size() : 0));
    auto logHasher = std::make_shared<const platform::crypto::Sha256>(hasher.copy());
    if (hasher.finalize().hex() != checkpoint.operationsDigest) {
        throw TrustedViewStoreError::corruptStore("overlay WAL digest");
    }
    if (continued != nullptr) {
        // Only the lines after the continued log are decoded and proved,
        // chained on from its last event.
        OverlayEvents added =
            decodeOverlayLogAfter(ByteView(log).subspan(continued->log.size()), checkpoint.operationCount, *continued);
        const std::optional<std::string> last =
            added.empty() ? continued->checkpoint.finalEventHash : std::optional<std::string>(added.back().eventHash);
        if (checkpoint.finalEventHash != last) {
            throw TrustedViewStoreError::corruptStore("overlay final event");
        }
        std::string continuedFrom = continued->checkpoint.overlayID;
        const auto firstEvent = static_cast<std::size_t>(continued->checkpoint.operationCount);
        return holdOverlay(verified, checkpoint.overlayID,
                           std::make_shared<const VerifiedOverlay>(VerifiedOverlay{
                               checkpoint, std::move(added), std::move(log), {}, std::move(logHasher),
                               std::move(continuedFrom), firstEvent}))
            .events;
    }
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    OverlayEvents events = decodeOverlayLog(log, checkpoint.operationCount, earlier, lines);
    if (events.empty() ? checkpoint.finalEventHash.has_value()
                       : checkpoint.finalEventHash != std::optional<std::string>(events.back().eventHash)) {
        throw TrustedViewStoreError::corruptStore("overlay final event");
    }
    // One proof, shared read-only by the call and the memo.
    auto proved = std::make_shared<const VerifiedOverlay>(
        VerifiedOverlay{checkpoint, std::move(events), std::move(log), std::move(lines), std::move(logHasher), {}, 0});
    if (verified.remembersOverlays && store_.verifiedRecordMemo_ && identities.size() == 4) {
        store_.verifiedRecordMemo_->rememberOverlay(checkpoint.overlayID, std::move(identities), observedAt, proved);
    }
    return holdOverlay(verified, checkpoint.overlayID, std::move(proved)).events;
}

TrustedProtectedViewStore::OverlayEvents TrustedProtectedViewStore::ViewHistory::decodeOverlayLog(
    ByteView bytes, std::int64_t operationCount) const {
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    return decodeOverlayLog(bytes, operationCount, nullptr, lines);
}

TrustedProtectedViewStore::OverlayEvents TrustedProtectedViewStore::ViewHistory::decodeOverlayLog(
    ByteView bytes, std::int64_t operationCount, const VerifiedOverlay* earlier,
    std::vector<std::pair<std::size_t, std::size_t>>& lines) const {
    // The pieces between line feeds, empty ones dropped; counted first so
    // that a log with too many lines is refused before any is decoded.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::vector<std::string_view> pieces = logPieces(text, operationCount);
    if (static_cast<std::int64_t>(pieces.size()) != operationCount ||
        operationCount > store_.limits_.maximumOverlayOperations) {
        throw TrustedViewStoreError::corruptStore("overlay WAL count");
    }

    lines.clear();
    lines.reserve(pieces.size());
    for (const auto& piece : pieces) {
        lines.emplace_back(static_cast<std::size_t>(piece.data() - text.data()), piece.size());
    }
    OverlayEvents events;
    events.reserve(pieces.size());
    // The events of the earlier overlay whose lines this log repeats, from
    // its first line on.
    std::size_t repeated = 0;
    if (earlier != nullptr && earlier->firstEvent == 0) {
        const std::string_view earlierText(reinterpret_cast<const char*>(earlier->log.data()), earlier->log.size());
        while (repeated < pieces.size() && repeated < earlier->lines.size() &&
               lines[repeated] == earlier->lines[repeated] &&
               earlierText.substr(earlier->lines[repeated].first, earlier->lines[repeated].second) ==
                   pieces[repeated]) {
            ++repeated;
        }
        events.assign(earlier->events.begin(), earlier->events.begin() + static_cast<std::ptrdiff_t>(repeated));
    }
    for (std::size_t index = repeated; index < pieces.size(); ++index) {
        events.push_back(decodeOverlayLine(pieces[index], index, index == 0 ? nullptr : &events.back().eventHash));
    }
    return events;
}

TrustedProtectedViewStore::OverlayEvents TrustedProtectedViewStore::ViewHistory::decodeOverlayLogAfter(
    ByteView added, std::int64_t operationCount, const VerifiedOverlay& continued) const {
    // The lines before are exactly the continued log's, each ended by a line
    // feed: they are its pieces, proved as its events, and the pieces of
    // the whole log are those and the pieces of what follows.
    const std::int64_t repeated = continued.checkpoint.operationCount;
    if (repeated > operationCount) {
        throw TrustedViewStoreError::corruptStore("overlay WAL count");
    }
    const std::string_view text(reinterpret_cast<const char*>(added.data()), added.size());
    const std::vector<std::string_view> pieces = logPieces(text, operationCount - repeated);
    if (repeated + static_cast<std::int64_t>(pieces.size()) != operationCount ||
        operationCount > store_.limits_.maximumOverlayOperations) {
        throw TrustedViewStoreError::corruptStore("overlay WAL count");
    }
    OverlayEvents events;
    events.reserve(pieces.size());
    const std::string* previous = continued.checkpoint.finalEventHash ? &*continued.checkpoint.finalEventHash : nullptr;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        events.push_back(decodeOverlayLine(pieces[index], static_cast<std::size_t>(repeated) + index,
                                           index == 0 ? previous : &events.back().eventHash));
    }
    return events;
}

TrustedOverlayRouteReceipt TrustedProtectedViewStore::ViewHistory::readAndVerifyRoute(
    const std::string& routeHash) const {
    VerifiedHistory verified;
    return readAndVerifyRoute(routeHash, verified);
}

const TrustedOverlayRouteReceipt& TrustedProtectedViewStore::ViewHistory::readAndVerifyRoute(
    const std::string& routeHash, VerifiedHistory& verified) const {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(routeHash)) {
        throw TrustedViewStoreError::invalidInput("route hash");
    }
    if (const auto known = verified.routes.find(routeHash); known != verified.routes.end()) {
        return *known->second;
    }
    if (!verified.routesDirectory.valid()) {
        verified.routesDirectory = store_.openStoreDirectory("routes");
    }
    const std::string name = routeHash + ".json";
    const auto identity = TrustedStoredFileIdentity::ofName(verified.routesDirectory.get(), name.c_str());
    std::shared_ptr<const TrustedOverlayRouteReceipt> known;
    if (store_.verifiedRecordMemo_ && identity) {
        known = store_.verifiedRecordMemo_->route(routeHash, {*identity});
    }
    if (!known) {
        // The clock before the bytes are read: a change from then on stamps
        // a later time than one taken as settled by then.
        const auto observedAt = VerifiedRecordMemo::fileClockNow();
        auto route = TrustedStoreDisk::readCanonical<TrustedOverlayRouteReceipt>(
            verified.routesDirectory.get(), name, TrustedOverlayRouteReceipt::maximumFileBytes, true);
        if (route.checkoutID != store_.checkoutID_ || route.routeHash != routeHash ||
            OverlayRouteIdentity::of(route).digest() != routeHash) {
            throw TrustedViewStoreError::corruptStore("overlay route");
        }
        known = std::make_shared<const TrustedOverlayRouteReceipt>(std::move(route));
        if (store_.verifiedRecordMemo_ && identity) {
            store_.verifiedRecordMemo_->rememberRoute(routeHash, {*identity}, observedAt, known);
        }
    }
    // The overlay is proved on its own files, remembered or not.
    static_cast<void>(readAndVerifyOverlay(known->overlay, verified));
    return *verified.routes.emplace(routeHash, std::move(known)).first->second;
}

// --- Views -------------------------------------------------------------------------------------

TrustedViewReceipt TrustedProtectedViewStore::ViewHistory::persistView(
    const std::string& generationID, const TrustedOverlayRouteReceipt& route,
    const std::optional<std::string>& parentViewHash) const {
    VerifiedHistory verified;
    return persistView(generationID, route, parentViewHash, verified);
}

TrustedViewReceipt TrustedProtectedViewStore::ViewHistory::persistView(const std::string& generationID,
                                                                       const TrustedOverlayRouteReceipt& route,
                                                                       const std::optional<std::string>& parentViewHash,
                                                                       VerifiedHistory& verified) const {
    if (route.overlay.baseGenerationID != generationID) {
        throw TrustedViewStoreError::corruptStore("view route base");
    }
    ViewIdentity identity;
    identity.version = TrustedViewReceipt::schemaVersion;
    identity.checkoutID = store_.checkoutID_;
    identity.generationID = generationID;
    identity.overlayRouteHash = route.routeHash;
    identity.overlayCheckpointHash = route.overlay.checkpointHash;
    identity.parentViewHash = parentViewHash;
    const TrustedViewReceipt receipt = identity.sealed();
    publishImmutableRecord(store_.root_ / "views", receipt.viewHash + ".json", TrustedCanonical::encode(receipt),
                           &verified.durableDirectories);
    // The view file is read back and checked; its generation and route
    // come from what this call has verified of them.
    static_cast<void>(readAndVerifyView(receipt.viewHash, verified));
    return receipt;
}

TrustedViewReceipt TrustedProtectedViewStore::ViewHistory::readAndVerifyView(const std::string& viewHash) const {
    VerifiedHistory verified;
    return readAndVerifyView(viewHash, verified);
}

const TrustedViewReceipt& TrustedProtectedViewStore::ViewHistory::readAndVerifyView(const std::string& viewHash,
                                                                                    VerifiedHistory& verified) const {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(viewHash)) {
        throw TrustedViewStoreError::invalidInput("view hash");
    }
    if (const auto known = verified.views.find(viewHash); known != verified.views.end()) {
        return *known->second;
    }
    if (!verified.viewsDirectory.valid()) {
        verified.viewsDirectory = store_.openStoreDirectory("views");
    }
    return bindViewRecord(readViewRecord(verified.viewsDirectory.get(), viewHash), verified);
}

TrustedProtectedViewStore::ViewHistory::ViewRecord TrustedProtectedViewStore::ViewHistory::readViewRecord(
    int viewsDirectory, const std::string& viewHash) const {
    const std::string name = viewHash + ".json";
    ViewRecord record;
    record.identity = TrustedStoredFileIdentity::ofName(viewsDirectory, name.c_str());
    if (store_.verifiedRecordMemo_ && record.identity) {
        record.receipt = store_.verifiedRecordMemo_->view(viewHash, {*record.identity});
    }
    record.read = !record.receipt;
    if (record.read) {
        // The clock before the bytes are read: a change from then on stamps
        // a later time than one taken as settled by then.
        record.observedAt = VerifiedRecordMemo::fileClockNow();
        auto view = TrustedStoreDisk::readCanonical<TrustedViewReceipt>(viewsDirectory, name,
                                                                         TrustedViewReceipt::maximumFileBytes, true);
        if (view.checkoutID != store_.checkoutID_ || view.viewHash != viewHash ||
            ViewIdentity::of(view).digest() != viewHash) {
            throw TrustedViewStoreError::corruptStore("view receipt");
        }
        record.receipt = std::make_shared<const TrustedViewReceipt>(std::move(view));
    }
    return record;
}

const TrustedViewReceipt& TrustedProtectedViewStore::ViewHistory::bindViewRecord(ViewRecord record,
                                                                                VerifiedHistory& verified) const {
    const TrustedViewReceipt& view = *record.receipt;
    // The generation and the route are proved on their own files,
    // remembered or not, and bound to the view again.
    static_cast<void>(
        GenerationRecords(store_).readAndVerifyGeneration(view.generationID, false, verified.generations));
    const auto& route = readAndVerifyRoute(view.overlayRouteHash, verified);
    if (route.overlay.baseGenerationID != view.generationID ||
        route.overlay.checkpointHash != view.overlayCheckpointHash) {
        throw TrustedViewStoreError::corruptStore("view route binding");
    }
    if (record.read && store_.verifiedRecordMemo_ && record.identity) {
        store_.verifiedRecordMemo_->rememberView(view.viewHash, {*record.identity}, record.observedAt,
                                                 record.receipt);
    }
    return *verified.views.emplace(view.viewHash, std::move(record.receipt)).first->second;
}

// --- Materialisation and ancestry ------------------------------------------------------------------

TrustedProtectedViewStore::SharedNodeMap TrustedProtectedViewStore::ViewHistory::materialize(
    const std::string& generationID, const OverlayEvents& events, bool verifyObjects) const {
    VerifiedHistory verified;
    return materialize(generationID, events, verifyObjects, verified);
}

TrustedProtectedViewStore::SharedNodeMap TrustedProtectedViewStore::ViewHistory::materialize(
    const std::string& generationID, const OverlayEvents& events, bool verifyObjects, VerifiedHistory& verified) const {
    // Without content objects to verify the map depends on nothing but the
    // generation and the events.
    const bool remembering = !verifyObjects && store_.verifiedRecordMemo_;
    if (!remembering) {
        return std::make_shared<const NodeMap>(materializeForChange(generationID, events, verifyObjects, verified));
    }
    const GenerationRecords generations(store_);
    static_cast<void>(generations.readAndVerifyGeneration(generationID, false, verified.generations));
    if (auto known = store_.verifiedRecordMemo_->nodeMap(generationID, events)) {
        return known;
    }
    // A copy of a remembered map of the same generation and the first
    // `applied` of these events, as this function built it, with the others
    // replayed on it: that is replaying them all.
    const auto replayedOnto = [&](const NodeMap& known, std::size_t applied) {
        auto replayed = std::make_shared<NodeMap>(known);
        const auto context = TrustedNodeMapApplication::Context::over(store_.authoritativeRootLogicalID_,
                                                                      *store_.contentAuthority_, verified.content);
        TrustedNodeMapApplication::Index index(*replayed);
        for (auto event = events.begin() + static_cast<std::ptrdiff_t>(applied); event != events.end(); ++event) {
            TrustedNodeMapApplication::apply(event->operation, *replayed, index, true, false, context);
        }
        return replayed;
    };
    const SharedNodeMap beforeLast = store_.verifiedRecordMemo_->nodeMapBeforeLast(generationID, events);
    std::shared_ptr<NodeMap> nodes;
    if (beforeLast) {
        nodes = replayedOnto(*beforeLast, events.size() - 1);
        // A remembered map had its tree checked, so after its one further
        // event only what that event touched is checked again.
        generations.validateTreeAfter(*beforeLast, events.back().operation, *nodes);
    } else if (const auto prefix = store_.verifiedRecordMemo_->nodeMapOfLongestPrefix(generationID, events);
               prefix.nodes) {
        // After more than one further event the tree they yield is checked
        // whole, as a replay from the generation checks it.
        nodes = replayedOnto(*prefix.nodes, prefix.appliedEvents);
        generations.validateTree(*nodes);
    } else {
        nodes = std::make_shared<NodeMap>(materializeForChange(generationID, events, false, verified));
    }
    store_.verifiedRecordMemo_->rememberNodeMap(generationID, events, nodes);
    return nodes;
}

TrustedProtectedViewStore::NodeMap TrustedProtectedViewStore::ViewHistory::materializeForChange(
    const std::string& generationID, const OverlayEvents& events, bool verifyObjects, VerifiedHistory& verified) const {
    const GenerationRecords generations(store_);
    const auto& generation = generations.readAndVerifyGeneration(generationID, false, verified.generations);
    NodeMap nodes;
    // Hinted at the end: a manifest listed in logical ID order then costs
    // one comparison a node; any other order is placed as usual.
    for (const auto& node : generation.second.nodes) {
        nodes.emplace_hint(nodes.end(), node.logicalID, node);
    }
    if (events.empty()) {
        // Without events the map is the verified generation, whose tree the
        // generation reader has already validated.
        return nodes;
    }
    const auto context = TrustedNodeMapApplication::Context::over(store_.authoritativeRootLogicalID_,
                                                                  *store_.contentAuthority_, verified.content);
    // One index for the whole replay: each event then costs what it
    // changes, not the size of the tree.
    TrustedNodeMapApplication::Index index(nodes);
    for (const auto& event : events) {
        TrustedNodeMapApplication::apply(event.operation, nodes, index, true, verifyObjects, context);
    }
    // The generation's versions were checked when it was read, and each
    // application re-versions exactly what it changed, as re-versioning
    // the whole tree would: recomputing them here again would cost a
    // digest per node for every view rebuilt.
    generations.validateTree(nodes);
    return nodes;
}

bool TrustedProtectedViewStore::ViewHistory::viewIsAncestor(const std::string& candidate,
                                                            const std::string& descendant) const {
    VerifiedHistory verified;
    return viewIsAncestor(candidate, descendant, verified);
}

bool TrustedProtectedViewStore::ViewHistory::viewIsAncestor(const std::string& candidate, const std::string& descendant,
                                                            VerifiedHistory& verified) const {
    if (candidate == descendant) {
        return true;
    }
    std::string current = descendant;
    for (std::int64_t read = 0;; ++read) {
        if (read >= store_.limits_.maximumOverlayOperations) {
            throw TrustedViewStoreError::limitExceeded("view ancestry");
        }
        const auto& view = readAndVerifyView(current, verified);
        if (!view.parentViewHash) {
            return false;
        }
        if (*view.parentViewHash == candidate) {
            return true;
        }
        current = *view.parentViewHash;
    }
}

}  // namespace orvel::trusted_core
