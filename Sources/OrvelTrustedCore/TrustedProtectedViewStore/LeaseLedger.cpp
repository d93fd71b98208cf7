/*
 * Keeps the ledger's two ordinals in step with the lease records on disk. Initialisation creates
 * or checks the ledger; reconciliation then clears active copies of released leases, compacts the
 * tombstones and raises the high water, in that order. Ledger changes go through writeLeaseLedger,
 * which replaces both ordinals at once, so a caller moving one must pass on the current value of
 * the other.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LeaseFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core {

using internal::leaseIDOfFileName;
namespace fs = std::filesystem;

// The lease ledger, "leases/ledger.json": the floor below which released
// leases were forgotten and the highest ordinal ever issued. It is a mutable
// record replaced whole; both ordinals only ever rise.

namespace {

constexpr std::int64_t kLedgerMaximumBytes = 8192;
// One more than the three names expected, leaving room for a stray entry to be listed and then
// refused by the comparison of names.
constexpr std::int64_t kLeaseAreaEntries = 4;
using store_files::kImmutablePermissions;
}  // namespace

fs::path TrustedProtectedViewStore::LeaseRecords::leaseLedgerURL() const {
    return store_.root_ / "leases" / "ledger.json";
}

TrustedLeaseLedger TrustedProtectedViewStore::LeaseRecords::readLeaseLedger() const {
    TrustedLeaseLedger ledger;
    try {
        ledger = TrustedStoreDisk::readCanonical<TrustedLeaseLedger>(leaseLedgerURL(), kLedgerMaximumBytes, false);
    } catch (const TrustedViewStoreError& error) {
        // Corruption found while decoding gets the ledger's own detail; other cases, such as an
        // I/O failure, keep theirs.
        if (error.errorCase() == TrustedViewStoreError::Case::corruptStore) {
            throw TrustedViewStoreError::corruptStore("lease ledger");
        }
        throw;
    }
    if (ledger.version != TrustedLeaseLedger::schemaVersion) {
        throw TrustedViewStoreError::corruptStore("lease ledger");
    }
    ledger.verifyStored(store_.checkoutID_);
    return ledger;
}

TrustedLeaseLedger TrustedProtectedViewStore::LeaseRecords::writeLeaseLedger(std::uint64_t floorOrdinal,
                                                                             std::uint64_t highWaterOrdinal) const {
    // The record is built before the file is touched, so a refused pair of ordinals leaves the
    // stored ledger as it was.
    const TrustedLeaseLedger ledger = TrustedLeaseLedger::make(store_.checkoutID_, floorOrdinal, highWaterOrdinal);
    TrustedStoreDisk::replaceMutable(
        platform::crypto::bytesOf(TrustedCanonical::encode(ledger)), leaseLedgerURL(),
        [&] { store_.faultInjector_(TrustedViewStoreFailpoint::afterMutableStateTemporaryDurable); },
        store_.durabilityBarrier_);
    return ledger;
}

// A ledger created here starts at 0 and 0; reconciliation raises the high water if lease records
// already exist. The inventory is taken last because a new store has no "ledger.json" until the
// write above it. Both lease directories must exist by then.
void TrustedProtectedViewStore::LeaseRecords::initializeOrVerifyLeaseLedger() const {
    if (TrustedStoreDisk::itemExists(leaseLedgerURL())) {
        (void)readLeaseLedger();
    } else {
        (void)writeLeaseLedger(0, 0);
    }
    const auto names = TrustedStoreDisk::directoryEntries(store_.root_ / "leases", kLeaseAreaEntries, std::nullopt);
    const std::set<std::string> expected{"active", "ledger.json", "released"};
    // The set alone would hide a name listed twice, so the count is compared too.
    if (std::set<std::string>(names.begin(), names.end()) != expected || names.size() != expected.size()) {
        throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
    }
}

// Finishes what a crash can leave and returns the ledger in force: a
// tombstone whose active file is still there (a release that stopped after
// the tombstone), more tombstones than the limit (a compaction that stopped
// after the floor moved), an active lease above the high water (an
// acquisition that stopped before the ledger update).
TrustedLeaseLedger TrustedProtectedViewStore::LeaseRecords::reconcileLeaseLedger() const {
    std::uint64_t largestOrdinal = 0;
    // One above the limit is allowed for, since an interrupted compaction can leave that many; a
    // bound at the limit itself would leave no room to repair it.
    const auto released = TrustedStoreDisk::directoryEntries(releasedLeaseDirectory(),
                                                             store_.limits_.maximumLeaseTombstones + 1, std::nullopt);
    for (const auto& name : released) {
        const auto leaseID = leaseIDOfFileName(name);
        if (!leaseID) {
            throw TrustedViewStoreError::corruptStore("lease tombstone filename");
        }
        const TrustedLeaseTombstone tombstone = readLeaseTombstone(*leaseID);
        // Noted before compaction, which may delete this tombstone, so its ordinal still counts
        // towards the high water.
        largestOrdinal = std::max(largestOrdinal, tombstone.lease.requestOrdinal);
        const fs::path activeURL = activeLeaseDirectory() / name;
        if (TrustedStoreDisk::itemExists(activeURL)) {
            // Both records share one file name. The active one is removed only if it equals the
            // lease in the tombstone; otherwise both stay on disk.
            if (readActiveLeaseFile(name) != tombstone.lease) {
                throw TrustedViewStoreError::corruptStore("active lease tombstone mismatch");
            }
            TrustedStoreDisk::removeValidatedRegular(activeURL, kImmutablePermissions, store_.durabilityBarrier_);
        }
    }

    // Runs after the sweep, so no tombstone is forgotten while an active copy of its lease
    // remains. The ledger is read afterwards because compaction may have moved the floor, and an
    // older copy would write the former floor back.
    compactReleasedLeases();
    TrustedLeaseLedger ledger = readLeaseLedger();

    const auto active =
        TrustedStoreDisk::directoryEntries(activeLeaseDirectory(), store_.limits_.maximumLeases, std::nullopt);
    for (const auto& name : active) {
        largestOrdinal = std::max(largestOrdinal, readActiveLeaseFile(name).requestOrdinal);
    }
    // With floor 3, high water 7 and an active lease of ordinal 8, the ledger becomes 3 and 8. If
    // the largest ordinal found is 7 or less, nothing is written.
    if (largestOrdinal > ledger.highWaterOrdinal) {
        ledger = writeLeaseLedger(ledger.floorOrdinal, largestOrdinal);
    }
    return ledger;
}

// The floor is durable before a tombstone disappears, so a forgotten lease
// is always recognisable as one.
void TrustedProtectedViewStore::LeaseRecords::compactReleasedLeases() const {
    const auto names = TrustedStoreDisk::directoryEntries(releasedLeaseDirectory(),
                                                          store_.limits_.maximumLeaseTombstones + 1, std::nullopt);
    if (static_cast<std::int64_t>(names.size()) <= store_.limits_.maximumLeaseTombstones) {
        return;
    }
    std::vector<std::pair<std::uint64_t, std::string>> tombstones;
    tombstones.reserve(names.size());
    for (const auto& name : names) {
        const auto leaseID = leaseIDOfFileName(name);
        if (!leaseID) {
            throw TrustedViewStoreError::corruptStore("lease tombstone filename");
        }
        tombstones.emplace_back(readLeaseTombstone(*leaseID).lease.requestOrdinal, name);
    }
    // Ascending ordinals make the smallest go first, so each new floor covers just the tombstones
    // already removed and the one about to be.
    std::stable_sort(tombstones.begin(), tombstones.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    TrustedLeaseLedger ledger = readLeaseLedger();
    std::size_t remaining = tombstones.size();
    for (const auto& [ordinal, name] : tombstones) {
        if (static_cast<std::int64_t>(remaining) <= store_.limits_.maximumLeaseTombstones) {
            break;
        }
        // With a limit of 2, ordinals 4, 5 and 9, floor 3 and high water 9, the ledger becomes 4
        // and 9, tombstone 4 is removed and the loop ends with two left. The maximum keeps the
        // floor from falling when an interrupted run had already raised it.
        ledger = writeLeaseLedger(std::max(ledger.floorOrdinal, ordinal), ledger.highWaterOrdinal);
        TrustedStoreDisk::removeValidatedRegular(releasedLeaseDirectory() / name, kImmutablePermissions,
                                                 store_.durabilityBarrier_);
        --remaining;
    }
}

}  // namespace orvel::trusted_core
