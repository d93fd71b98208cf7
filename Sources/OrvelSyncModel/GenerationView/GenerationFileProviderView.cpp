/*
 * Serves folder listings, item metadata, file content and overlay writes from views pinned in the
 * backing. A listing is read, checked and sorted once, then kept as a session under mutex_, and
 * its pages are cut from that copy until the last one removes the session. Calls to the backing,
 * the ledger and the sink are made outside the mutex, so the locked helpers collect pins in a
 * vector and their callers release them after unlocking. Operations that need the active view copy
 * it under the mutex first and work with that copy. It is set by recoverRebind or rebind; until
 * then those operations fail with noBoundView.
 */
#include "OrvelSyncModel/GenerationView/GenerationFileProviderView.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"
#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewValidation.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::sync_model {
namespace {

using Error = GenerationFileProviderViewError;
using platform::crypto::Bytes;

[[noreturn]] void fail(Error::Case c) { throw Error(c); }

// Finds repeated texts among views that outlive it: open addressing over
// positions in the list of views, with no allocation per entry.
class RepeatedTextFinder {
public:
    // `texts` will hold at most `count` views.
    RepeatedTextFinder(const std::vector<std::string_view>& texts, std::size_t count) : texts_(texts) {
        // The capacity is a power of two, at least twice the entry count: 20 entries give 64
        // slots, 8 give 16. At most half the slots fill, so every probe reaches a free slot and
        // the loop in insert ends.
        std::size_t capacity = 16;
        while (capacity < count * 2) capacity *= 2;
        slots_.assign(capacity, 0);
    }
    // Records texts_[position]; false when an earlier position holds the
    // same text.
    bool insert(std::size_t position) {
        // With a power-of-two size, masking equals taking the remainder, and it also wraps the
        // probe from the last slot to the first.
        const std::size_t mask = slots_.size() - 1;
        const std::string_view text = texts_[position];
        for (std::size_t slot = std::hash<std::string_view>{}(text) & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == 0) {
                // Storing position + 1 keeps position 0 distinct from a free slot.
                slots_[slot] = position + 1;
                return true;
            }
            if (texts_[slots_[slot] - 1] == text) return false;
        }
    }

private:
    const std::vector<std::string_view>& texts_;
    std::vector<std::size_t> slots_;  // position + 1; 0 is free
};

// Eight bytes of a name from `from` on, big-endian, zero-padded.
std::uint64_t nameBytesAt(std::string_view name, std::size_t from) {
    std::uint64_t word = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        word = (word << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return word;
}

// The positions of a folder's children, checked, in session order: directories
// first, then by file name, then by identifier, texts compared as their NFC
// scalars. File names are NFC once validated; identifiers get their normal
// form once each (ASCII ones are their own), never per comparison.
std::vector<std::size_t> sessionOrder(const std::vector<GenerationViewItem>& children,
                                      const std::string& containerLogicalID) {
    // Appending to a deque leaves its elements where they are. In a growing vector, short strings
    // would move together with their characters and leave the views in idKeys dangling.
    std::deque<std::string> normalized;  // stable addresses for the views below
    std::vector<std::string_view> idKeys;
    idKeys.reserve(children.size());
    RepeatedTextFinder seen(idKeys, children.size());
    for (const auto& child : children) {
        // Each child is checked against the folder being listed before its texts are used, so one
        // bad child fails the whole listing.
        validateItem(child, std::nullopt, containerLogicalID);
        if (isAsciiText(child.logicalID)) {
            idKeys.push_back(child.logicalID);
        } else {
            idKeys.push_back(normalized.emplace_back(FileProviderIdentifierText::key(child.logicalID)));
        }
        // Identifiers are compared in normal form, so two spellings of the same text count as a
        // repeat and fail the listing.
        if (!seen.insert(idKeys.size() - 1)) fail(Error::Case::invalidItem);
    }

    struct SortKey {
        // The name's first sixteen bytes, big-endian, zero-padded: ordering
        // these agrees with the names' byte order (names hold no NUL), so
        // most comparisons end without touching the texts.
        std::uint64_t nameHead;
        std::uint64_t nameNext;
        std::size_t index;
        bool isDirectory;
    };
    std::vector<SortKey> keys;
    keys.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::string_view name = children[i].filename;
        keys.push_back({nameBytesAt(name, 0), nameBytesAt(name, 8), i, children[i].isDirectory});
    }
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
        // When the two differ, the result is true exactly when a is the directory, which puts
        // directories first.
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        if (a.nameHead != b.nameHead) return a.nameHead < b.nameHead;
        if (a.nameNext != b.nameNext) return a.nameNext < b.nameNext;
        // Needed for names that agree in their first sixteen bytes. Comparing UTF-8 byte by byte
        // gives the same order as comparing scalars.
        if (const int byName = children[a.index].filename.compare(children[b.index].filename); byName != 0)
            return byName < 0;
        // Identifiers are unique by now, so no two children tie and the order is the same on every
        // run although std::sort is not stable.
        return idKeys[a.index] < idKeys[b.index];
    });

    // The items stay where they are and only positions are sorted. Children "b.txt", directory "Z"
    // and "a.txt" give the order 1, 2, 0.
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (const auto& key : keys) order.push_back(key.index);
    return order;
}

