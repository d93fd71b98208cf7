#pragma once

// The preimages whose digests name a view lease and seal the lease files.
// They are only encoded to be hashed, and decoded in tests.

#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"

namespace orvel::trusted_core::internal {

// The preimage of a lease hash: the lease without its hash.
struct LeaseIdentity {
    std::int64_t version = TrustedViewLease::schemaVersion;
    std::string leaseID;
    std::string requestID;
    std::uint64_t requestOrdinal = 0;
    std::string holderID;
    std::string checkoutID;
    std::string viewHash;
    std::int64_t acquiredAtMilliseconds = 0;

    Json toJson() const;
    static LeaseIdentity fromJson(const JsonView& view);
    friend bool operator==(const LeaseIdentity&, const LeaseIdentity&) = default;
    std::string digest() const;
};

// The preimage of the digest part of a lease ID.
struct LeaseRequestLocatorIdentity {
    std::int64_t version = 1;
    std::string checkoutID;
    std::string requestID;
    std::uint64_t requestOrdinal = 0;

    Json toJson() const;
    static LeaseRequestLocatorIdentity fromJson(const JsonView& view);
    friend bool operator==(const LeaseRequestLocatorIdentity&, const LeaseRequestLocatorIdentity&) = default;
    std::string digest() const;
};

// The preimage of a ledger hash: the ledger without its hash.
struct LeaseLedgerIdentity {
    std::int64_t version = TrustedLeaseLedger::schemaVersion;
    std::string checkoutID;
    std::uint64_t floorOrdinal = 0;
    std::uint64_t highWaterOrdinal = 0;

    Json toJson() const;
    static LeaseLedgerIdentity fromJson(const JsonView& view);
    friend bool operator==(const LeaseLedgerIdentity&, const LeaseLedgerIdentity&) = default;
    std::string digest() const;
};

// The preimage of a tombstone hash: the tombstone without its hash; the
// nested lease keeps its own hash.
struct LeaseTombstoneIdentity {
    std::int64_t version = TrustedLeaseTombstone::schemaVersion;
    TrustedViewLease lease;
    std::string releaseRequestID;

    Json toJson() const;
    static LeaseTombstoneIdentity fromJson(const JsonView& view);
    friend bool operator==(const LeaseTombstoneIdentity&, const LeaseTombstoneIdentity&) = default;
    std::string digest() const;
};

}  // namespace orvel::trusted_core::internal
