#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAppliedDecisionState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAuthorityReceiptConsumption.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMountState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionCommitReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayCursor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayTombstone.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedWriteAssemblyOwnerSet.hpp"

namespace orvel::trusted_core_service {

struct TrustedUnifiedDecision;
struct TrustedUnifiedJournalEvent;
struct TrustedUnifiedLifecycleSuccessor;
struct TrustedUnifiedProvisionalMountChange;
class TrustedUnifiedStateUndo;

// The materialised state of the unified authority journal, and the payload
// of its checkpoint events: the same state always encodes to the same bytes.
// Every table maps a text key derived from its record (named beside each
// table) to the record. A default-made state is the empty one: no
// enrollment, no published view, no inode counters, every table empty.
struct TrustedUnifiedRecoveredState {
    std::optional<TrustedUnifiedEnrollment> enrollment;
    std::optional<TrustedUnifiedPublishedView> publishedView;
    std::optional<std::uint64_t> allocatedInodeHighWater;
    std::optional<std::uint64_t> nextInode;  // allocatedInodeHighWater + 1 whenever both are present
    std::map<std::string, TrustedUnifiedPublishedView> protectedViews;                   // by viewHash
    std::map<std::string, TrustedUnifiedMountState> mounts;                              // by mountID
    std::map<std::string, TrustedUnifiedProvisionalMountState> provisionalMounts;        // by provisionalID
    std::map<std::string, TrustedUnifiedLeaseState> leases;                              // by leaseID
    std::map<std::string, TrustedUnifiedReplayState> replays;                            // by key hash
    std::map<std::string, TrustedUnifiedReplayTombstone> replayTombstones;               // by key hash
    std::optional<TrustedUnifiedReplayCursor> replayFloor;
    std::map<std::string, TrustedUnifiedOpenPinState> openPins;                          // by openID
    std::map<std::string, TrustedUnifiedProjectionCommitReceipt> pendingProjectionReceipts;  // by transactionID
    TrustedUnifiedWriteAssemblyOwnerSet pendingWriteAssemblyOwnerRetirements;
    std::map<std::string, TrustedUnifiedAuthorityReceiptConsumption> consumedAuthorityReceipts;  // by receiptID
    std::map<std::string, std::int64_t> authorityEpochHighWater;                         // by repositoryID
    std::map<std::string, TrustedUnifiedAppliedDecisionState> appliedDecisionHashes;     // by decisionID

    // Readies the state for a checkpoint (TrustedUnifiedCheckpointCompaction.cpp):
    // raises the replay floor to the end of the millisecond `nowMilliseconds`
    // - `replayRetentionMilliseconds` (0 at the earliest), turns expired and
    // surplus replays into tombstones retired at `sequence`, drops surplus
    // tombstones (raising the floor to their cursors) and applied decisions,
    // finished leases, revoked mounts and protected views nothing references.
    // Never refuses: it only removes or moves entries. The caller keeps the
    // subtraction from overflowing and the limits not negative.
    void compactForCheckpoint(std::int64_t sequence, std::int64_t nowMilliseconds,
                              std::int64_t replayRetentionMilliseconds, std::int64_t replayLimit,
                              std::int64_t replayTombstoneLimit, std::int64_t appliedDecisionLimit);

    // The state machine of the journal, in place and all or nothing: an
    // application that throws leaves the state exactly as it was. Every
    // refusal is a TrustedUnifiedAuthorityError (a replay request identifier
    // that is not an identifier: trusted_ipc::TrustedXPCError::invalidRequest(
    // "replay requestID")).
    void apply(const TrustedUnifiedJournalEvent& event, std::int64_t sequence);
    void apply(const TrustedUnifiedDecision& decision, std::int64_t sequence);
    void apply(const TrustedUnifiedProvisionalMountChange& change);
    void apply(const TrustedUnifiedLifecycleSuccessor& successor);
    // The same, each change recorded in `undo` (made for this state) before
    // it is made: what a throw leaves applied, and what the caller later
    // decides not to keep, the undo takes back (TrustedUnifiedStateUndo.hpp).
    void apply(const TrustedUnifiedJournalEvent& event, std::int64_t sequence, TrustedUnifiedStateUndo& undo);
    void apply(const TrustedUnifiedDecision& decision, std::int64_t sequence, TrustedUnifiedStateUndo& undo);
    void apply(const TrustedUnifiedProvisionalMountChange& change, TrustedUnifiedStateUndo& undo);
    void apply(const TrustedUnifiedLifecycleSuccessor& successor, TrustedUnifiedStateUndo& undo);

    static constexpr auto unifiedFields() {
        using S = TrustedUnifiedRecoveredState;
        return std::tuple{
            unifiedField("enrollment", &S::enrollment),
            unifiedField("publishedView", &S::publishedView),
            unifiedField("allocatedInodeHighWater", &S::allocatedInodeHighWater),
            unifiedField("nextInode", &S::nextInode),
            unifiedField("protectedViews", &S::protectedViews),
            unifiedField("mounts", &S::mounts),
            unifiedField("provisionalMounts", &S::provisionalMounts),
            unifiedField("leases", &S::leases),
            unifiedField("replays", &S::replays),
            unifiedField("replayTombstones", &S::replayTombstones),
            unifiedField("replayFloor", &S::replayFloor),
            unifiedField("openPins", &S::openPins),
            unifiedField("pendingProjectionReceipts", &S::pendingProjectionReceipts),
            unifiedField("pendingWriteAssemblyOwnerRetirements", &S::pendingWriteAssemblyOwnerRetirements),
            unifiedField("consumedAuthorityReceipts", &S::consumedAuthorityReceipts),
            unifiedField("authorityEpochHighWater", &S::authorityEpochHighWater),
            unifiedField("appliedDecisionHashes", &S::appliedDecisionHashes),
        };
    }
    friend bool operator==(const TrustedUnifiedRecoveredState&, const TrustedUnifiedRecoveredState&) = default;
};

}  // namespace orvel::trusted_core_service
