#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TerminalMarker.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core {

using store_files::kPointerName;
using store_files::kRecordName;
using store_files::kPreparedName;
using store_files::kCommittedName;
using store_files::kAbortedName;

using internal::PointerIdentity;
using internal::TransactionIdentity;
using internal::TransactionLocatorIdentity;

namespace fs = std::filesystem;

// Every change of the published view goes through a transaction: its view
// and route are written first, then the transaction is prepared (pending
// entry, record, "PREPARED"), then the pointer is swapped, and only then is
// the transaction marked committed and its pending entry removed.
//
//   transactions/<transactionID>/record.json  the record, immutable
//   transactions/<transactionID>/PREPARED     marker, written last
//   transactions/<transactionID>/COMMITTED    or ABORTED, by the outcome
//   transactions/pending/<transactionID>      the ID itself, immutable
//   published-view.json                       the pointer, 0600, replaced whole

namespace {

using store_files::kDirectoryPermissions;
using store_files::kTransactionIDCharacters;
constexpr std::int64_t kTransactionDirectoryEntries = 5;
// What a replay lists of a directory without "PREPARED".
constexpr std::int64_t kReplayListingEntries = 2;

bool isReadableTransactionInventory(const std::vector<std::string>& listed) {
    static const std::set<std::string> permitted{kRecordName, kPreparedName, kCommittedName, kAbortedName};
    const std::set<std::string> names(listed.begin(), listed.end());
    for (const auto& name : names) {
        if (permitted.count(name) == 0) {
            return false;
        }
    }
    return names.count(kRecordName) == 1 && names.count(kPreparedName) == 1 &&
           !(names.count(kCommittedName) == 1 && names.count(kAbortedName) == 1);
}

}  // namespace

// --- Public read -------------------------------------------------------------------------------

std::optional<TrustedViewReceipt> TrustedProtectedViewStore::currentView() const {
    return withSharedStoreLock([&]() -> std::optional<TrustedViewReceipt> {
        const auto pointer = TransactionRecords(*this).readPublishedPointer();
        if (!pointer) {
            return std::nullopt;
        }
        return ViewHistory(*this).readAndVerifyView(pointer->viewHash);
    });
}

// --- Transactions ------------------------------------------------------------------------------

fs::path TrustedProtectedViewStore::TransactionRecords::transactionDirectory(const std::string& transactionID) const {
    return store_.root_ / "transactions" / transactionID;
}

TrustedTransactionRecord TrustedProtectedViewStore::TransactionRecords::persistPreparedTransaction(
    TrustedTransactionKind kind, const std::string& requestID, const std::string& requestHash,
    const std::optional<std::string>& oldViewHash, const TrustedViewReceipt& newView,
    const TrustedOverlayRouteReceipt& route, const std::optional<std::string>& eventHash) const {
    TrustedStoreDisk::DurableDirectoryEntries durable;
    return persistPreparedTransaction(kind, requestID, requestHash, oldViewHash, newView, route, eventHash, durable);
}

TrustedTransactionRecord TrustedProtectedViewStore::TransactionRecords::persistPreparedTransaction(
    TrustedTransactionKind kind, const std::string& requestID, const std::string& requestHash,
    const std::optional<std::string>& oldViewHash, const TrustedViewReceipt& newView,
    const TrustedOverlayRouteReceipt& route, const std::optional<std::string>& eventHash,
    TrustedStoreDisk::DurableDirectoryEntries& durable) const {
    const ViewHistory history(store_);
    TransactionLocatorIdentity locator;
    locator.checkoutID = store_.checkoutID_;
    locator.requestID = requestID;
    const std::string transactionID = locator.digest();

    TransactionIdentity identity;
    identity.kind = kind;
    identity.transactionID = transactionID;
    identity.requestID = requestID;
    identity.requestHash = requestHash;
    identity.oldViewHash = oldViewHash;
    identity.newViewHash = newView.viewHash;
    identity.newRouteHash = route.routeHash;
    identity.eventHash = eventHash;
    identity.checkpointHash = route.overlay.checkpointHash;
    const TrustedTransactionRecord record = identity.sealed();

    const fs::path directory = transactionDirectory(transactionID);
    // "pending" beside it is made durable by the same flush of
    // "transactions" that makes the new directory's entry durable.
    TrustedStoreDisk::createDirectoryBeside(directory, {"pending"}, kDirectoryPermissions, store_.durabilityBarrier_,
                                            durable);

    // The pending entry comes first: from it on, recovery finds the
    // transaction even when its record or marker never made it to disk.
    history.publishImmutableRecord(store_.root_ / "transactions" / "pending", transactionID, transactionID,
                                   &durable);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterPendingTransactionDurable);

    history.publishImmutableRecord(directory, kRecordName, TrustedCanonical::encode(record), &durable);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterTransactionRecordDurable);

    TrustedStoreDisk::writeMarker(kPreparedName, directory, store_.durabilityBarrier_, durable);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterPreparedTransactionDurable);
    return record;
}