// Whether the expected item version suits the kind of write: none for a
// create, one for every other kind.
bool versionSuitsKind(const std::optional<std::string>& expectedItemVersion, const GenerationOverlayWriteKind& kind) {
    const bool isCreate = kind.kindCase() == GenerationOverlayWriteKind::Case::create;
    // A create with a version compares true with true and is refused, as is any other kind without
    // one, where false meets false.
    return isCreate != expectedItemVersion.has_value();
}

}  // namespace

GenerationFileProviderView::GenerationFileProviderView(GenerationFileProviderConfiguration configuration,
                                                       std::shared_ptr<GenerationViewBacking> backing,
                                                       std::shared_ptr<GenerationRebindLedger> rebindLedger,
                                                       std::shared_ptr<GenerationOverlayMutationSink> overlaySink,
                                                       Environment environment)
    : configuration_(configuration),
      backing_(std::move(backing)),
      rebindLedger_(std::move(rebindLedger)),
      overlaySink_(std::move(overlaySink)),
      environment_(std::move(environment)) {}

GenerationFileProviderView::~GenerationFileProviderView() {
    // The sessions are moved out under the lock and released after it, so the backing is not
    // called with the mutex held. The releases run here, on the destroying thread, not on the
    // executor.
    Sessions open;
    {
        std::lock_guard lock(mutex_);
        open.swap(sessions_);
    }
    for (const auto& [id, session] : open) backing_->release(session.pin);
}

std::int64_t GenerationFileProviderView::pageLength() const {
    // A length of 0 would make every page end where it began, so a listing would never finish; a
    // page size of 0 or -5 therefore gives 1.
    return std::max<std::int64_t>(configuration_.pageSize, 1);
}

void GenerationFileProviderView::requireEnabled() const {
    if (!configuration_.generationViewEnabled) fail(Error::Case::disabled);
}

// Callers run this before entering the try block that releases their pin. A mismatch is thus
// released here and not a second time by their handler.
void GenerationFileProviderView::checkPin(const GenerationViewPin& pin, const GenerationViewIdentity& expected) {
    if (pin.identity == expected) return;
    backing_->release(pin);
    fail(Error::Case::invalidIdentity);
}

void GenerationFileProviderView::releaseLater(const GenerationViewPin& pin) {
    // The task holds its own shared pointer to the backing and a copy of the pin, not `this`, so
    // it may run after the view is destroyed.
    environment_.releaseExecutor->post([backing = backing_, pin] { backing->release(pin); });
}

void GenerationFileProviderView::releaseLater(std::vector<GenerationViewPin> pins) {
    for (const auto& pin : pins) releaseLater(pin);
}

std::optional<GenerationViewIdentity> GenerationFileProviderView::activeViewNow() const {
    std::lock_guard lock(mutex_);
    return activeView_;
}

std::optional<GenerationViewIdentity> GenerationFileProviderView::currentView() const { return activeViewNow(); }

std::size_t GenerationFileProviderView::openSessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void GenerationFileProviderView::recoverRebind() {
    requireEnabled();
    const auto record = rebindLedger_->latestRecord();
    if (!record) {
        std::lock_guard lock(mutex_);
        activeView_.reset();
        return;
    }
    validateIdentity(record->target);
    // Pinning only tests that the backing can still supply the recorded view. The pin is given
    // back at once, and activeView_ stays unchanged if the pin fails or names another view.
    const GenerationViewPin pin = backing_->pin(record->target);
    backing_->release(pin);
    if (!(pin.identity == record->target)) fail(Error::Case::invalidIdentity);
    std::lock_guard lock(mutex_);
    activeView_ = record->target;
}

