#include <set>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core {

namespace fs = std::filesystem;

// The lease ledger, "leases/ledger.json": the floor below which released
// leases were forgotten and the highest ordinal ever issued. It is a mutable
// record replaced whole; both ordinals only ever rise.

namespace {

constexpr std::int64_t kLedgerMaximumBytes = 8192;
constexpr std::int64_t kLeaseAreaEntries = 4;

}  // namespace

fs::path TrustedProtectedViewStore::leaseLedgerURL() const { return root_ / "leases" / "ledger.json"; }

TrustedLeaseLedger TrustedProtectedViewStore::readLeaseLedger() const {
    TrustedLeaseLedger ledger;
    try {
        ledger = TrustedStoreDisk::readCanonical<TrustedLeaseLedger>(leaseLedgerURL(), kLedgerMaximumBytes, false);
    } catch (const TrustedViewStoreError& error) {
        if (error.errorCase() == TrustedViewStoreError::Case::corruptStore) {
            throw TrustedViewStoreError::corruptStore("lease ledger");
        }
        throw;
    }
    ledger.verifyStored(checkoutID_);
    return ledger;
}

TrustedLeaseLedger TrustedProtectedViewStore::writeLeaseLedger(std::uint64_t floorOrdinal,
                                                               std::uint64_t highWaterOrdinal) const {
    const TrustedLeaseLedger ledger = TrustedLeaseLedger::make(checkoutID_, floorOrdinal, highWaterOrdinal);
    TrustedStoreDisk::replaceMutable(
        platform::crypto::bytesOf(TrustedCanonical::encode(ledger)), leaseLedgerURL(),
        [&] { faultInjector_(TrustedViewStoreFailpoint::afterMutableStateTemporaryDurable); }, durabilityBarrier_);
    return ledger;
}

void TrustedProtectedViewStore::initializeOrVerifyLeaseLedger() const {
    if (TrustedStoreDisk::itemExists(leaseLedgerURL())) {
        (void)readLeaseLedger();
    } else {
        (void)writeLeaseLedger(0, 0);
    }
    const auto names = TrustedStoreDisk::directoryEntries(root_ / "leases", kLeaseAreaEntries, std::nullopt);
    const std::set<std::string> expected{"active", "ledger.json", "released"};
    if (std::set<std::string>(names.begin(), names.end()) != expected || names.size() != expected.size()) {
        throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
    }
}

// Until view leases are kept, nothing is active or released and there is
// nothing to reconcile.
void TrustedProtectedViewStore::reconcileLeaseLedger() const {}

}  // namespace orvel::trusted_core
