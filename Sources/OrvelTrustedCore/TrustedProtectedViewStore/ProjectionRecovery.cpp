#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/OpenTimeRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/PendingTransactions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionDecisions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionReclamation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TerminalMarker.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"

namespace orvel::trusted_core {

using internal::TerminalMarker;
using internal::terminalMarkerOf;
using store_files::kPendingName;
using store_files::kPreparedName;
using store_files::kReclaimingName;

namespace fs = std::filesystem;

// The unified authority's journal, not this store, decides every projection
// transaction; the published pointer is derived from the authority's head.
// Recovery applies the decisions it is given, in authority order, then walks
// every transaction on disk and moves each at most one step along its life:
// an orphan pending entry or an unprepared transaction disappears, a reclaim
// under way is finished, a terminal transaction no decision of this call
// names is reclaimed, and an undecided one is verified and left prepared.
// Last, the pointer is rewritten to name the head's view.
//
// A head behind the stored pointer is refused before anything changes: the
// pointer never goes back. Every step looks at the disk before it acts, so a
// recovery that failed or crashed part way is continued by the next one.

namespace {


// Decisions are applied in authority order, ties by decision ID.
bool appliesBefore(const TrustedProjectionAuthorityDecision& left, const TrustedProjectionAuthorityDecision& right) {
    if (left.authoritySequence != right.authoritySequence) {
        return left.authoritySequence < right.authoritySequence;
    }
    return left.authorityDecisionID < right.authorityDecisionID;
}

}  // namespace

TrustedProjectionRecoveryResult TrustedProtectedViewStore::recoverProjection(
    const TrustedProjectionAuthorityHead& authoritativeHead,
    const std::vector<TrustedProjectionAuthorityDecision>& decisions) const {
    const TransactionRecords transactions(*this);
    const ProjectionRecovery projectionRecovery(*this);
    const ProjectionReclamation reclamation(*this);
    const ProjectionDecisions decisionSteps(*this);
    const OpenTimeRecovery recovery(*this);
    return withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        if (static_cast<std::int64_t>(decisions.size()) > limits_.maximumRecoveryTransactions) {
            throw TrustedViewStoreError::limitExceeded("authority decisions");
        }
        static_cast<void>(projectionRecovery.validateAuthorityHead(authoritativeHead));
        if (const auto stored = transactions.readPublishedPointer()) {
            const bool behind = stored->sequence > authoritativeHead.authoritySequence;
            const bool elsewhere = stored->sequence == authoritativeHead.authoritySequence &&
                                   stored->viewHash != authoritativeHead.view.viewHash;
            if (behind || elsewhere) {
                throw TrustedViewStoreError::corruptStore("published pointer regression");
            }
        }

        std::set<std::string> decisionIDs;
        std::set<std::string> decidedTransactions;
        for (const auto& decision : decisions) {
            decisionSteps.validateAuthorityDecision(decision);
            if (!decisionIDs.insert(decision.authorityDecisionID).second ||
                !decidedTransactions.insert(decision.transactionID).second) {
                throw TrustedViewStoreError::invalidInput("duplicate authority decision");
            }
        }

        // The leftovers of interrupted writes can only be there after a
        // crash, which a new store object meets (its opening removes the
        // temporaries and its first recovery here finishes the unsealed
        // generations), after a failed call of this object, or when another
        // process crashed in the store, whose temporary in the transaction
        // listings tells. Otherwise there is nothing to sweep, and the sweep,
        // which walks every directory of the store's history, is skipped.
        ProjectionSweep sweep = projectionSweepDue();
        if (sweep == ProjectionSweep::nothing && projectionRecovery.transactionListingsHoldATemporary()) {
            sweep = ProjectionSweep::everything;
        }
        if (sweep == ProjectionSweep::everything) {
            recovery.sweepInterruptedWrites();
        } else if (sweep == ProjectionSweep::generations) {
            recovery.completeInterruptedGenerations();
        }

        std::vector<TrustedProjectionAuthorityDecision> ordered = decisions;
        std::stable_sort(ordered.begin(), ordered.end(), appliesBefore);
        TrustedProjectionRecoveryResult result;
        for (const auto& decision : ordered) {
            if (decisionSteps.applyProjectionDecisionLocked(decision)) {
                ++(decision.outcome == TrustedProjectionAuthorityOutcome::committed ? result.finalized
                                                                                     : result.aborted);
            }
        }

        const auto candidates = projectionRecovery.projectionRecoveryCandidateIDs();
        result.inspected = static_cast<std::int64_t>(candidates.size());
        VerifiedHistory verified;
        for (const auto& transactionID : candidates) {
            const fs::path directory = transactions.transactionDirectory(transactionID);
            if (!TrustedStoreDisk::itemExists(directory)) {
                transactions.removePendingTransaction(transactionID);
                continue;
            }
            if (TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
                reclamation.reclaimTerminalProjection(transactionID);
                continue;
            }
            if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
                PendingTransactions(*this).cleanupUnpreparedTransaction(transactionID);
                continue;
            }
            if (terminalMarkerOf(directory) != TerminalMarker::none) {
                transactions.removePendingTransaction(transactionID);
                // A transaction decided in this call keeps its directory until
                // the authority has acknowledged the finalisation.
                if (decidedTransactions.count(transactionID) == 0) {
                    reclamation.reclaimTerminalProjection(transactionID);
                }
                continue;
            }
            const TrustedTransactionRecord record = transactions.readTransaction(transactionID);
            static_cast<void>(ViewHistory(*this).readAndVerifyView(record.newViewHash, verified));
            ++result.unresolved;
        }