void GenerationFileProviderView::rebind(const std::string& callbackID,
                                        const std::optional<std::string>& expectedPreviousViewHash,
                                        const GenerationViewIdentity& target) {
    requireEnabled();
    validateIdentity(target);
    const GenerationRebindRecord record{callbackID, expectedPreviousViewHash, target};
    const auto active = activeViewNow();
    // Both absent counts as a match, which is how the first rebind passes. One present and the
    // other absent does not match.
    const bool expectedMatches = (!expectedPreviousViewHash && !active) ||
                                 (expectedPreviousViewHash && active &&
                                  generationTextEqual(active->viewHash, *expectedPreviousViewHash));
    if (expectedMatches) {
        // The target must be the view the backing now calls current, not merely one it could pin.
        const GenerationViewPin pin = backing_->pinCurrentView();
        checkPin(pin, target);
        backing_->release(pin);
        // The ledger is written before activeView_ changes, so the active view never moves to a
        // target the ledger did not confirm. An answer that differs from this record means another
        // rebind holds, and the active view stays as it was.
        if (!(rebindLedger_->record(record) == record)) fail(Error::Case::rebindConflict);
        std::lock_guard lock(mutex_);
        activeView_ = target;
        return;
    }
    // By now the expected hash no longer matches because the active view is already the target.
    // The ledger must still answer with this same record, so a repeat succeeds only if the ledger
    // agrees.
    if (active && *active == target) {
        // The same rebind again, after it took effect.
        if (!(rebindLedger_->record(record) == record)) fail(Error::Case::rebindConflict);
        return;
    }
    fail(Error::Case::rebindConflict);
}

GenerationEnumerationPage GenerationFileProviderView::enumerate(const std::string& containerLogicalID,
                                                                const std::optional<std::string>& pageToken) {
    requireEnabled();
    // A follow-up page is read from its session's pinned view, so a listing begun before a rebind
    // continues unchanged after it.
    if (pageToken) return continueEnumeration(*pageToken);
    return startEnumeration(containerLogicalID);
}

GenerationEnumerationPage GenerationFileProviderView::startEnumeration(const std::string& containerLogicalID) {
    const auto view = activeViewNow();
    if (!view) fail(Error::Case::noBoundView);
    const GenerationViewPin pin = backing_->pin(*view);
    checkPin(pin, *view);

    EnumerationSession session;
    // No session owns the pin yet, so a failure in listing, checking or encoding has to release it
    // here.
    try {
        session.items = backing_->children(pin, containerLogicalID);
        session.order = sessionOrder(session.items, containerLogicalID);
        session.anchor = encodeOpaqueToken(AnchorPayload{1, containerLogicalID, pin.identity});
    } catch (...) {
        backing_->release(pin);
        throw;
    }
    session.pin = pin;
    session.containerLogicalID = containerLogicalID;

    std::vector<GenerationViewPin> dropped;
    std::optional<GenerationEnumerationPage> first;
    std::exception_ptr failure;
    {
        // Making room, storing the session and cutting its first page share one locked stretch, so
        // no other thread can evict or cancel the new session before its first page exists.
        std::lock_guard lock(mutex_);
        const std::int64_t now = environment_.clock->monotonicMillis();
        // Idle sessions go first, so the room they leave can spare a listing still in use.
        dropIdleSessionsLocked(now, dropped);
        // A listing whose first page is its last never stays open, so it
        // makes no room: evicting for it would end another listing for nothing.
        const bool staysOpen = static_cast<std::int64_t>(session.items.size()) > pageLength();
        const std::size_t maximum = std::max<std::size_t>(environment_.limits.maximumOpenSessions, 1);
        // With a maximum of 64 and 64 sessions open, one is evicted and the new one brings the
        // count back to 64.
        while (staysOpen && sessions_.size() >= maximum) {
            const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUsedMillis < b.second.lastUsedMillis;
            });
            dropped.push_back(oldest->second.pin);
            sessions_.erase(oldest);
        }
        // An identifier already in use is drawn again; otherwise emplace would keep the older
        // session and page through the wrong listing.
        do {
            session.id = platform::crypto::Uuid::random(*environment_.random).lowercase();
        } while (sessions_.contains(session.id));
        session.lastUsedMillis = now;
        // The copy is needed because the session is moved into the map on the next line, while the
        // handler below still needs the key.
        const std::string id = session.id;
        const auto stored = sessions_.emplace(id, std::move(session)).first;
        try {
            first = pageLocked(stored, 0, dropped);
        } catch (...) {
            // No session is left behind; its pin is released below.
            sessions_.erase(id);
            // The exception is kept and rethrown after unlocking, so that the pins already
            // collected are released first.
            failure = std::current_exception();
        }
    }
    // When the first page was also the last, this list includes the new session's own pin.
    releaseLater(std::move(dropped));
    if (failure) {
        backing_->release(pin);
        std::rethrow_exception(failure);
    }
    return std::move(*first);
}

