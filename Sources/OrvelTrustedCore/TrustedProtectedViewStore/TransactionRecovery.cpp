#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/OpenTimeRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/PendingTransactions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionReclamation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TerminalMarker.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using internal::TerminalMarker;
using internal::terminalMarkerOf;
using store_files::kRecordName;
using store_files::kPreparedName;
using store_files::kCommittedName;
using store_files::kAbortedName;
using store_files::kReclaimingName;

using platform::files::UniqueFd;

namespace fs = std::filesystem;

// Recovery decides every open transaction from the published pointer alone:
// the pointer names the transaction's new view, so the swap happened and the
// transaction commits; it still names the old view (or nothing, for a
// transaction prepared while nothing was published), so the swap never
// happened and the transaction aborts; anything else is corruption. An
// aborted transaction keeps its directory until its request comes again or a
// reclaim a crash interrupted is met; a committed one stays for good, so that
// its request replays.
//
// The transactions that can be open are those of the pending index, and
// directories without a pending entry that only a crash or a failed call
// leaves. The pending index is small and handled on every recovery. The
// directories of `transactions` grow with the store's history, so walking
// them, like sweeping the rest of the store for leftovers, happens only when
// something may have been left: on the first recovery of a store object
// (which follows its opening, and so any crash before it), on every explicit
// recover(), and after a locked call of this object failed. This is the one
// thing the object remembers between its calls; a crash of another process
// is met by the next store object: its opening removes the temporaries, and
// its first recovery sweeps again and finishes the generations the crash
// left unsealed.

namespace {

constexpr std::int64_t kNameBytes = 255;
constexpr std::int64_t kOrphanAllowance = 65;
using store_files::kTransactionIDCharacters;
constexpr std::int64_t kUnreclaimedEntries = 4;


}  // namespace

TrustedRecoveryResult TrustedProtectedViewStore::recover() const {
    return withExclusiveStoreLock([&] { return recoverUnderHeldStoreLock(); });
}

TrustedRecoveryResult TrustedProtectedViewStore::recoverUnderHeldStoreLock() const {
    try {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        VerifiedHistory verified;
        return TransactionRecovery(*this).recoverTransactionsLocked(true, verified);
    } catch (...) {
        // As withStoreLock does for a failed locked call.
        setFullSweepDue(true);
        throw;
    }
}

TrustedRecoveryResult TrustedProtectedViewStore::TransactionRecovery::recoverLocked() const {
    VerifiedHistory verified;
    return recoverTransactionsLocked(false, verified);
}

TrustedRecoveryResult TrustedProtectedViewStore::TransactionRecovery::recoverLocked(VerifiedHistory& verified) const {
    return recoverTransactionsLocked(false, verified);
}