        decisionSteps.repairDerivedPointer(authoritativeHead.authoritySequence, std::nullopt, authoritativeHead.view);
        faultInjector_(TrustedViewStoreFailpoint::afterPublishedPointerDurable);
        setProjectionSweepDue(ProjectionSweep::nothing);
        result.repairedHead = authoritativeHead;
        return result;
    });
}

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::ProjectionRecovery::validateAuthorityHead(
    const TrustedProjectionAuthorityHead& head) const {
    if (head.authoritySequence < 1) {
        throw TrustedViewStoreError::invalidInput("authority sequence");
    }
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(head.authorityReceiptHash)) {
        throw TrustedViewStoreError::invalidInput("authority receipt hash");
    }
    const auto verified = ProjectionVerification(store_).verifyProjectionStructureLocked(head.view);
    return TrustedProjectionVerificationReceipt{head.view, verified.first.overlayCheckpointHash, 0};
}

bool TrustedProtectedViewStore::ProjectionRecovery::transactionListingsHoldATemporary() const {
    const std::int64_t maximum = store_.limits_.maximumRecoveryTransactions;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t listed = maximum < 0 || maximum > largest - 2 ? largest : maximum + 2;
    try {
        for (const fs::path& directory :
             {store_.root_ / "transactions" / kPendingName, store_.root_ / "transactions"}) {
            const auto names = TrustedStoreDisk::directoryEntries(directory, listed, std::nullopt);
            if (std::any_of(names.begin(), names.end(),
                            [](const std::string& name) { return name.starts_with(".tmp-"); })) {
                return true;
            }
        }
    } catch (const std::exception&) {
        // A listing that fails here fails the recovery's own steps too,
        // which say why; the sweep comes first, as it always may.
        return true;
    }
    return false;
}

std::vector<std::string> TrustedProtectedViewStore::ProjectionRecovery::projectionRecoveryCandidateIDs() const {
    const std::int64_t maximum = store_.limits_.maximumRecoveryTransactions;
    // One entry past the limit is asked for, which must itself be a count.
    if (maximum == std::numeric_limits<std::int64_t>::max()) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }
    std::set<std::string> identifiers;
    const auto pending =
        TrustedStoreDisk::directoryEntries(store_.root_ / "transactions" / kPendingName, maximum + 1, std::nullopt);
    if (static_cast<std::int64_t>(pending.size()) > maximum) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }
    for (const auto& name : pending) {
        PendingTransactions(store_).verifyPendingTransaction(name);
        identifiers.insert(name);
    }

    // Lower-case temporaries are leftovers of atomic writes, not transactions.
    // The listing leaves room for the pending index beside one directory past
    // the limit, so that too many directories are told as such.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t listed = maximum > largest - 2 ? largest : maximum + 2;
    const auto entries = TrustedStoreDisk::directoryEntries(store_.root_ / "transactions", listed, std::nullopt);
    std::vector<std::string> counted;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(counted), [](const std::string& name) {
        return name != kPendingName && !TrustedStoreDisk::isTemporaryName(name);
    });
    if (static_cast<std::int64_t>(counted.size()) > maximum) {
        throw TrustedViewStoreError::limitExceeded("projection transaction inventory");
    }
    for (const auto& name : counted) {
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(name)) {
            throw TrustedViewStoreError::corruptStore("transaction directory inventory");
        }
        identifiers.insert(name);
    }
    if (static_cast<std::int64_t>(identifiers.size()) > maximum) {
        throw TrustedViewStoreError::limitExceeded("projection recovery transactions");
    }
    return {identifiers.begin(), identifiers.end()};
}

}  // namespace orvel::trusted_core
