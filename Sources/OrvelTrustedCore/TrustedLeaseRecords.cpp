/*
 * Builds, serializes and verifies three hashed records: a lease, a ledger of ordinal bounds and a
 * tombstone that wraps a released lease. Each is copied into an internal identity record that
 * leaves out the record's own digest, and that identity supplies both the JSON fields and the
 * digest. The make functions fill in the digest last, while the fromJson functions take the stored
 * digest as it is. A decoded record therefore has to go through its verify function before its
 * contents are relied on.
 */
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"

#include <charconv>
#include <system_error>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace orvel::trusted_core {

namespace {

// Longest lease ID read back; it also names the lease's files.
constexpr std::int64_t kMaximumLeaseIDCharacters = 96;

// The values are matched to the identity's members by position, so the order here must follow that
// type's declaration. Swapping two strings would still compile but would change the digest.
internal::LeaseIdentity identityOf(const TrustedViewLease& lease) {
    return {lease.version,  lease.leaseID,    lease.requestID, lease.requestOrdinal,
            lease.holderID, lease.checkoutID, lease.viewHash,  lease.acquiredAtMilliseconds};
}

internal::LeaseLedgerIdentity identityOf(const TrustedLeaseLedger& ledger) {
    return {ledger.version, ledger.checkoutID, ledger.floorOrdinal, ledger.highWaterOrdinal};
}

internal::LeaseTombstoneIdentity identityOf(const TrustedLeaseTombstone& tombstone) {
    return {tombstone.version, tombstone.lease, tombstone.releaseRequestID};
}

}  // namespace

// Each record is its identity with the digest that identity hashes to, so
// the keys of both are written in one place.

Json TrustedViewLease::toJson() const {
    Json object = identityOf(*this).toJson();
    object["leaseHash"] = leaseHash;
    return object;
}

TrustedViewLease TrustedViewLease::fromJson(const JsonView& view) {
    const auto identity = internal::LeaseIdentity::fromJson(view);
    return {identity.version,        identity.leaseID,    identity.requestID, identity.requestOrdinal,
            identity.holderID,       identity.checkoutID, identity.viewHash,  identity.acquiredAtMilliseconds,
            view.string("leaseHash")};
}

TrustedViewLease TrustedViewLease::make(std::string checkoutID, std::string requestID, std::uint64_t requestOrdinal,
                                        std::string holderID, std::string viewHash,
                                        std::int64_t acquiredAtMilliseconds) {
    TrustedViewLease lease;
    // The ID is derived before checkoutID and requestID are moved from; after the moves it would
    // be computed from strings with unspecified contents.
    lease.leaseID = leaseIDFor(checkoutID, requestID, requestOrdinal);
    lease.requestID = std::move(requestID);
    lease.requestOrdinal = requestOrdinal;
    lease.holderID = std::move(holderID);
    lease.checkoutID = std::move(checkoutID);
    lease.viewHash = std::move(viewHash);
    lease.acquiredAtMilliseconds = acquiredAtMilliseconds;
    // Comes last because the hash covers the fields set above; changing one of them afterwards
    // makes verifyReceipt fail.
    lease.leaseHash = lease.computedLeaseHash();
    return lease;
}

// The same checkout, request and ordinal give the same ID, so a repeated request arrives at the
// same lease. The ordinal stands in front as plain decimal, as in "12-" followed by the digest,
// which lets leaseOrdinal read it without loading the record.
std::string TrustedViewLease::leaseIDFor(std::string_view checkoutID, std::string_view requestID,
                                         std::uint64_t requestOrdinal) {
    const internal::LeaseRequestLocatorIdentity locator{1, std::string(checkoutID), std::string(requestID),
                                                        requestOrdinal};
    return std::to_string(requestOrdinal) + "-" + locator.digest();
}

std::uint64_t TrustedViewLease::leaseOrdinal(std::string_view leaseID) {
    TrustedStoreDisk::validatePathComponent(leaseID, "lease id", kMaximumLeaseIDCharacters);
    const auto dash = leaseID.find('-');
    const std::string_view ordinalPart = leaseID.substr(0, dash);
    const char* const first = ordinalPart.data();
    const char* const last = first + ordinalPart.size();
    std::uint64_t ordinal = 0;
    // Accepts one spelling per ordinal: the first character must be 1 to 9, so "0", "012" and
    // "+12" are refused. from_chars must also stop exactly at the dash without an error, which
    // rejects "12x" and 18446744073709551616, one above the 64-bit maximum. A missing dash throws
    // here, before dash + 1 is used below.
    if (dash == std::string_view::npos || ordinalPart.empty() || ordinalPart.front() < '1' ||
        ordinalPart.front() > '9' ||
        std::from_chars(first, last, ordinal) != std::from_chars_result{last, std::errc()}) {
        throw TrustedViewStoreError::invalidInput("lease id");
    }
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(leaseID.substr(dash + 1))) {
        throw TrustedViewStoreError::invalidInput("lease id digest");
    }
    return ordinal;
}

