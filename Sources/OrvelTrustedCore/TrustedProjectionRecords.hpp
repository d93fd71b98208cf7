#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"

namespace orvel::trusted_core {

// The records the projection side of the view store exchanges with the
// authority and the data plane. Five travel as canonical JSON: the view
// coordinate, the authority head, its outcome, the authority decision and the
// enumeration cursor. Their decoders check required keys, JSON types and
// enumeration raw values only (platform::json::JsonError otherwise); an absent
// optional is left out of the encoded object and read as absent when its key
// is missing or null. The other records are in-memory results.
//
// The value rules are pure functions that throw TrustedViewStoreError with a
// fixed reason; the operation that accepts a record applies them before it
// reads anything for it.

// The address of one projection view.
struct TrustedProjectionViewCoordinate {
    std::string viewHash;
    std::string generationID;
    std::string routeHash;

    Json toJson() const;
    static TrustedProjectionViewCoordinate fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedProjectionViewCoordinate& coordinate);
    friend bool operator==(const TrustedProjectionViewCoordinate&, const TrustedProjectionViewCoordinate&) = default;

    // Each hash 64 characters 0-9 or a-f, checked in field order:
    // invalidInput "projection view hash", "projection generation id",
    // "projection route hash".
    void validateShape() const;
};

// The authority's current head as the projection sees it.
struct TrustedProjectionAuthorityHead {
    std::int64_t authoritySequence = 0;
    std::string authorityReceiptHash;
    TrustedProjectionViewCoordinate view;

    Json toJson() const;
    static TrustedProjectionAuthorityHead fromJson(const JsonView& view);
    friend bool operator==(const TrustedProjectionAuthorityHead&, const TrustedProjectionAuthorityHead&) = default;

    // invalidInput "authority sequence" (below 1), "authority receipt hash",
    // then the view's shape.
    void validate() const;
};

enum class TrustedProjectionAuthorityOutcome { committed, aborted };

// "committed" or "aborted".
std::string_view rawValue(TrustedProjectionAuthorityOutcome outcome) noexcept;
// The outcome whose raw value is exactly `raw`, or nothing.
std::optional<TrustedProjectionAuthorityOutcome> projectionAuthorityOutcomeFromRawValue(std::string_view raw) noexcept;
Json toJson(TrustedProjectionAuthorityOutcome outcome);
// Throws platform::json::JsonError (wrongType) unless the value is the string
// "committed" or "aborted".
TrustedProjectionAuthorityOutcome projectionAuthorityOutcomeFromJson(const JsonView& view);

// The authority's verdict on one prepared candidate.
struct TrustedProjectionAuthorityDecision {
    std::string authorityDecisionID;
    std::int64_t authoritySequence = 0;
    std::string authorityReceiptHash;
    std::string transactionID;
    std::string candidateDigest;
    std::optional<TrustedProjectionViewCoordinate> expectedView;
    TrustedProjectionViewCoordinate authoritativeView;
    TrustedProjectionAuthorityOutcome outcome = TrustedProjectionAuthorityOutcome::committed;

    Json toJson() const;
    static TrustedProjectionAuthorityDecision fromJson(const JsonView& view);
    friend bool operator==(const TrustedProjectionAuthorityDecision&,
                           const TrustedProjectionAuthorityDecision&) = default;

    // All invalidInput, first failure wins: "authority decision id" (a token
    // of at most 128 characters), "authority sequence", "authority receipt
    // hash", "transaction id", "projection candidate digest", the expected
    // view's shape when present, the authoritative view's shape, and
    // "aborted projection expected view" for an abort without expected view.
    void validate() const;
};

// The result of verifying one projection view; `verifiedObjectCount` is 0
// when only its structure was verified.
struct TrustedProjectionVerificationReceipt {
    TrustedProjectionViewCoordinate view;
    std::string overlayCheckpointHash;
    std::int64_t verifiedObjectCount = 0;

    friend bool operator==(const TrustedProjectionVerificationReceipt&,
                           const TrustedProjectionVerificationReceipt&) = default;
};