platform::files::UniqueFd TrustedProtectedViewStore::TransactionRecords::openTransactions() const {
    return store_.openStoreDirectory("transactions");
}

TrustedTransactionRecord TrustedProtectedViewStore::TransactionRecords::readTransaction(
    const std::string& transactionID) const {
    TrustedStoreDisk::validatePathComponent(transactionID, "transaction id", kTransactionIDCharacters);
    return readTransaction(transactionID, openTransactions().get());
}

TrustedTransactionRecord TrustedProtectedViewStore::TransactionRecords::readTransaction(
    const std::string& transactionID, int transactionsDescriptor) const {
    TrustedStoreDisk::validatePathComponent(transactionID, "transaction id", kTransactionIDCharacters);
    if (!TrustedStoreDisk::itemExists(transactionsDescriptor, transactionID)) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionNotFound);
    }
    const platform::files::UniqueFd directory(
        TrustedStoreDisk::openChildDirectory(transactionsDescriptor, transactionID));
    return readTransactionInDirectory(transactionID, directory.get());
}

TrustedTransactionRecord TrustedProtectedViewStore::TransactionRecords::readTransactionInDirectory(
    const std::string& transactionID, int directoryDescriptor) const {
    // Its inventory and its record are read in the one directory proven.
    if (!isReadableTransactionInventory(
            TrustedStoreDisk::directoryEntries(directoryDescriptor, kTransactionDirectoryEntries, std::nullopt))) {
        throw TrustedViewStoreError::corruptStore("transaction inventory");
    }
    auto record = TrustedStoreDisk::readCanonical<TrustedTransactionRecord>(
        directoryDescriptor, kRecordName, TrustedTransactionRecord::maximumFileBytes, true);
    if (record.version != TrustedTransactionRecord::schemaVersion || record.transactionID != transactionID ||
        TransactionIdentity::of(record).digest() != record.recordHash) {
        throw TrustedViewStoreError::corruptStore("transaction record");
    }
    return record;
}

void TrustedProtectedViewStore::TransactionRecords::removePendingTransaction(const std::string& transactionID) const {
    // The ID names a file: whatever reaches the path must be one component.
    TrustedStoreDisk::validatePathComponent(transactionID, "transaction id", kTransactionIDCharacters);
    // "pending" is walked to once for the look and the removal.
    const platform::files::UniqueFd pending(
        TrustedStoreDisk::openDirectory(store_.root_ / "transactions" / "pending"));
    if (!TrustedStoreDisk::itemExists(pending.get(), transactionID)) {
        return;
    }
    TrustedStoreDisk::removeImmutable(pending.get(), transactionID, platform::crypto::bytesOf(transactionID),
                                      store_.durabilityBarrier_);
}

internal::TerminalMarker internal::terminalMarkerOf(const fs::path& directory) {
    return terminalMarkerFrom(TrustedStoreDisk::markerExists(kCommittedName, directory),
                              TrustedStoreDisk::markerExists(kAbortedName, directory));
}

internal::TerminalMarker internal::terminalMarkerOf(int directoryDescriptor) {
    return terminalMarkerFrom(TrustedStoreDisk::markerExists(kCommittedName, directoryDescriptor),
                              TrustedStoreDisk::markerExists(kAbortedName, directoryDescriptor));
}

internal::TerminalMarker internal::terminalMarkerFrom(bool committed, bool aborted) {
    if (committed && aborted) {
        throw TrustedViewStoreError::corruptStore("contradictory transaction markers");
    }
    return committed ? TerminalMarker::committed : aborted ? TerminalMarker::aborted : TerminalMarker::none;
}

// --- Published pointer -------------------------------------------------------------------------