std::string TrustedViewLease::computedLeaseHash() const { return identityOf(*this).digest(); }

// Ties a receipt to the ID it was looked up by. A malformed expected ID throws invalidInput from
// leaseOrdinal, whereas a well-formed ID that disagrees with the record is reported as a corrupt
// store.
void TrustedViewLease::verifyReceipt(std::string_view expectedLeaseID, std::string_view storeCheckoutID) const {
    const std::uint64_t ordinal = leaseOrdinal(expectedLeaseID);
    if (leaseID != expectedLeaseID || requestOrdinal != ordinal || checkoutID != storeCheckoutID ||
        leaseHash != computedLeaseHash()) {
        throw TrustedViewStoreError::corruptStore("lease receipt");
    }
}

Json TrustedLeaseLedger::toJson() const {
    Json object = identityOf(*this).toJson();
    object["ledgerHash"] = ledgerHash;
    return object;
}

TrustedLeaseLedger TrustedLeaseLedger::fromJson(const JsonView& view) {
    const auto identity = internal::LeaseLedgerIdentity::fromJson(view);
    return {identity.version, identity.checkoutID, identity.floorOrdinal, identity.highWaterOrdinal,
            view.string("ledgerHash")};
}

TrustedLeaseLedger TrustedLeaseLedger::make(std::string checkoutID, std::uint64_t floorOrdinal,
                                            std::uint64_t highWaterOrdinal) {
    // Equal bounds are allowed: floor 5 with high water 5 passes, floor 6 with high water 5
    // throws.
    if (floorOrdinal > highWaterOrdinal) {
        throw TrustedViewStoreError::corruptStore("lease ledger order");
    }
    TrustedLeaseLedger ledger{schemaVersion, std::move(checkoutID), floorOrdinal, highWaterOrdinal, {}};
    ledger.ledgerHash = ledger.computedLedgerHash();
    return ledger;
}

std::string TrustedLeaseLedger::computedLedgerHash() const { return identityOf(*this).digest(); }

// Repeats the order check from make, because a ledger read through fromJson has not passed it. A
// matching hash alone would only show that the fields agree with their digest, not that they
// belong to this checkout.
void TrustedLeaseLedger::verifyStored(std::string_view storeCheckoutID) const {
    if (checkoutID != storeCheckoutID || highWaterOrdinal < floorOrdinal || ledgerHash != computedLedgerHash()) {
        throw TrustedViewStoreError::corruptStore("lease ledger");
    }
}

Json TrustedLeaseTombstone::toJson() const {
    Json object = identityOf(*this).toJson();
    object["tombstoneHash"] = tombstoneHash;
    return object;
}

TrustedLeaseTombstone TrustedLeaseTombstone::fromJson(const JsonView& view) {
    // Left non-const so that the lease and the release request ID can be moved out instead of
    // copied.
    auto identity = internal::LeaseTombstoneIdentity::fromJson(view);
    return {identity.version, std::move(identity.lease), std::move(identity.releaseRequestID),
            view.string("tombstoneHash")};
}

TrustedLeaseTombstone TrustedLeaseTombstone::make(TrustedViewLease lease, std::string releaseRequestID) {
    // The digest starts empty and is filled in once the lease and release request ID are in place,
    // since it is computed from the finished fields.
    TrustedLeaseTombstone tombstone{schemaVersion, std::move(lease), std::move(releaseRequestID), {}};
    tombstone.tombstoneHash = tombstone.computedTombstoneHash();
    return tombstone;
}

std::string TrustedLeaseTombstone::computedTombstoneHash() const { return identityOf(*this).digest(); }

// Compares the tombstone's own digest; checking the wrapped lease against an expected ID and
// checkout is the work of verifyReceipt.
void TrustedLeaseTombstone::verifyHash() const {
    if (tombstoneHash != computedTombstoneHash()) {
        throw TrustedViewStoreError::corruptStore("lease tombstone");
    }
}

}  // namespace orvel::trusted_core