// A prepared candidate checked before the authority decides on it.
struct TrustedProjectionAdmissionReceipt {
    std::string transactionID;
    std::string candidateDigest;
    std::optional<TrustedProjectionViewCoordinate> expectedView;  // absent when the candidate has no base
    TrustedProjectionViewCoordinate view;
    std::string overlayCheckpointHash;
    std::int64_t verifiedObjectCount = 0;

    friend bool operator==(const TrustedProjectionAdmissionReceipt&,
                           const TrustedProjectionAdmissionReceipt&) = default;
};

// One pending candidate as listed for the authority's recovery.
struct TrustedProjectionCandidateInventoryRecord {
    std::string transactionID;
    std::string requestID;
    std::string candidateDigest;
    std::optional<TrustedProjectionViewCoordinate> oldView;  // absent when the transaction has no old view
    TrustedProjectionViewCoordinate newView;

    friend bool operator==(const TrustedProjectionCandidateInventoryRecord&,
                           const TrustedProjectionCandidateInventoryRecord&) = default;
};

// A prepared candidate the authority has not decided on yet.
struct TrustedPreparedProjectionCandidate {
    TrustedPreparedPublication publication;
    std::string candidateDigest;  // of its transaction record

    friend bool operator==(const TrustedPreparedProjectionCandidate&,
                           const TrustedPreparedProjectionCandidate&) = default;
};

// A prepared candidate that carries one mutation of the authoritative base.
struct TrustedPreparedProjectionMutation {
    TrustedPreparedProjectionCandidate candidate;
    std::uint64_t eventSequence = 0;  // of the overlay event recording the mutation
    std::string eventHash;
    std::string checkpointHash;  // of the overlay after that event

    friend bool operator==(const TrustedPreparedProjectionMutation&,
                           const TrustedPreparedProjectionMutation&) = default;
};

// The candidate digest of a prepared transaction: the digest of the
// transaction's ID, record hash and old view with the view and route it
// would publish, both read and verified by the caller.
// corruptStore("projection candidate binding") unless `newView` is the
// record's new view, `newRoute` its new route, and the view was built from
// that route at the record's checkpoint.
std::string projectionCandidateDigest(const TrustedTransactionRecord& record, const TrustedViewReceipt& newView,
                                      const TrustedOverlayRouteReceipt& newRoute);

// The resumable position in a directory listing, bound to its view,
// directory and last entry by `cursorHash`.
struct TrustedProjectionEnumerationCursor {
    std::string viewHash;
    std::string parentLogicalID;
    std::string lastName;
    std::string lastLogicalID;
    std::string cursorHash;

    Json toJson() const;
    static TrustedProjectionEnumerationCursor fromJson(const JsonView& view);
    friend bool operator==(const TrustedProjectionEnumerationCursor&,
                           const TrustedProjectionEnumerationCursor&) = default;

    // The cursor after the entry (`lastName`, `lastLogicalID`) of the listing
    // of `parentLogicalID` in `viewHash`, with its hash. No value is checked.
    static TrustedProjectionEnumerationCursor after(std::string viewHash, std::string parentLogicalID,
                                                    std::string lastName, std::string lastLogicalID);

    // The digest of the four positional fields.
    std::string expectedCursorHash() const;

    // A cursor handed back by a caller for the listing of `parentLogicalID`
    // in the view `viewHash`, checked in order: invalidInput "cursor view
    // hash", "cursor parent logical id" (token of at most 128 characters),
    // "node name" (last name), "cursor logical id", "cursor hash"; then
    // conflict("projection enumeration cursor mismatch") unless it names that
    // view and directory and its hash is the recomputed one.
    void accept(std::string_view requestedViewHash, std::string_view requestedParentLogicalID) const;
};

// One page of a directory listing; `nextCursor` is absent on the last page.
struct TrustedProjectionEnumerationPage {
    std::vector<TrustedNodeRecord> entries;
    std::optional<TrustedProjectionEnumerationCursor> nextCursor;

