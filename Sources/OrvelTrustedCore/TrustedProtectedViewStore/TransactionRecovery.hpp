#pragma once

#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The recovery of the direct road: every transaction a crash or a failed
// call left open, settled from the published pointer, with the sweeps of
// leftovers it runs when they are due.
class TrustedProtectedViewStore::TransactionRecovery {
public:
    explicit TransactionRecovery(const TrustedProtectedViewStore& store) : store_(store) {}

    // Settles every transaction a crash or a failed call left open, from the
    // published pointer alone, and returns what it did; exclusive lock.
    TrustedRecoveryResult recoverLocked() const;
    // The same within a locked call that goes on to read the history: the
    // views recovery verifies stay in the call's `verified`.
    TrustedRecoveryResult recoverLocked(VerifiedHistory& verified) const;
    // Finishes the removal of an aborted transaction under its "RECLAIMING"
    // marker; a directory already gone is a finished reclaim.
    void reclaimAbortedTransaction(const std::string& transactionID) const;
    // Finishes the reclaim that recovery finds under way, whichever road
    // started it: one that still holds "COMMITTED" is the projection
    // engine's reclaim of a decided transaction and is finished as that
    // engine finishes it; any other is the reclaim of an aborted one.
    void finishInterruptedReclaim(const std::string& transactionID) const;
    // Decides every transaction directory without a pending entry from the
    // published pointer; `transactions` is read as a stream and at most
    // `maximumRecoveryTransactions` undecided IDs are kept.
    void reconcileOrphanTransactionDirectories() const;
    // How the published pointer decides a prepared transaction: true when it
    // names the new view (commit), false when it still names the old one or,
    // for a transaction prepared on nothing, names nothing (abort); nothing
    // when it decides neither.
    std::optional<bool> publicationOutcomeLocked(const std::string& transactionID) const;
    // recoverLocked with the full sweep of leftovers (temporaries, staged
    // writes, reclaims, orphan transaction directories) forced or, without
    // `fullSweep`, only when it is due for this store object.
    TrustedRecoveryResult recoverTransactionsLocked(bool fullSweep, VerifiedHistory& verified) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
