#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedProjectionCoordinatorError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecisionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedInodeAllocationBatch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseViewAdvance.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayResult.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayRetention.hpp"

namespace orvel::trusted_core_service {

// What one `recover()` did, and where it left the journal.
struct TrustedUnifiedProjectionRecoveryReceipt {
    // Projections finalised: decisions the journal already held and aborted
    // orphans together.
    std::int64_t finalized = 0;
    // Prepared candidates without a journaled decision that were aborted.
    std::int64_t abortedOrphans = 0;
    // The published view after recovery.
    TrustedUnifiedPublishedView authoritativeView;
    // The journal head the final preflight reported.
    std::int64_t authoritySequence = 0;
    std::string authorityReceiptHash;

    friend bool operator==(const TrustedUnifiedProjectionRecoveryReceipt&,
                           const TrustedUnifiedProjectionRecoveryReceipt&) = default;
};

// The durable steps one transaction passes through, in this order, once its
// decision is taken.
enum class TrustedUnifiedProjectionCoordinatorStep {
    decisionJournaled,         // the commit or abort decision is in the journal
    viewStoreRecovered,        // the view store applied the decision
    finalizationAcknowledged,  // the journal recorded the finalisation
    reclaimed,                 // the view store freed the finalised candidate
    compacted,                 // the view store dropped what nothing reaches
};

// Moves projections between the two protected stores, which must agree: the
// unified authority's journal decides a prepared candidate of the view store
// (commit or abort), the view store then finalises it against the journal's
// evidence, the journal acknowledges that, and the view store reclaims the
// candidate and compacts. After a crash `recover()` finishes every journaled
// decision, aborts every prepared candidate the journal never decided, and
// brings the view store to the journal's head.
//
// One lock serialises every public operation. It is taken before any lock of
// the two stores, and nothing in the stores calls back into the coordinator,
// so the order is always coordinator, then store.
class TrustedUnifiedProjectionCoordinator final {
public:
    // Told each step of a transaction as it completes, with the
    // transaction's identifier; a test seam for stopping between steps.
    using StepObserver = std::function<void(TrustedUnifiedProjectionCoordinatorStep, const std::string&)>;

    // Reads the authority's enrolment (its errors propagate); checkoutMismatch
    // when it names another checkout than the view store's.
    TrustedUnifiedProjectionCoordinator(std::shared_ptr<TrustedUnifiedAuthorityStore> authority,
                                        std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection,
                                        StepObserver stepObserver = {});

    TrustedUnifiedProjectionCoordinator(const TrustedUnifiedProjectionCoordinator&) = delete;
    TrustedUnifiedProjectionCoordinator& operator=(const TrustedUnifiedProjectionCoordinator&) = delete;

    // Finalises every decision the journal holds, aborts the orphans that have
    // an old view to return to, brings the view store to the journal's head,
    // retires the write-assembly owners the journal lists and compacts. A
    // candidate without an old view is a genesis candidate: its genesis import
    // finalises it, so it is left as it is. While the view store's genesis
    // import is open the view store is left to it: no orphan is looked for,
    // and it is not brought to the head, retired or compacted until the
    // import is acknowledged.
    TrustedUnifiedProjectionRecoveryReceipt recover();

    // Journals the commit of `prepared` from `expectedView` to its new view
    // (or takes the receipt of the identical decision journaled before) and
    // finalises it in the view store.
    TrustedUnifiedDecisionReceipt commit(const std::string& decisionID,
                                         const trusted_core::TrustedPreparedProjectionCandidate& prepared,
                                         const TrustedUnifiedPublishedView& expectedView,
                                         const std::vector<TrustedUnifiedLifecycleSuccessor>& lifecycles,
                                         const std::optional<TrustedUnifiedReplayKey>& replayKey,
                                         const std::optional<std::string>& replayCursorRequestID,
                                         const std::optional<std::string>& replayDigest,
                                         const std::optional<TrustedUnifiedReplayResult>& replayResult,
                                         TrustedUnifiedReplayRetention replayRetention,
                                         const std::optional<TrustedUnifiedNodeBinding>& inodeAllocation,
                                         const std::optional<TrustedUnifiedInodeAllocationBatch>& inodeAllocationBatch,
                                         const std::vector<TrustedUnifiedLeaseViewAdvance>& leaseViewAdvances,
                                         const std::vector<TrustedUnifiedOpenPinChange>& openPinChanges);

    // Journals the abort of `candidate` back to the published view and
    // finalises it; missingAuthoritativeBase when it has no old view.
    void abort(const std::string& decisionID, const trusted_core::TrustedProjectionCandidateInventoryRecord& candidate,
               const std::optional<TrustedUnifiedReplayKey>& replayKey,
               const std::optional<std::string>& replayCursorRequestID,
               const std::optional<std::string>& replayDigest,
               const std::optional<TrustedUnifiedReplayResult>& replayResult);

    // The identifier of the decision aborting the orphan `transactionID` while
    // the journal's head is at `journalSequence`: "projection-orphan-abort-",
    // the transaction, "-" and the sequence. The sequence keeps it unique when
    // a transaction identifier comes back after its candidate was reclaimed,
    // and the same for a retry of a decision that never reached the journal.
    // With a 64-character transaction it is at most 108 characters, within
    // the 128 the view store takes as an authority decision identifier.
    static std::string orphanAbortDecisionID(const std::string& transactionID, std::int64_t journalSequence);

private:
    // The aborted decision of `candidate` against `published`.
    static TrustedUnifiedDecision abortDecision(std::string decisionID,
                                                const trusted_core::TrustedProjectionCandidateInventoryRecord& candidate,
                                                const TrustedUnifiedPublishedView& published);
    // The head the view store is brought to: the journal's position and its published view.
    static trusted_core::TrustedProjectionAuthorityHead authoritativeHead(
        const TrustedUnifiedCommitPreflightReceipt& preflight, const TrustedUnifiedPublishedView& published);
    void observe(TrustedUnifiedProjectionCoordinatorStep step, const std::string& transactionID) const;
    // Whether the view store's genesis import is claimed and not yet acknowledged.
    bool genesisImportIsOpen() const;

    // The bodies below run with processLock_ held.
    void finalizePendingProjection(const std::string& transactionID);
    std::int64_t finalizeAllPendingAuthorityOutcomes();
    void finalizeRetiredWriteAssemblyOwners();
    void compact();

    const std::shared_ptr<TrustedUnifiedAuthorityStore> authority_;
    const std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection_;
    const StepObserver stepObserver_;  // may be empty
    std::mutex processLock_;
};

}  // namespace orvel::trusted_core_service