    friend bool operator==(const TrustedProjectionEnumerationPage&, const TrustedProjectionEnumerationPage&) = default;
};

// The node counts of one view and the total size of its files.
struct TrustedProjectionStatistics {
    std::int64_t nodeCount = 0;
    std::int64_t directoryCount = 0;
    std::int64_t fileCount = 0;
    std::int64_t totalFileBytes = 0;

    friend bool operator==(const TrustedProjectionStatistics&, const TrustedProjectionStatistics&) = default;

    // These statistics with one more node counted; a file's size joins the
    // total. limitExceeded("projection file bytes") when a count or the
    // total leaves the signed 64-bit range.
    TrustedProjectionStatistics adding(TrustedNodeKind kind, std::int64_t size) const;
};

// Size and free space of the file system that holds the store.
struct TrustedProjectionStorageCapacity {
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;

    friend bool operator==(const TrustedProjectionStorageCapacity&,
                           const TrustedProjectionStorageCapacity&) = default;

    // Block size times total blocks and times the blocks available to an
    // unprivileged user. limitExceeded("projection storage capacity") when
    // a product does not fit 64 bits or more is available than there is.
    static TrustedProjectionStorageCapacity fromBlocks(std::uint64_t blockSize, std::uint64_t totalBlocks,
                                                       std::uint64_t availableBlocks);
};

// What recovery of the pending candidates did, and the head after it.
struct TrustedProjectionRecoveryResult {
    std::int64_t inspected = 0;
    std::int64_t finalized = 0;
    std::int64_t aborted = 0;
    std::int64_t unresolved = 0;
    TrustedProjectionAuthorityHead repairedHead;

    friend bool operator==(const TrustedProjectionRecoveryResult&, const TrustedProjectionRecoveryResult&) = default;
};

// What compaction must keep alive.
struct TrustedProjectionReachabilitySnapshot {
    std::int64_t authoritySequence = 0;
    std::string authorityReceiptHash;
    std::vector<TrustedProjectionViewCoordinate> protectedViews;

    friend bool operator==(const TrustedProjectionReachabilitySnapshot&,
                           const TrustedProjectionReachabilitySnapshot&) = default;

    // invalidInput "projection compaction sequence" (below 1), then
    // "projection compaction receipt" (not hash-shaped).
    void validateAuthorityPosition() const;
    // The views to keep, keyed by view hash: the snapshot's views and the old
    // and new views of the pending candidates. Checked in order:
    // invalidInput "projection compaction sequence" (below 1), "projection
    // compaction receipt"; corruptStore("projection reachability coordinate")
    // when one view hash comes with two generations or routes; invalidInput
    // "empty projection reachability" when nothing is kept.
    std::map<std::string, TrustedProjectionViewCoordinate> protectedRoots(
        const std::vector<TrustedProjectionCandidateInventoryRecord>& pendingCandidates) const;
};

// What compaction kept and reclaimed. Compaction removes nothing yet: every
// reclaimed count is 0.
struct TrustedProjectionCompactionReceipt {
    std::int64_t authoritySequence = 0;
    std::int64_t protectedViewCount = 0;
    std::int64_t reclaimedViewCount = 0;
    std::int64_t reclaimedRouteCount = 0;
    std::int64_t reclaimedOverlayCount = 0;
    std::int64_t reclaimedGenerationCount = 0;
    std::int64_t reclaimedManifestCount = 0;
    std::int64_t reclaimedChunkCount = 0;

    friend bool operator==(const TrustedProjectionCompactionReceipt&,
                           const TrustedProjectionCompactionReceipt&) = default;

    // The receipt of compacting with the snapshot and the pending candidates;
    // the snapshot's errors pass through.
    static TrustedProjectionCompactionReceipt keeping(
        const TrustedProjectionReachabilitySnapshot& snapshot,
        const std::vector<TrustedProjectionCandidateInventoryRecord>& pendingCandidates);
};

}  // namespace orvel::trusted_core
