#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"

namespace orvel::trusted_core {

// The records of view leases: an active lease (also what acquiring returns),
// the ledger of spent request ordinals and the tombstone of a released lease.
// Decoders check required keys and JSON types only (platform::json::JsonError
// otherwise); every field is required. The derivations are pure; the checks
// named below are those a reader of the stored record applies.

// "leases/active/<leaseID>.json".
struct TrustedViewLease {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string leaseID;
    std::string requestID;
    std::uint64_t requestOrdinal = 0;
    std::string holderID;
    std::string checkoutID;
    std::string viewHash;
    std::int64_t acquiredAtMilliseconds = 0;
    std::string leaseHash;

    Json toJson() const;
    static TrustedViewLease fromJson(const JsonView& view);
    friend bool operator==(const TrustedViewLease&, const TrustedViewLease&) = default;

    // A version 1 lease with its derived ID and hash.
    static TrustedViewLease make(std::string checkoutID, std::string requestID, std::uint64_t requestOrdinal,
                                 std::string holderID, std::string viewHash, std::int64_t acquiredAtMilliseconds);

    // The request ordinal in decimal, "-", and the digest of the request's
    // locator: fixed by checkout, request ID and ordinal alone.
    static std::string leaseIDFor(std::string_view checkoutID, std::string_view requestID,
                                  std::uint64_t requestOrdinal);

    // The request ordinal a lease ID begins with. The ID must be a path
    // component of at most 96 characters, else invalidInput("lease id"); split
    // at its first "-", it is a positive decimal without leading zeros that
    // fits 64 bits (invalidInput("lease id") otherwise) and 64 lowercase
    // hexadecimal characters (invalidInput("lease id digest") otherwise).
    static std::uint64_t leaseOrdinal(std::string_view leaseID);

    // The digest of the lease's other eight fields, as they are.
    std::string computedLeaseHash() const;

    // A stored lease must carry the expected ID, the ordinal that ID begins
    // with, the store's checkout and a hash that recomputes; otherwise
    // corruptStore("lease receipt"). A malformed expected ID fails as
    // leaseOrdinal does. Whether the leased view still verifies is the
    // store's check.
    void verifyReceipt(std::string_view expectedLeaseID, std::string_view storeCheckoutID) const;
};

// "leases/ledger.json", replaced as a whole when the ordinals change.
struct TrustedLeaseLedger {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::uint64_t floorOrdinal = 0;
    std::uint64_t highWaterOrdinal = 0;
    std::string ledgerHash;

    Json toJson() const;
    static TrustedLeaseLedger fromJson(const JsonView& view);
    friend bool operator==(const TrustedLeaseLedger&, const TrustedLeaseLedger&) = default;

    // The ledger to write: version 1 with its hash; a floor above the high
    // water is corruptStore("lease ledger order").
    static TrustedLeaseLedger make(std::string checkoutID, std::uint64_t floorOrdinal, std::uint64_t highWaterOrdinal);

    // The digest of the stored version, checkout and ordinals.
    std::string computedLedgerHash() const;

    // A stored ledger of another checkout, with its floor above its high
    // water or with a hash that does not recompute: corruptStore("lease ledger").
    void verifyStored(std::string_view storeCheckoutID) const;
};

// "leases/released/<leaseID>.json", published once.
struct TrustedLeaseTombstone {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    TrustedViewLease lease;  // as it was active, with its own hash
    std::string releaseRequestID;
    std::string tombstoneHash;

    Json toJson() const;
    static TrustedLeaseTombstone fromJson(const JsonView& view);
    friend bool operator==(const TrustedLeaseTombstone&, const TrustedLeaseTombstone&) = default;

    static TrustedLeaseTombstone make(TrustedViewLease lease, std::string releaseRequestID);

    // The digest of the stored version, the whole lease and the release
    // request ID.
    std::string computedTombstoneHash() const;

    // corruptStore("lease tombstone") unless the hash recomputes.
    void verifyHash() const;
};

}  // namespace orvel::trusted_core
