/*
 * Checks entries of the pending index and takes apart transactions that stopped before they were
 * prepared. Both methods reach the disk through the store's root and helpers and keep no state of
 * their own. The check only reads; the cleanup deletes in a fixed order, with a failpoint after
 * each stage, and can be run again on a transaction that is already partly removed.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/PendingTransactions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using store_files::kRecordName;

using platform::files::UniqueFd;

namespace fs = std::filesystem;

// The pending index lists the transactions whose outcome may still be open:
// "transactions/pending/<ID>", an immutable file holding its own name. A
// transaction that never reached "PREPARED" is removed whole, entry first,
// so that a crash part way leaves a directory recovery still finds.

namespace {

constexpr std::int64_t kPendingEntryBytes = 65;
// Limit for the first listing, taken while temporaries may still be present; the listing after
// their removal uses the smaller one below.
constexpr std::int64_t kUnpreparedEntries = 4;
constexpr std::int64_t kUnpreparedRecordEntries = 3;


}  // namespace

void TrustedProtectedViewStore::PendingTransactions::verifyPendingTransaction(const std::string& transactionID) const {
    // Checked before the ID is used as a file name under the pending directory.
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(transactionID)) {
        throw TrustedViewStoreError::invalidInput("pending transaction id");
    }
    UniqueFd pending(TrustedStoreDisk::openDirectory(store_.root_ / "transactions" / "pending"));
    const Bytes bytes =
        TrustedStoreDisk::readRegularSingleLink(pending.get(), transactionID, kPendingEntryBytes, std::uint16_t{0400});
    // The whole content must match, so an entry holding its ID plus a trailing newline is refused.
    if (std::string(bytes.begin(), bytes.end()) != transactionID) {
        throw TrustedViewStoreError::corruptStore("pending transaction binding");
    }
}

void TrustedProtectedViewStore::PendingTransactions::cleanupUnpreparedTransaction(
    const std::string& transactionID) const {
    const TransactionRecords transactions(store_);
    transactions.removePendingTransaction(transactionID);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterUnpreparedPendingRemoved);

    const fs::path directory = transactions.transactionDirectory(transactionID);
    // With the directory already gone, the two remaining failpoints still fire in their usual
    // order, so a caller sees the same sequence on either path.
    if (!TrustedStoreDisk::itemExists(directory)) {
        store_.faultInjector_(TrustedViewStoreFailpoint::afterUnpreparedRecordRemoved);
        store_.faultInjector_(TrustedViewStoreFailpoint::afterUnpreparedDirectoryRemoved);
        return;
    }
    {
        UniqueFd descriptor(TrustedStoreDisk::openDirectory(directory));
        for (const auto& name : TrustedStoreDisk::directoryEntries(descriptor.get(), kUnpreparedEntries, std::nullopt)) {
            if (TrustedStoreDisk::isTemporaryName(name)) {
                TrustedStoreDisk::removeTemporaryRegular(name, descriptor.get());
                store_.durabilityBarrier_.synchronize(descriptor.get());
            }
        }
    }
    // Listed afresh once temporaries are gone: nothing or the record alone may remain. A record
    // beside any other name throws here, before the record or the directory is touched.
    const auto remaining = TrustedStoreDisk::directoryEntries(directory, kUnpreparedRecordEntries, std::nullopt);
    if (std::any_of(remaining.begin(), remaining.end(), [](const std::string& name) { return name != kRecordName; })) {
        throw TrustedViewStoreError::corruptStore("unprepared transaction inventory");
    }
    // An empty directory is accepted, as left by a run that stopped between removing the record
    // and removing the directory.
    if (!remaining.empty()) {
        TrustedStoreDisk::removeValidatedRegular(directory / kRecordName, 0400, store_.durabilityBarrier_);
    }
    store_.faultInjector_(TrustedViewStoreFailpoint::afterUnpreparedRecordRemoved);
    TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterUnpreparedDirectoryRemoved);
}

}  // namespace orvel::trusted_core
