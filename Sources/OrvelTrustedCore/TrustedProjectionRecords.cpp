/*
 * Converts projection records to and from JSON, checks their values, and derives the digests,
 * totals and view sets that rest on them. Decoding and checking are separate steps: the fromJson
 * methods build a record from its JSON members, and the validate, validateShape and accept methods
 * then judge hashes, tokens and sequences. View coordinates are the shared building block, nested
 * in heads, decisions and reachability sets. Failures are reported by kind: invalidInput for
 * malformed values, corruptStore for records that contradict one another, conflict for a cursor
 * that does not fit the request, and limitExceeded for arithmetic overflow.
 */
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/JsonError.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

namespace orvel::trusted_core {

namespace {

// Upper limit handed to validateToken for decision IDs and for both logical IDs of a cursor.
constexpr std::int64_t kMaximumTokenCharacters = 128;


// Checks form alone; a hash that passes need not name anything stored. The reason becomes the
// error's text, so callers pass the name of the field being checked.
void requireHashShaped(std::string_view text, const char* reason) {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(text)) {
        throw TrustedViewStoreError::invalidInput(reason);
    }
}

// An absent key gives nullopt, matching encoders that leave the key out. A key that is found must
// decode as a whole coordinate; an error inside it propagates instead of being read as absence.
std::optional<TrustedProjectionViewCoordinate> optionalCoordinate(const JsonView& view, std::string_view key) {
    if (const auto member = view.find(key)) {
        return TrustedProjectionViewCoordinate::fromJson(*member);
    }
    return std::nullopt;
}

}  // namespace

// --- View coordinate ---------------------------------------------------------

Json TrustedProjectionViewCoordinate::toJson() const {
    return Json{{"viewHash", viewHash}, {"generationID", generationID}, {"routeHash", routeHash}};
}

// Keys are written in ascending order, and readCanonical asks for them in exactly this sequence,
// so a change to either method needs the same change in the other.
void TrustedProjectionViewCoordinate::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("generationID");
    writer.string(generationID);
    writer.key("routeHash");
    writer.string(routeHash);
    writer.key("viewHash");
    writer.string(viewHash);
    writer.endObject();
}

// The chain stops at the first mismatch, and fields read before it have already been handed to the
// reader. For instance, a wrong key in place of routeHash is noticed only after generationID was
// read, so the coordinate is meaningful only when the result is true.
bool TrustedProjectionViewCoordinate::readCanonical(TrustedCanonicalReader& reader,
                                                    TrustedProjectionViewCoordinate& coordinate) {
    return reader.beginObject() && reader.key("generationID") && reader.string(coordinate.generationID) &&
           reader.key("routeHash") && reader.string(coordinate.routeHash) && reader.key("viewHash") &&
           reader.string(coordinate.viewHash) && reader.endObject();
}

// The braces fill the members by position, in an order that differs from the canonical key order.
// All three are strings, so a swap would still compile.
TrustedProjectionViewCoordinate TrustedProjectionViewCoordinate::fromJson(const JsonView& view) {
    return {view.string("viewHash"), view.string("generationID"), view.string("routeHash")};
}

void TrustedProjectionViewCoordinate::validateShape() const {
    requireHashShaped(viewHash, "projection view hash");
    requireHashShaped(generationID, "projection generation id");
    requireHashShaped(routeHash, "projection route hash");
}

// --- Authority head ----------------------------------------------------------

Json TrustedProjectionAuthorityHead::toJson() const {
    return Json{{"authoritySequence", authoritySequence},
                {"authorityReceiptHash", authorityReceiptHash},
                {"view", view.toJson()}};
}

TrustedProjectionAuthorityHead TrustedProjectionAuthorityHead::fromJson(const JsonView& view) {
    return {view.int64("authoritySequence"), view.string("authorityReceiptHash"),
            TrustedProjectionViewCoordinate::fromJson(view.at("view"))};
}

void TrustedProjectionAuthorityHead::validate() const {
    // Sequences start at 1, so a zero or negative value is refused before the hashes are looked
    // at.
    if (authoritySequence < 1) {
        throw TrustedViewStoreError::invalidInput("authority sequence");
    }
    requireHashShaped(authorityReceiptHash, "authority receipt hash");
    view.validateShape();
}

