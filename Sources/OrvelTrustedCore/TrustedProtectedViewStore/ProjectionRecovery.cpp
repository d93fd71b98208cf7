#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

namespace orvel::trusted_core {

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
    return withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        if (static_cast<std::int64_t>(decisions.size()) > limits_.maximumRecoveryTransactions) {
            throw TrustedViewStoreError::limitExceeded("authority decisions");
        }
        static_cast<void>(validateAuthorityHead(authoritativeHead));
        if (const auto stored = readPublishedPointer()) {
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
            validateAuthorityDecision(decision);
            if (!decisionIDs.insert(decision.authorityDecisionID).second ||
                !decidedTransactions.insert(decision.transactionID).second) {
                throw TrustedViewStoreError::invalidInput("duplicate authority decision");
            }
        }

        sweepInterruptedWrites();

        std::vector<TrustedProjectionAuthorityDecision> ordered = decisions;
        std::stable_sort(ordered.begin(), ordered.end(), appliesBefore);
        TrustedProjectionRecoveryResult result;
        for (const auto& decision : ordered) {
            if (applyProjectionDecisionLocked(decision)) {
                ++(decision.outcome == TrustedProjectionAuthorityOutcome::committed ? result.finalized
                                                                                     : result.aborted);
            }
        }

        const auto candidates = projectionRecoveryCandidateIDs();
        result.inspected = static_cast<std::int64_t>(candidates.size());
        VerifiedHistory verified;
        for (const auto& transactionID : candidates) {
            const fs::path directory = transactionDirectory(transactionID);
            if (!TrustedStoreDisk::itemExists(directory)) {
                removePendingTransaction(transactionID);
                continue;
            }
            if (TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
                reclaimTerminalProjection(transactionID);
                continue;
            }
            if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
                cleanupUnpreparedTransaction(transactionID);
                continue;
            }
            if (terminalMarkerOf(directory) != TerminalMarker::none) {
                removePendingTransaction(transactionID);
                // A transaction decided in this call keeps its directory until
                // the authority has acknowledged the finalisation.
                if (decidedTransactions.count(transactionID) == 0) {
                    reclaimTerminalProjection(transactionID);
                }
                continue;
            }
            const TrustedTransactionRecord record = readTransaction(transactionID);
            static_cast<void>(readAndVerifyView(record.newViewHash, verified));
            ++result.unresolved;
        }

        repairDerivedPointer(authoritativeHead.authoritySequence, std::nullopt, authoritativeHead.view);
        faultInjector_(TrustedViewStoreFailpoint::afterPublishedPointerDurable);
        result.repairedHead = authoritativeHead;
        return result;
    });
}

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::validateAuthorityHead(
    const TrustedProjectionAuthorityHead& head) const {
    if (head.authoritySequence < 1) {
        throw TrustedViewStoreError::invalidInput("authority sequence");
    }
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(head.authorityReceiptHash)) {
        throw TrustedViewStoreError::invalidInput("authority receipt hash");
    }
    const auto verified = verifyProjectionStructureLocked(head.view);
    return TrustedProjectionVerificationReceipt{head.view, verified.first.overlayCheckpointHash, 0};
}

std::vector<std::string> TrustedProtectedViewStore::projectionRecoveryCandidateIDs() const {
    const std::int64_t maximum = limits_.maximumRecoveryTransactions;
    // One entry past the limit is asked for, which must itself be a count.
    if (maximum == std::numeric_limits<std::int64_t>::max()) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }
    std::set<std::string> identifiers;
    const auto pending =
        TrustedStoreDisk::directoryEntries(root_ / "transactions" / kPendingName, maximum + 1, std::nullopt);
    if (static_cast<std::int64_t>(pending.size()) > maximum) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }
    for (const auto& name : pending) {
        verifyPendingTransaction(name);
        identifiers.insert(name);
    }

    // Lower-case temporaries are leftovers of atomic writes, not transactions.
    // The listing leaves room for the pending index beside one directory past
    // the limit, so that too many directories are told as such.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t listed = maximum > largest - 2 ? largest : maximum + 2;
    const auto entries = TrustedStoreDisk::directoryEntries(root_ / "transactions", listed, std::nullopt);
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