TrustedRecoveryResult TrustedProtectedViewStore::TransactionRecovery::recoverTransactionsLocked(
    bool fullSweep, VerifiedHistory& verified) const {
    const TransactionRecords transactions(store_);
    const PendingTransactions pending(store_);
    const OpenTimeRecovery recovery(store_);
    bool sweeping = fullSweep || store_.fullSweepDue();
    if (sweeping) {
        recovery.sweepInterruptedWrites();
    }

    const std::int64_t maximum = store_.limits_.maximumRecoveryTransactions;
    if (maximum < 0) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration limits");
    }
    const std::int64_t listed = maximum == std::numeric_limits<std::int64_t>::max() ? maximum : maximum + 1;
    const fs::path pendingDirectory = store_.root_ / "transactions" / "pending";
    auto names = TrustedStoreDisk::directoryEntries(pendingDirectory, listed, std::nullopt);
    if (!sweeping && std::any_of(names.begin(), names.end(),
                                 [](const std::string& name) { return TrustedStoreDisk::isTemporaryName(name); })) {
        // A temporary in the pending index is what a write that crashed in
        // another process leaves behind: settle the whole store now, as a
        // sweep would, rather than refuse it as a pending entry.
        sweeping = true;
        recovery.sweepInterruptedWrites();
        names = TrustedStoreDisk::directoryEntries(pendingDirectory, listed, std::nullopt);
    }
    if (static_cast<std::int64_t>(names.size()) > maximum) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }

    TrustedRecoveryResult result;
    for (const auto& transactionID : names) {
        pending.verifyPendingTransaction(transactionID);
        const fs::path directory = transactions.transactionDirectory(transactionID);
        if (!TrustedStoreDisk::itemExists(directory)) {
            transactions.removePendingTransaction(transactionID);
            store_.faultInjector_(TrustedViewStoreFailpoint::afterUnpreparedPendingRemoved);
            ++result.inspected;
            ++result.aborted;
            continue;
        }
        if (TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
            finishInterruptedReclaim(transactionID);
            ++result.inspected;
            ++result.aborted;
            continue;
        }
        if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
            pending.cleanupUnpreparedTransaction(transactionID);
            ++result.inspected;
            ++result.aborted;
            continue;
        }
        if (terminalMarkerOf(directory) != TerminalMarker::none) {
            transactions.removePendingTransaction(transactionID);
            continue;
        }

        ++result.inspected;
        const auto commits = publicationOutcomeLocked(transactionID);
        if (!commits) {
            throw TrustedViewStoreError::corruptStore("ambiguous publication pair");
        }
        TrustedStoreDisk::writeMarker(*commits ? kCommittedName : kAbortedName, directory, store_.durabilityBarrier_);
        transactions.removePendingTransaction(transactionID);
        ++(*commits ? result.committed : result.aborted);
    }

    if (sweeping) {
        reconcileOrphanTransactionDirectories();
        store_.setFullSweepDue(false);
    }

    if (const auto pointer = transactions.readPublishedPointer()) {
        // Verified into the caller's history: a call that goes on to read
        // the published view finds it checked already.
        result.currentViewHash = ViewHistory(store_).readAndVerifyView(pointer->viewHash, verified).viewHash;
    }
    return result;
}

std::optional<bool> TrustedProtectedViewStore::TransactionRecovery::publicationOutcomeLocked(
    const std::string& transactionID) const {
    const ViewHistory history(store_);
    const TransactionRecords transactions(store_);
    const TrustedTransactionRecord record = transactions.readTransaction(transactionID);
    // One transaction's views share their history (often the generation):
    // what the new view verified the current one meets checked already.
    VerifiedHistory verified;
    // The new view must still verify, whichever way the pointer decides.
    static_cast<void>(history.readAndVerifyView(record.newViewHash, verified));
    const auto pointer = transactions.readPublishedPointer();
    if (!pointer) {
        return record.oldViewHash ? std::nullopt : std::optional<bool>(false);
    }
    const std::string current = history.readAndVerifyView(pointer->viewHash, verified).viewHash;
    if (current == record.newViewHash) {
        return true;
    }
    if (record.oldViewHash && *record.oldViewHash == current) {
        return false;
    }
    return std::nullopt;
}

void TrustedProtectedViewStore::TransactionRecovery::reclaimAbortedTransaction(const std::string& transactionID) const {
    const TransactionRecords transactions(store_);
    TrustedStoreDisk::validatePathComponent(transactionID, "transaction id", kTransactionIDCharacters);
    const fs::path directory = transactions.transactionDirectory(transactionID);
    if (!TrustedStoreDisk::itemExists(directory)) {
        store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimDirectoryRemoved);
        return;
    }
    if (!TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
        // The removal starts only from the exact inventory of an aborted
        // transaction, whose record still verifies.
        const auto entries = TrustedStoreDisk::directoryEntries(directory, kUnreclaimedEntries, std::nullopt);
        if (entries != std::vector<std::string>{kAbortedName, kPreparedName, kRecordName}) {
            throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
        }
        static_cast<void>(transactions.readTransaction(transactionID));
        TrustedStoreDisk::writeMarker(kReclaimingName, directory, store_.durabilityBarrier_);
    }
    store_.faultInjector_(TrustedViewStoreFailpoint::afterReclaimingMarkerDurable);
    ProjectionReclamation(store_).finishTransactionReclaim(
        transactionID, {kAbortedName, kPreparedName, kReclaimingName, kRecordName}, "reclaiming transaction inventory");
}