std::optional<TrustedPublishedPointer> TrustedProtectedViewStore::TransactionRecords::readPublishedPointer() const {
    // Read below the root the locked call proved, or the root walked to.
    platform::files::UniqueFd walked;
    int root = TrustedLockedStoreRoot::descriptorOf(&store_);
    if (root < 0) {
        walked.reset(TrustedStoreDisk::openDirectory(store_.root_));
        root = walked.get();
    }
    // The pointer's identity before anything is read: a pointer read from a
    // file of exactly this identity before is taken as read.
    const auto before = TrustedStoredFileIdentity::ofName(root, kPointerName);
    if (!before && !TrustedStoreDisk::itemExists(root, kPointerName)) {
        return std::nullopt;
    }
    if (before && store_.verifiedRecordMemo_) {
        if (auto known = store_.verifiedRecordMemo_->pointer(*before)) {
            return known;
        }
    }
    // The clock before the bytes are read: a change from then on stamps a
    // later time than one taken as settled by then.
    const auto observedAt = VerifiedRecordMemo::fileClockNow();
    auto pointer = TrustedStoreDisk::readCanonical<TrustedPublishedPointer>(
        root, kPointerName, TrustedPublishedPointer::maximumFileBytes, false);
    if (pointer.version != TrustedPublishedPointer::schemaVersion || pointer.checkoutID != store_.checkoutID_ ||
        pointer.sequence < 1 || PointerIdentity::of(pointer).digest() != pointer.pointerHash) {
        throw TrustedViewStoreError::corruptStore("published pointer");
    }
    if (before && store_.verifiedRecordMemo_ && before->settledBy(observedAt) &&
        TrustedStoredFileIdentity::ofName(root, kPointerName) == before) {
        store_.verifiedRecordMemo_->rememberPointer(*before, observedAt, pointer);
    }
    return pointer;
}

void TrustedProtectedViewStore::TransactionRecords::replacePublishedPointer(
    const std::optional<std::string>& oldViewHash, const std::string& newViewHash) const {
    const auto current = readPublishedPointer();
    const std::optional<std::string> publishedViewHash =
        current ? std::optional<std::string>(current->viewHash) : std::nullopt;
    if (oldViewHash != publishedViewHash) {
        throw TrustedViewStoreError::conflict("published view moved");
    }
    // A pointer can carry any sequence a repair was given; the chain ends
    // rather than wrapping round.
    if (current && current->sequence == std::numeric_limits<std::int64_t>::max()) {
        throw TrustedViewStoreError::limitExceeded("published pointer sequence");
    }
    PointerIdentity identity;
    identity.checkoutID = store_.checkoutID_;
    identity.sequence = current ? current->sequence + 1 : 1;
    identity.viewHash = newViewHash;
    identity.previousViewHash = oldViewHash;
    writePublishedPointer(identity.sealed());
}

void TrustedProtectedViewStore::TransactionRecords::writePublishedPointer(
    const TrustedPublishedPointer& pointer) const {
    store_.faultInjector_(TrustedViewStoreFailpoint::beforePublishedPointerReplace);
    TrustedStoreDisk::replaceMutable(
        platform::crypto::bytesOf(TrustedCanonical::encode(pointer)), store_.root_ / kPointerName,
        [&] { store_.faultInjector_(TrustedViewStoreFailpoint::afterMutableStateTemporaryDurable); },
        store_.durabilityBarrier_);
}

std::optional<TrustedTransactionRecord> TrustedProtectedViewStore::TransactionRecords::replayableTransaction(
    const std::string& requestID, const std::string& requestHash, TrustedTransactionKind kind) const {
    TransactionLocatorIdentity locator;
    locator.checkoutID = store_.checkoutID_;
    locator.requestID = requestID;
    const std::string transactionID = locator.digest();
    const fs::path directory = transactionDirectory(transactionID);
    if (!TrustedStoreDisk::itemExists(directory)) {
        return std::nullopt;
    }
    if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
        // A transaction stopped before its record was prepared: an empty
        // directory is what a crash right after creating it leaves, and the
        // request is new; anything in it is for recovery to settle.
        if (!TrustedStoreDisk::directoryEntries(directory, kReplayListingEntries, std::nullopt).empty()) {
            throw TrustedViewStoreError::corruptStore("unindexed partial transaction");
        }
        TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
        return std::nullopt;
    }
    TrustedTransactionRecord record = readTransaction(transactionID);
    if (record.requestID != requestID || record.requestHash != requestHash || record.kind != kind) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
    }
    if (TrustedStoreDisk::markerExists(kAbortedName, directory)) {
        // Recovery undid the first attempt; the request starts afresh under
        // the same transaction ID once the directory is gone.
        TransactionRecovery(store_).reclaimAbortedTransaction(transactionID);
        return std::nullopt;
    }
    return record;
}

}  // namespace orvel::trusted_core
