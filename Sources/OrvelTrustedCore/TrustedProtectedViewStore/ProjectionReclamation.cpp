#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionReclamation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using store_files::kAbortedName;
using store_files::kCommittedName;
using store_files::kPreparedName;
using store_files::kReclaimingName;
using store_files::kRecordName;

namespace fs = std::filesystem;

// A decided transaction's directory is removed under its "RECLAIMING" marker,
// written once the directory holds exactly what a decision leaves (its
// terminal marker, "PREPARED" and the record) and removed last. From the
// marker on there is no way back: every later call, or recovery, continues
// the removal in the fixed order pending entry, "ABORTED", "COMMITTED",
// "PREPARED", "record.json", "RECLAIMING", directory, skipping what a crash
// already removed.
//
// Compaction only computes the views that must stay reachable, from the
// authority's snapshot and the candidates still undecided; it removes
// nothing yet.

namespace {

constexpr std::int64_t kTerminalEntries = 4;
constexpr std::int64_t kReclaimingEntries = 5;
using store_files::kMaximumEntryNameBytes;


// Whether the directory holds no entry at all: what a reclaim leaves once its
// marker, the last file, is gone and before the directory follows it.
bool holdsNothing(int directory) {
    bool empty = true;
    TrustedStoreDisk::streamDirectoryEntries(directory, kMaximumEntryNameBytes,
                                             [&empty](const std::string&) { empty = false; });
    return empty;
}

}  // namespace

void TrustedProtectedViewStore::reclaimFinalizedProjection(const std::string& transactionID,
                                                           const std::string& candidateDigest) const {
    const TransactionRecords transactions(*this);
    withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(transactionID)) {
            throw TrustedViewStoreError::invalidInput("transaction id");
        }
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(candidateDigest)) {
            throw TrustedViewStoreError::invalidInput("projection candidate digest");
        }
        // "transactions" is walked to once; the transaction's directory is
        // opened below it for each step, and everything in it is read there.
        const platform::files::UniqueFd parent(transactions.openTransactions());
        if (!TrustedStoreDisk::itemExists(parent.get(), transactionID)) {
            return;
        }
        {
            const platform::files::UniqueFd directory(
                TrustedStoreDisk::openChildDirectory(parent.get(), transactionID));
            // Once the marker exists the record may be gone already: the
            // reclaim is finished whatever digest the caller names. So it is
            // when only the empty directory is left, the marker removed last.
            if (!TrustedStoreDisk::markerExists(kReclaimingName, directory.get()) && !holdsNothing(directory.get()) &&
                ProjectionCandidates(*this).projectionCandidateDigest(
                    transactions.readTransactionInDirectory(transactionID, directory.get())) != candidateDigest) {
                throw TrustedViewStoreError::conflict("projection candidate digest mismatch");
            }
        }
        ProjectionReclamation(*this).reclaimTerminalProjection(transactionID, parent.get());
    });
}

void TrustedProtectedViewStore::ProjectionReclamation::reclaimTerminalProjection(
    const std::string& transactionID) const {
    reclaimTerminalProjection(transactionID, TransactionRecords(store_).openTransactions().get());
}

void TrustedProtectedViewStore::ProjectionReclamation::reclaimTerminalProjection(const std::string& transactionID,
                                                                                 int transactionsDescriptor) const {
    const TransactionRecords transactions(store_);
    if (!TrustedStoreDisk::itemExists(transactionsDescriptor, transactionID)) {
        store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimDirectoryRemoved);
        return;
    }
    {
        const platform::files::UniqueFd directory(
            TrustedStoreDisk::openChildDirectory(transactionsDescriptor, transactionID));
        if (!TrustedStoreDisk::markerExists(kReclaimingName, directory.get())) {
            const bool committed = TrustedStoreDisk::markerExists(kCommittedName, directory.get());
            const bool aborted = TrustedStoreDisk::markerExists(kAbortedName, directory.get());
            if (committed == aborted) {
                if (!committed && holdsNothing(directory.get())) {
                    // A reclaim that stopped after its marker, the last file,
                    // went: only the directory is left to remove.
                    transactions.removePendingTransaction(transactionID);
                    TrustedStoreDisk::removeEmptyDirectory(transactionsDescriptor, transactionID,
                                                           store_.durabilityBarrier_);
                    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimDirectoryRemoved);
                    return;
                }
                throw TrustedViewStoreError::corruptStore("projection is not terminal");
            }
            const std::set<std::string> expected{committed ? kCommittedName : kAbortedName, kPreparedName,
                                                 kRecordName};
            const auto entries = TrustedStoreDisk::directoryEntries(directory.get(), kTerminalEntries, std::nullopt);
            if (std::set<std::string>(entries.begin(), entries.end()) != expected) {
                throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
            }
            // The last check of the record's integrity before it goes.
            static_cast<void>(transactions.readTransactionInDirectory(transactionID, directory.get()));
            TrustedStoreDisk::writeMarker(kReclaimingName, transactions.transactionDirectory(transactionID),
                                          store_.durabilityBarrier_);
        }
    }
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimingMarkerDurable);
    finishTransactionReclaim(transactionID, {kAbortedName, kCommittedName, kPreparedName, kReclaimingName, kRecordName},
                             "reclaiming projection inventory", transactionsDescriptor);
}

