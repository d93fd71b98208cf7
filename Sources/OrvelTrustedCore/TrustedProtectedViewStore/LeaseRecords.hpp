#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The view leases of a store as stored: the ledger of their ordinals, the
// active leases under "leases/active" and the tombstones of released ones
// under "leases/released".
// Its members are defined in LeaseLedger.cpp (the ledger) and ViewLeases.cpp
// (the lease records).
class TrustedProtectedViewStore::LeaseRecords {
public:
    explicit LeaseRecords(const TrustedProtectedViewStore& store) : store_(store) {}

    // The lease ledger's creation or check, and its reconciliation with the
    // active and released lease records.
    void initializeOrVerifyLeaseLedger() const;
    TrustedLeaseLedger reconcileLeaseLedger() const;
    std::filesystem::path leaseLedgerURL() const;
    // The ledger as stored; corruptStore("lease ledger") when it cannot be
    // read, is another checkout's, has its floor above its high water or a
    // hash that does not recompute.
    TrustedLeaseLedger readLeaseLedger() const;
    // Replaces the ledger whole; a floor above the high water is
    // corruptStore("lease ledger order").
    TrustedLeaseLedger writeLeaseLedger(std::uint64_t floorOrdinal, std::uint64_t highWaterOrdinal) const;
    // Forgets the tombstones of the smallest ordinals beyond
    // `maximumLeaseTombstones`, each after the floor covering it is durable.
    void compactReleasedLeases() const;
    std::filesystem::path activeLeaseDirectory() const;
    std::filesystem::path releasedLeaseDirectory() const;
    // The lease ID of a request of this store's checkout.
    std::string leaseID(const std::string& requestID, std::uint64_t requestOrdinal) const;
    // The held lease of the ID, verified; a released or forgotten one is
    // leaseInactive, an ID that names no lease leaseNotFound.
    TrustedViewLease readActiveLease(const std::string& leaseID) const;
    // The lease of "leases/active/<fileName>", verified against its name.
    TrustedViewLease readActiveLeaseFile(const std::string& fileName) const;
    // The tombstone of the ID, its lease verified and its hash recomputed.
    TrustedLeaseTombstone readLeaseTombstone(const std::string& leaseID) const;
    // corruptStore("lease receipt") unless the lease is the version 1 lease
    // of the ID, of this checkout, with its hash; then its view must verify.
    void verifyLease(const TrustedViewLease& lease, const std::string& expectedLeaseID) const;
    // Whether any active lease or tombstone carries the ordinal; every one is
    // read and verified.
    bool leaseOrdinalInUse(std::uint64_t ordinal) const;
    // requestReplayMismatch when the ordinal is in use.
    void ensureLeaseOrdinalUnused(std::uint64_t ordinal) const;
    // The materialised tree of the view an active lease pins; with
    // `verifyObjects` every file of its generation and overlay is proved too.
    SharedNodeMap leasedTree(const std::string& leaseID, bool verifyObjects) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