// --- Authority outcome -------------------------------------------------------

std::string_view rawValue(TrustedProjectionAuthorityOutcome outcome) noexcept {
    // Everything other than committed is written as aborted, so a further enumerator would need
    // its own branch here and in the parser below.
    return outcome == TrustedProjectionAuthorityOutcome::committed ? std::string_view("committed")
                                                                   : std::string_view("aborted");
}

// The match is exact and case-sensitive: "Committed" gives nullopt.
std::optional<TrustedProjectionAuthorityOutcome> projectionAuthorityOutcomeFromRawValue(std::string_view raw) noexcept {
    if (raw == "committed") return TrustedProjectionAuthorityOutcome::committed;
    if (raw == "aborted") return TrustedProjectionAuthorityOutcome::aborted;
    return std::nullopt;
}

Json toJson(TrustedProjectionAuthorityOutcome outcome) { return Json(std::string(rawValue(outcome))); }

TrustedProjectionAuthorityOutcome projectionAuthorityOutcomeFromJson(const JsonView& view) {
    const std::string raw = view.asString();
    if (const auto outcome = projectionAuthorityOutcomeFromRawValue(raw)) return *outcome;
    // No value is returned after this call, so the function relies on fail throwing.
    view.fail(platform::json::JsonError::Case::wrongType, "authority outcome must be \"committed\" or \"aborted\"");
}

// --- Authority decision ------------------------------------------------------

Json TrustedProjectionAuthorityDecision::toJson() const {
    // The outcome's encoder is called with its namespace because, inside this member, a plain
    // toJson would find the member function instead of the free one.
    Json object{{"authorityDecisionID", authorityDecisionID},
                {"authoritySequence", authoritySequence},
                {"authorityReceiptHash", authorityReceiptHash},
                {"transactionID", transactionID},
                {"candidateDigest", candidateDigest},
                {"authoritativeView", authoritativeView.toJson()},
                {"outcome", trusted_core::toJson(outcome)}};
    // Without an expected view the key is left out rather than written as null, which is the form
    // optionalCoordinate reads back as nullopt.
    if (expectedView) {
        object["expectedView"] = expectedView->toJson();
    }
    return object;
}

// Restores the fields without judging them: a decision with sequence 0 decodes here and is refused
// only by validate.
TrustedProjectionAuthorityDecision TrustedProjectionAuthorityDecision::fromJson(const JsonView& view) {
    TrustedProjectionAuthorityDecision decision;
    decision.authorityDecisionID = view.string("authorityDecisionID");
    decision.authoritySequence = view.int64("authoritySequence");
    decision.authorityReceiptHash = view.string("authorityReceiptHash");
    decision.transactionID = view.string("transactionID");
    decision.candidateDigest = view.string("candidateDigest");
    decision.expectedView = optionalCoordinate(view, "expectedView");
    decision.authoritativeView = TrustedProjectionViewCoordinate::fromJson(view.at("authoritativeView"));
    decision.outcome = projectionAuthorityOutcomeFromJson(view.at("outcome"));
    return decision;
}

void TrustedProjectionAuthorityDecision::validate() const {
    TrustedStoreDisk::validateToken(authorityDecisionID, "authority decision id", kMaximumTokenCharacters);
    if (authoritySequence < 1) {
        throw TrustedViewStoreError::invalidInput("authority sequence");
    }
    requireHashShaped(authorityReceiptHash, "authority receipt hash");
    requireHashShaped(transactionID, "transaction id");
    requireHashShaped(candidateDigest, "projection candidate digest");
    if (expectedView) {
        expectedView->validateShape();
    }
    authoritativeView.validateShape();
    // An aborted decision must name the view that was expected, while a committed one may come
    // without it.
    if (outcome == TrustedProjectionAuthorityOutcome::aborted && !expectedView) {
        throw TrustedViewStoreError::invalidInput("aborted projection expected view");
    }
}

// --- Candidate digest --------------------------------------------------------