GenerationEnumerationPage GenerationFileProviderView::continueEnumeration(const std::string& pageToken) {
    const PageTokenPayload token = decodePageToken(pageToken);
    std::vector<GenerationViewPin> released;
    std::optional<GenerationEnumerationPage> result;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        // The sweep comes before the lookup, so a token whose session has just passed the idle
        // limit fails even if no other call had dropped that session yet.
        dropIdleSessionsLocked(environment_.clock->monotonicMillis(), released);
        const auto session = sessions_.find(token.sessionID);
        // The session must exist before its fields are read, hence the order of the tests. The
        // token's view and folder must both match what the session holds, not just its identifier.
        const bool live = token.version == 1 && session != sessions_.end() && session->second.pin.identity == token.view &&
                          generationTextEqual(session->second.containerLogicalID, token.containerLogicalID);
        try {
            // Thrown inside the try so that pins of sessions swept above are still released before
            // the error leaves.
            if (!live) fail(Error::Case::expiredPageToken);
            result = pageLocked(session, token.offset, released);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    releaseLater(std::move(released));
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

GenerationEnumerationPage GenerationFileProviderView::pageLocked(Sessions::iterator session, std::int64_t offset,
                                                                 std::vector<GenerationViewPin>& released) {
    EnumerationSession& open = session->second;
    const auto count = static_cast<std::int64_t>(open.items.size());
    // An offset equal to the count is allowed and gives an empty last page, which is also how an
    // empty folder is answered.
    if (offset < 0 || offset > count) fail(Error::Case::expiredPageToken);
    const std::int64_t length = pageLength();
    // Comparing with the remaining count avoids overflow in offset + length for a huge page size.
    // With 250 items and pages of 100, the ends are 100, 200 and 250.
    const std::int64_t end = length >= count - offset ? count : offset + length;

    GenerationEnumerationPage page;
    page.anchor = open.anchor;
    page.items.reserve(static_cast<std::size_t>(end - offset));
    for (std::int64_t i = offset; i < end; ++i) {
        // Copied in place, not through a temporary.
        GenerationBoundItem& bound = page.items.emplace_back();
        bound.view = open.pin.identity;
        bound.item = open.items[open.order[static_cast<std::size_t>(i)]];
    }
    if (end == count) {
        released.push_back(open.pin);
        // This ends the life of `open`, so the items and pin were copied out before it. Asking for
        // the last page again then fails with expiredPageToken.
        sessions_.erase(session);
        return page;
    }
    // The next offset lives in the token, not in the session, so the same token can be used again
    // while the session is open and gives the same page.
    page.nextPageToken = encodeOpaqueToken(PageTokenPayload{1, open.id, open.containerLogicalID, end, open.pin.identity});
    open.lastUsedMillis = environment_.clock->monotonicMillis();
    return page;
}

void GenerationFileProviderView::dropIdleSessionsLocked(std::int64_t now, std::vector<GenerationViewPin>& released) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Only a longer wait drops a session: with the default limit, one idle for exactly 600000
        // ms stays.
        if (now - it->second.lastUsedMillis > environment_.limits.sessionIdleMillis) {
            released.push_back(it->second.pin);
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

void GenerationFileProviderView::cancelEnumeration(const std::string& pageToken) {
    const PageTokenPayload token = decodePageToken(pageToken);
    std::vector<GenerationViewPin> dropped;
    std::optional<GenerationViewPin> cancelled;
    {
        std::lock_guard lock(mutex_);
        dropIdleSessionsLocked(environment_.clock->monotonicMillis(), dropped);
        const auto session = sessions_.find(token.sessionID);
        // The offset, folder and version are not compared, so a token from any page of the listing
        // can end it.
        if (session != sessions_.end() && session->second.pin.identity == token.view) {
            cancelled = session->second.pin;
            sessions_.erase(session);
        }
    }
    releaseLater(std::move(dropped));
    // A token naming another view than its session's leaves the session open.
    if (!cancelled) fail(Error::Case::expiredPageToken);
    // The cancelled pin is released before the call returns, unlike the idle ones, which go to the
    // executor.
    backing_->release(*cancelled);
}

GenerationViewIdentity GenerationFileProviderView::validateCurrentAnchor(const std::string& anchor,
                                                                         const std::string& containerLogicalID) const {
    const AnchorPayload payload = decodeAnchor(anchor);
    const auto active = activeViewNow();
    // A rebind to a different view makes every anchor of the earlier view stale, even if the
    // folder itself did not change.
    if (payload.version != 1 || !generationTextEqual(payload.containerLogicalID, containerLogicalID) || !active ||
        !(*active == payload.view))
        fail(Error::Case::staleAnchor);
    return payload.view;
}

GenerationBoundItem GenerationFileProviderView::metadata(const std::string& logicalID) {
    requireEnabled();
    const auto view = activeViewNow();
    if (!view) fail(Error::Case::noBoundView);
    const GenerationViewPin pin = backing_->pin(*view);
    checkPin(pin, *view);
    try {
        GenerationViewItem item = backing_->item(pin, logicalID);
        // The backing must answer with the item that was asked for. No folder is passed, since the
        // caller names none.
        validateItem(item, logicalID, std::nullopt);
        releaseLater(pin);
        return {pin.identity, std::move(item)};
    } catch (...) {
        releaseLater(pin);
        throw;
    }
}

Bytes GenerationFileProviderView::fetch(const GenerationBoundItem& bound) {
    requireEnabled();
    if (bound.item.isDirectory || !bound.item.contentDigest) fail(Error::Case::notAFile);
    // The pin is on the view the item came from, not the active one, so an item read before a
    // rebind is still fetched from its own view.
    const GenerationViewPin pin = backing_->pin(bound.view);
    checkPin(pin, bound.view);
    try {
        const GenerationViewItem fresh = backing_->item(pin, bound.item.logicalID);
        validateItem(fresh, bound.item.logicalID, std::nullopt);
        // The whole item is compared, so any differing field stops the fetch before content is
        // read.
        if (!(fresh == bound.item)) fail(Error::Case::itemChanged);
        Bytes content = backing_->content(pin, bound.item.logicalID, *bound.item.contentDigest);

        // The digest is brought to one form before comparing; a text that yields none fails the
        // fetch.
        const auto expected = Sha256::normalizedHexDigest(*bound.item.contentDigest);
        if (!expected) fail(Error::Case::contentVerificationFailed);
        std::optional<Bytes> verified;
        // The raw bytes are tried first, so a file whose real content begins with the marker is
        // returned undecoded when its digest matches.
        if (Sha256::hex(content) == *expected) {
            verified = std::move(content);
        } else {
            // The stored-string form: the marker and the base64 of the bytes.
            const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
            if (text.starts_with(OrvelFileBytes::binaryPrefix)) {
                try {
                    Bytes decoded = OrvelFileBytes::decodeStoredString(text);
                    // Decoding alone proves nothing; the decoded bytes are accepted only if they
                    // hash to the same digest.
                    if (Sha256::hex(decoded) == *expected) verified = std::move(decoded);
                } catch (const OrvelFileBytesError&) {
                    // Not the stored-string form after all: nothing matched.
                }
            }
        }
        if (!verified) fail(Error::Case::contentVerificationFailed);
        releaseLater(pin);
        return std::move(*verified);
    } catch (...) {
        releaseLater(pin);
        throw;
    }
}

GenerationOverlayWriteReceipt GenerationFileProviderView::write(const std::string& callbackID,
                                                                const GenerationViewIdentity& boundView,
                                                                const std::string& logicalID,
                                                                const std::optional<std::string>& expectedItemVersion,
                                                                const GenerationOverlayWriteKind& operation) {
    requireEnabled();
    const auto active = activeViewNow();
    if (!active) fail(Error::Case::noBoundView);
    // A caller still bound to an earlier view is refused before the version is looked at, so it
    // gets staleCallback even when its version is wrong too.
    if (!(boundView == *active)) fail(Error::Case::staleCallback);
    if (!versionSuitsKind(expectedItemVersion, operation)) fail(Error::Case::itemChanged);
    // The sink receives the callback identifier and the view with the change, and its receipt or
    // exception goes to the caller unchanged.
    return overlaySink_->apply({callbackID, boundView, logicalID, expectedItemVersion, operation});
}

}  // namespace orvel::sync_model
