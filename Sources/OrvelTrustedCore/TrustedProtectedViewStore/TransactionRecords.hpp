#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

// The transaction directories of a store under "transactions", their
// pending index and the published pointer "published-view.json".
// Its members are defined in Transactions.cpp.
class TrustedProtectedViewStore::TransactionRecords {
public:
    explicit TransactionRecords(const TrustedProtectedViewStore& store) : store_(store) {}

    std::filesystem::path transactionDirectory(const std::string& transactionID) const;
    // Writes the pending entry, the record and "PREPARED" of the request's
    // transaction, in that order, and returns the record; exclusive lock. The
    // same request with the same content gives the same record again.
    TrustedTransactionRecord persistPreparedTransaction(TrustedTransactionKind kind, const std::string& requestID,
                                                        const std::string& requestHash,
                                                        const std::optional<std::string>& oldViewHash,
                                                        const TrustedViewReceipt& newView,
                                                        const TrustedOverlayRouteReceipt& route,
                                                        const std::optional<std::string>& eventHash) const;
    // The same, with the directories the calling operation has already made
    // durable in `durable`: their parents are not flushed again.
    TrustedTransactionRecord persistPreparedTransaction(TrustedTransactionKind kind, const std::string& requestID,
                                                        const std::string& requestHash,
                                                        const std::optional<std::string>& oldViewHash,
                                                        const TrustedViewReceipt& newView,
                                                        const TrustedOverlayRouteReceipt& route,
                                                        const std::optional<std::string>& eventHash,
                                                        TrustedStoreDisk::DurableDirectoryEntries& durable) const;
    // The verified record of a prepared, committed or aborted transaction.
    TrustedTransactionRecord readTransaction(const std::string& transactionID) const;
    // The same, read below "transactions" open as `transactionsDescriptor`
    // (from openTransactions): the call walks to it once for all it reads.
    TrustedTransactionRecord readTransaction(const std::string& transactionID, int transactionsDescriptor) const;
    // The same, read in the transaction's own directory, already open and
    // proven as `directoryDescriptor`.
    TrustedTransactionRecord readTransactionInDirectory(const std::string& transactionID,
                                                        int directoryDescriptor) const;
    // "transactions", opened below the root the locked call proved (or
    // walked to) and proven as openDirectory proves it.
    platform::files::UniqueFd openTransactions() const;
    std::optional<TrustedPublishedPointer> readPublishedPointer() const;
    // The compare-and-swap of the pointer: `oldViewHash` must name the
    // published view (absent when none is); exclusive lock. The new view is
    // not read here.
    void replacePublishedPointer(const std::optional<std::string>& oldViewHash, const std::string& newViewHash) const;
    // Writes `pointer` over "published-view.json": failpoint
    // beforePublishedPointerReplace, then the temporary made durable
    // (afterMutableStateTemporaryDurable) and renamed into place.
    void writePublishedPointer(const TrustedPublishedPointer& pointer) const;
    // Removes the pending entry when there is one; exclusive lock.
    void removePendingTransaction(const std::string& transactionID) const;
    // The transaction an earlier request with this ID left, for a replay:
    // nothing when the request is new (no directory; an empty unprepared
    // one, which is removed; or an aborted one, which is reclaimed so the
    // request starts afresh). Otherwise its record, which must be of this
    // request and kind (requestReplayMismatch). An unprepared directory
    // holding anything is corruptStore("unindexed partial transaction").
    std::optional<TrustedTransactionRecord> replayableTransaction(const std::string& requestID,
                                                                  const std::string& requestHash,
                                                                  TrustedTransactionKind kind) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