std::string projectionCandidateDigest(const TrustedTransactionRecord& record, const TrustedViewReceipt& newView,
                                      const TrustedOverlayRouteReceipt& newRoute) {
    // The record, view and route must describe one candidate before they are hashed together: the
    // view points to this route and to the record's checkpoint, and the record names both new
    // hashes. Without this check, a digest could be issued for a mix of receipts from different
    // transactions.
    if (newView.overlayRouteHash != newRoute.routeHash || newView.overlayCheckpointHash != record.checkpointHash ||
        newView.viewHash != record.newViewHash || newRoute.routeHash != record.newRouteHash) {
        throw TrustedViewStoreError::corruptStore("projection candidate binding");
    }
    // The old view hash takes part in the identity beside the new receipts, so the digest covers
    // the step from one view to the next and not just its result.
    const internal::ProjectionCandidateIdentity identity{internal::ProjectionCandidateIdentity::schemaVersion,
                                                         record.transactionID, record.recordHash, record.oldViewHash,
                                                         newView, newRoute};
    return identity.digest();
}

// --- Enumeration cursor ------------------------------------------------------

Json TrustedProjectionEnumerationCursor::toJson() const {
    return Json{{"viewHash", viewHash},
                {"parentLogicalID", parentLogicalID},
                {"lastName", lastName},
                {"lastLogicalID", lastLogicalID},
                {"cursorHash", cursorHash}};
}

TrustedProjectionEnumerationCursor TrustedProjectionEnumerationCursor::fromJson(const JsonView& view) {
    return {view.string("viewHash"), view.string("parentLogicalID"), view.string("lastName"),
            view.string("lastLogicalID"), view.string("cursorHash")};
}

TrustedProjectionEnumerationCursor TrustedProjectionEnumerationCursor::after(std::string viewHash,
                                                                             std::string parentLogicalID,
                                                                             std::string lastName,
                                                                             std::string lastLogicalID) {
    // The hash starts empty and is filled in afterwards, since it is computed from the other four
    // fields once they are in place.
    TrustedProjectionEnumerationCursor cursor{std::move(viewHash), std::move(parentLogicalID), std::move(lastName),
                                              std::move(lastLogicalID), {}};
    cursor.cursorHash = cursor.expectedCursorHash();
    return cursor;
}

// The stored cursorHash is not an input, so the same computation serves a cursor still being built
// and one handed back by a caller.
std::string TrustedProjectionEnumerationCursor::expectedCursorHash() const {
    const internal::ProjectionEnumerationCursorIdentity identity{
        internal::ProjectionEnumerationCursorIdentity::schemaVersion, viewHash, parentLogicalID, lastName,
        lastLogicalID};
    return identity.digest();
}

void TrustedProjectionEnumerationCursor::accept(std::string_view requestedViewHash,
                                                std::string_view requestedParentLogicalID) const {
    // Form is checked before meaning: a malformed field is reported under its own reason, and only
    // a well-formed cursor reaches the comparison that can raise conflict.
    requireHashShaped(viewHash, "cursor view hash");
    TrustedStoreDisk::validateToken(parentLogicalID, "cursor parent logical id", kMaximumTokenCharacters);
    TrustedStoreDisk::validateName(lastName, false);
    TrustedStoreDisk::validateToken(lastLogicalID, "cursor logical id", kMaximumTokenCharacters);
    requireHashShaped(cursorHash, "cursor hash");
    // The recomputed hash catches a field altered on its own, such as a different lastName. The
    // comparison with the request catches an intact cursor that was issued for another view or
    // directory.
    if (viewHash != requestedViewHash || parentLogicalID != requestedParentLogicalID ||
        cursorHash != expectedCursorHash()) {
        throw TrustedViewStoreError::conflict("projection enumeration cursor mismatch");
    }
}

// --- Statistics and capacity -------------------------------------------------