void TrustedProtectedViewStore::TransactionRecovery::finishInterruptedReclaim(const std::string& transactionID) const {
    // Publication never reclaims a committed transaction: it stays, so that
    // its request replays. A committed transaction under "RECLAIMING" is the
    // projection engine's, decided by the unified authority and reclaimed
    // once that authority acknowledged it; a crash inside that reclaim must
    // not refuse this road until the engine's own recovery runs, so the
    // removal is finished here by the engine's idempotent step. Once
    // "COMMITTED" is gone the directory holds only names an aborted
    // transaction's reclaim accepts as well.
    if (TrustedStoreDisk::markerExists(kCommittedName,
                                       TransactionRecords(store_).transactionDirectory(transactionID))) {
        ProjectionReclamation(store_).reclaimTerminalProjection(transactionID);
        return;
    }
    reclaimAbortedTransaction(transactionID);
}

void TrustedProtectedViewStore::TransactionRecovery::reconcileOrphanTransactionDirectories() const {
    const std::int64_t maximum = store_.limits_.maximumRecoveryTransactions;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    if (maximum < 0) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration limits");
    }
    if (maximum > largest - kOrphanAllowance) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration count");
    }
    if (maximum + kOrphanAllowance > largest / kNameBytes) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration name bytes");
    }

    // Committed and aborted directories, the bulk of a store's history, are
    // decided already and only passed over; the walk keeps the undecided
    // ones, at most `maximum` of them.
    const fs::path transactions = store_.root_ / "transactions";
    std::vector<std::string> collected;
    {
        UniqueFd parent(TrustedStoreDisk::openDirectory(transactions));
        TrustedStoreDisk::streamDirectoryEntries(parent.get(), kNameBytes, [&](const std::string& name) {
            if (name == "pending" || TrustedStoreDisk::isTemporaryName(name)) {
                return;
            }
            if (!TrustedSupportedNamespaceInventoryHasher::isHash(name)) {
                throw TrustedViewStoreError::corruptStore("transaction directory inventory");
            }
            UniqueFd directory(TrustedStoreDisk::openChildDirectory(parent.get(), name));
            bool undecided = true;
            if (!TrustedStoreDisk::markerExists(kReclaimingName, directory.get()) &&
                TrustedStoreDisk::markerExists(kPreparedName, directory.get())) {
                undecided = terminalMarkerOf(directory.get()) == TerminalMarker::none;
            }
            if (!undecided) {
                return;
            }
            collected.push_back(name);
            if (static_cast<std::int64_t>(collected.size()) > maximum) {
                throw TrustedViewStoreError::limitExceeded("orphan transactions");
            }
        });
    }

    std::sort(collected.begin(), collected.end());
    for (const auto& transactionID : collected) {
        const fs::path directory = TransactionRecords(store_).transactionDirectory(transactionID);
        if (TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
            finishInterruptedReclaim(transactionID);
            continue;
        }
        if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
            PendingTransactions(store_).cleanupUnpreparedTransaction(transactionID);
            continue;
        }
        const auto commits = publicationOutcomeLocked(transactionID);
        if (!commits) {
            throw TrustedViewStoreError::corruptStore("ambiguous unindexed publication pair");
        }
        TrustedStoreDisk::writeMarker(*commits ? kCommittedName : kAbortedName, directory, store_.durabilityBarrier_);
    }
}

}  // namespace orvel::trusted_core