void TrustedProtectedViewStore::ProjectionReclamation::finishTransactionReclaim(const std::string& transactionID,
                                                                                const std::set<std::string>& permitted,
                                                                                const char* inventoryReason) const {
    finishTransactionReclaim(transactionID, permitted, inventoryReason,
                             TransactionRecords(store_).openTransactions().get());
}

void TrustedProtectedViewStore::ProjectionReclamation::finishTransactionReclaim(const std::string& transactionID,
                                                                                const std::set<std::string>& permitted,
                                                                                const char* inventoryReason,
                                                                                int transactionsDescriptor) const {
    const TransactionRecords transactions(store_);
    const platform::files::UniqueFd directory(
        TrustedStoreDisk::openChildDirectory(transactionsDescriptor, transactionID));
    const auto entries = TrustedStoreDisk::directoryEntries(directory.get(), kReclaimingEntries, std::nullopt);
    const auto holds = [&entries](const char* name) {
        return std::find(entries.begin(), entries.end(), name) != entries.end();
    };
    if (!holds(kReclaimingName) || std::any_of(entries.begin(), entries.end(), [&](const std::string& name) {
            return permitted.count(name) == 0;
        })) {
        throw TrustedViewStoreError::corruptStore(inventoryReason);
    }

    transactions.removePendingTransaction(transactionID);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimPendingRemoved);

    const auto remove = [&](const char* name) {
        if (holds(name) && TrustedStoreDisk::itemExists(directory.get(), name)) {
            TrustedStoreDisk::removeValidatedRegular(directory.get(), name, 0400, store_.durabilityBarrier_);
        }
    };
    remove(kAbortedName);
    remove(kCommittedName);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimAbortedRemoved);
    remove(kPreparedName);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimPreparedRemoved);
    remove(kRecordName);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimRecordRemoved);
    // The marker goes last: until then a crash resumes the reclaim here.
    remove(kReclaimingName);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimingMarkerRemoved);
    TrustedStoreDisk::removeEmptyDirectory(transactionsDescriptor, transactionID, store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimDirectoryRemoved);
}

// --- Compaction --------------------------------------------------------------------------------

TrustedProjectionCompactionReceipt TrustedProtectedViewStore::compactAndReclaimProjection(
    const TrustedProjectionReachabilitySnapshot& snapshot) const {
    return withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        const auto roots = ProjectionReclamation(*this).projectionReclamationRoots(snapshot);
        TrustedProjectionCompactionReceipt receipt;
        receipt.authoritySequence = snapshot.authoritySequence;
        receipt.protectedViewCount = static_cast<std::int64_t>(roots.size());
        return receipt;
    });
}

std::map<std::string, TrustedProjectionViewCoordinate>
TrustedProtectedViewStore::ProjectionReclamation::projectionReclamationRoots(
    const TrustedProjectionReachabilitySnapshot& snapshot) const {
    // The snapshot's position is judged before the store is read; its
    // coordinates are taken as they are, the candidates' views are read and
    // verified here.
    snapshot.validateAuthorityPosition();
    return snapshot.protectedRoots(ProjectionCandidates(store_).undecidedProjectionCandidatesLocked(false));
}

}  // namespace orvel::trusted_core