TrustedProjectionStatistics TrustedProjectionStatistics::adding(TrustedNodeKind kind, std::int64_t size) const {
    // Works on a copy, so the current totals stay as they were if an overflow throws.
    TrustedProjectionStatistics next = *this;
    const bool file = kind == TrustedNodeKind::file;
    // The size counts for files only. From 2 nodes, 1 directory, 1 file and 10 bytes, adding a
    // file of size 5 gives 3, 1, 2 and 15; adding a directory of size 5 gives 3, 2, 1 and 10. An
    // overflow in any of the four totals ends in the same error.
    const bool overflow = __builtin_add_overflow(next.nodeCount, 1, &next.nodeCount) ||
                          __builtin_add_overflow(next.directoryCount, file ? 0 : 1, &next.directoryCount) ||
                          __builtin_add_overflow(next.fileCount, file ? 1 : 0, &next.fileCount) ||
                          __builtin_add_overflow(next.totalFileBytes, file ? size : 0, &next.totalFileBytes);
    if (overflow) {
        throw TrustedViewStoreError::limitExceeded("projection file bytes");
    }
    return next;
}

TrustedProjectionStorageCapacity TrustedProjectionStorageCapacity::fromBlocks(std::uint64_t blockSize,
                                                                              std::uint64_t totalBlocks,
                                                                              std::uint64_t availableBlocks) {
    TrustedProjectionStorageCapacity capacity;
    // Both products are checked before they are compared, so a wrapped value never reaches the
    // comparison. With 4096-byte blocks, 1000 in total and 250 available, the result is 4096000
    // and 1024000 bytes. More available than total blocks is refused like an overflow.
    if (__builtin_mul_overflow(blockSize, totalBlocks, &capacity.totalBytes) ||
        __builtin_mul_overflow(blockSize, availableBlocks, &capacity.availableBytes) ||
        capacity.availableBytes > capacity.totalBytes) {
        throw TrustedViewStoreError::limitExceeded("projection storage capacity");
    }
    return capacity;
}

// --- Reachability and compaction ---------------------------------------------

void TrustedProjectionReachabilitySnapshot::validateAuthorityPosition() const {
    if (authoritySequence < 1) {
        throw TrustedViewStoreError::invalidInput("projection compaction sequence");
    }
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(authorityReceiptHash)) {
        throw TrustedViewStoreError::invalidInput("projection compaction receipt");
    }
}

// Collects the views that compaction has to keep, keyed by view hash: the snapshot's own views
// plus those of each pending candidate.
std::map<std::string, TrustedProjectionViewCoordinate> TrustedProjectionReachabilitySnapshot::protectedRoots(
    const std::vector<TrustedProjectionCandidateInventoryRecord>& pendingCandidates) const {
    validateAuthorityPosition();
    std::map<std::string, TrustedProjectionViewCoordinate> roots;
    const auto keep = [&roots](const TrustedProjectionViewCoordinate& view) {
        // emplace leaves an existing entry alone, so naming the same view twice is harmless. The
        // same view hash with another generation or route is a contradiction and throws, rather
        // than letting the first one win.
        const auto [at, inserted] = roots.emplace(view.viewHash, view);
        if (!inserted && !(at->second == view)) {
            throw TrustedViewStoreError::corruptStore("projection reachability coordinate");
        }
    };
    for (const auto& view : protectedViews) {
        keep(view);
    }
    for (const auto& candidate : pendingCandidates) {
        // A pending candidate keeps both the view it starts from and the one it leads to; without
        // an old view it adds only the new one.
        if (candidate.oldView) {
            keep(*candidate.oldView);
        }
        keep(candidate.newView);
    }
    // Reached only when there are neither protected views nor pending candidates, since each
    // candidate adds at least its new view. An empty set is refused instead of being returned as
    // "nothing to keep".
    if (roots.empty()) {
        throw TrustedViewStoreError::invalidInput("empty projection reachability");
    }
    return roots;
}

// Counts distinct views, not mentions: protected views A and B with a pending candidate from B to
// C give 3. Any error from protectedRoots leaves before a receipt exists, and fields not set here
// keep their defaults.
TrustedProjectionCompactionReceipt TrustedProjectionCompactionReceipt::keeping(
    const TrustedProjectionReachabilitySnapshot& snapshot,
    const std::vector<TrustedProjectionCandidateInventoryRecord>& pendingCandidates) {
    const auto roots = snapshot.protectedRoots(pendingCandidates);
    TrustedProjectionCompactionReceipt receipt;
    receipt.authoritySequence = snapshot.authoritySequence;
    receipt.protectedViewCount = static_cast<std::int64_t>(roots.size());
    return receipt;
}

}  // namespace orvel::trusted_core
