/*
 * Checks how leases, lease ledgers, tombstones and request locators are encoded, hashed and
 * verified, by comparing the code's results with JSON and digests written out by hand. The
 * constants build on one another: the locator digest becomes part of the lease ID, the ID enters
 * the lease preimage, that preimage's hash completes the lease, and the complete lease is nested
 * in the tombstone. The struct constants hold the same values as the JSON, so a test can go from
 * either form to the other. The tests then edit copies of these constants and, where a check other
 * than the hash is meant to fail, recompute the hash after the edit. The string constants must
 * keep their order, because they are initialized from top to bottom and later ones read earlier
 * ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_lease_records_tests {

using testing::outcomeOf;

using testing::Reader;
using testing::readsAs;
using testing::replaced;

// Has the 64-character length of a hex digest but is not the hash of anything here; the lease
// records carry it as plain text.
const std::string kView(64, 'a');

// The digests below are the SHA-256 of the preimages written out here, taken
// with sha256sum, not with the code under test.
const std::string kLocator7Json = R"({"checkoutId":"c1","requestId":"r1","requestOrdinal":7,"version":1})";
const std::string kLocator7Digest = "14365de7d385e95f3415c48edca6cba7eaf0afccc7ed879588da7479fc0a21c3";
const std::string kLocator0Json = R"({"checkoutId":"c1","requestId":"r1","requestOrdinal":0,"version":1})";
const std::string kLocator0Digest = "bab4d0305ee82682b813dc0038d4ae08c672261ea0b947b451d44316f150aa27";
// The locator with the keys spelled after the field names.
const std::string kLocatorSpelledIDDigest = "c713b626821269b990c24c0e5d39139f68410d0546a640d8bb19d9b42e251141";

// One digit, a dash and 64 hex characters, so 66 characters in all.
const std::string kLeaseID = "7-" + kLocator7Digest;
// The preimage of the lease hash: every lease field except leaseHash, since a hash cannot cover
// itself. Keys stand in byte order without spaces, and changing one character would change the
// digest below.
const std::string kLeaseIdentityJson =
    R"({"acquiredAtMilliseconds":1700000000000,"checkoutId":"c1","holderId":"h1","leaseId":")" + kLeaseID +
    R"(","requestId":"r1","requestOrdinal":7,"version":1,"viewHash":")" + kView + R"("})";
const std::string kLeaseHash = "90f0ea5ab16a80f63dec24a595bf96801c95cc74dcb885e53dc309f713e164ab";
// leaseHash goes in before leaseId because keys sort by byte and 'H' comes before 'I'. Appending
// it at the end would make the text noncanonical.
const std::string kLeaseJson =
    R"({"acquiredAtMilliseconds":1700000000000,"checkoutId":"c1","holderId":"h1","leaseHash":")" + kLeaseHash +
    R"(","leaseId":")" + kLeaseID + R"(","requestId":"r1","requestOrdinal":7,"version":1,"viewHash":")" + kView +
    R"("})";

// Nests the complete lease, its leaseHash included, so the tombstone hash depends on both the
// lease fields and the lease's own seal.
const std::string kTombstoneIdentityJson = R"({"lease":)" + kLeaseJson + R"(,"releaseRequestId":"r2","version":1})";
const std::string kTombstoneHash = "aa6588f698fe682f95f3e56beaa8f8e39f6111dd0a8866e16ebb3c6617706ea7";
const std::string kTombstoneJson = R"({"lease":)" + kLeaseJson + R"(,"releaseRequestId":"r2","tombstoneHash":")" +
                                   kTombstoneHash + R"(","version":1})";

const std::string kLedgerIdentityJson = R"({"checkoutId":"c1","floorOrdinal":2,"highWaterOrdinal":7,"version":1})";
const std::string kLedgerHash = "46f0cdc35cd3246bd037aabbcf0c14727a13be503a7b3177e856052420ee8d3a";
// The ledger's counterpart to the locator digest with respelled keys. It serves only for an
// inequality check.
const std::string kLedgerSpelledIDHash = "83cd3ff4bcc3888349c505d7ac6b156b8d987b2bf260d1a7b48a4cf295e57732";
const std::string kLedgerJson =
    R"({"checkoutId":"c1","floorOrdinal":2,"highWaterOrdinal":7,"ledgerHash":")" + kLedgerHash + R"(","version":1})";

// Values are positional and do not follow the JSON key order: the request comes before the holder
// and the checkout. Swapping two of these strings would still compile.
const TrustedViewLease kLease{1, kLeaseID, "r1", 7, "h1", "c1", kView, 1700000000000, kLeaseHash};
// The floor comes first, then the high water. Both are plain integers, so a swap would compile and
// give a ledger whose floor lies above its high water.
const TrustedLeaseLedger kLedger{1, "c1", 2, 7, kLedgerHash};
const TrustedLeaseTombstone kTombstone{1, kLease, "r2", kTombstoneHash};

// Here the checkout comes before the request, the reverse of their order in the lease.
const internal::LeaseRequestLocatorIdentity kLocator7{1, "c1", "r1", 7};
// The identity values repeat their records without the record's own hash. Their encodings are the
// preimages, so a field added to a record must be added to its identity as well to be covered by
// the hash.
const internal::LeaseIdentity kLeaseIdentity{1, kLeaseID, "r1", 7, "h1", "c1", kView, 1700000000000};
const internal::LeaseLedgerIdentity kLedgerIdentity{1, "c1", 2, 7};
const internal::LeaseTombstoneIdentity kTombstoneIdentity{1, kLease, "r2"};

// One JSON text and the outcome of reading it. In the table below, "refused" marks text that does
// not yield the record, "noncanonical" marks text that has all required fields but not the exact
// canonical form, and "other value" marks a canonical record that differs from the one expected.
struct Row {
    const char* name;
    // Already holds the value to compare with, so records of different types can share one table.
    Reader reader;
    std::string json;
    const char* expected;
};

// The near misses start from valid text and alter a key, a type, the key order or a value, so that
// a wrong outcome points to one rule.
TEST(LeaseRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // 2^64 - 1, or 18446744073709551615. The row that uses it shows that ordinals keep all 64
    // bits, where a double would round beyond 2^53; one more must be refused, not wrapped to 0.
    // That row's hash is just "x" and still reads as ok, so decoding does not verify hashes.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // A missing or respelled required key is refused, while a surplus key, even one set to null,
    // is noncanonical. That is why a full lease read as a lease identity gives "noncanonical": the
    // identity has no place for leaseHash.
    const std::vector<Row> rows = {
        {"lease", readsAs(kLease), kLeaseJson, "ok"},
        {"leaseIdSpelledID", readsAs(kLease), replaced(kLeaseJson, "\"leaseId\"", "\"leaseID\""), "refused"},
        {"requestIdSpelledID", readsAs(kLease), replaced(kLeaseJson, "\"requestId\"", "\"requestID\""), "refused"},
        {"holderIdSpelledID", readsAs(kLease), replaced(kLeaseJson, "\"holderId\"", "\"holderID\""), "refused"},
        {"checkoutIdSpelledID", readsAs(kLease), replaced(kLeaseJson, "\"checkoutId\"", "\"checkoutID\""), "refused"},
        {"leaseWithoutHash", readsAs(kLease), replaced(kLeaseJson, R"("leaseHash":")" + kLeaseHash + "\",", ""),
         "refused"},
        {"ordinalNegative", readsAs(kLease), replaced(kLeaseJson, R"("requestOrdinal":7)", R"("requestOrdinal":-7)"),
         "refused"},
        {"ordinalAsText", readsAs(kLease), replaced(kLeaseJson, R"("requestOrdinal":7)", R"("requestOrdinal":"7")"),
         "refused"},
        {"ordinalWithFraction", readsAs(kLease),
         replaced(kLeaseJson, R"("requestOrdinal":7)", R"("requestOrdinal":7.0)"), "noncanonical"},
        {"leaseNullExtraKey", readsAs(kLease),
         replaced(kLeaseJson, R"("leaseHash")", R"("expiresAtMilliseconds":null,"leaseHash")"), "noncanonical"},
        {"leaseKeysUnsorted", readsAs(kLease),
         replaced(kLeaseJson, R"({"acquiredAtMilliseconds":1700000000000,"checkoutId":"c1")",
                  R"({"checkoutId":"c1","acquiredAtMilliseconds":1700000000000)"),
         "noncanonical"},
        {"leaseOtherHolder", readsAs(kLease), replaced(kLeaseJson, R"("holderId":"h1")", R"("holderId":"h2")"),
         "other value"},
        {"leaseIdentity", readsAs(kLeaseIdentity), kLeaseIdentityJson, "ok"},
        {"leaseIdentityWithHash", readsAs(kLeaseIdentity), kLeaseJson, "noncanonical"},
        {"locator", readsAs(kLocator7), kLocator7Json, "ok"},
        {"locatorSpelledID", readsAs(kLocator7),
         R"({"checkoutID":"c1","requestID":"r1","requestOrdinal":7,"version":1})", "refused"},
        {"ledger", readsAs(kLedger), kLedgerJson, "ok"},
        {"ledgerCheckoutSpelledID", readsAs(kLedger), replaced(kLedgerJson, "\"checkoutId\"", "\"checkoutID\""),
         "refused"},
        {"ledgerTopOrdinals", readsAs(TrustedLeaseLedger{1, "c1", top, top, "x"}),
         R"({"checkoutId":"c1","floorOrdinal":18446744073709551615,"highWaterOrdinal":18446744073709551615,"ledgerHash":"x","version":1})",
         "ok"},
        {"ledgerOrdinalBeyond64Bits", readsAs(kLedger),
         replaced(kLedgerJson, R"("highWaterOrdinal":7)", R"("highWaterOrdinal":18446744073709551616)"), "refused"},
        {"ledgerIdentity", readsAs(kLedgerIdentity), kLedgerIdentityJson, "ok"},
        {"tombstone", readsAs(kTombstone), kTombstoneJson, "ok"},
        {"tombstoneReleaseSpelledID", readsAs(kTombstone),
         replaced(kTombstoneJson, "\"releaseRequestId\"", "\"releaseRequestID\""), "refused"},
        {"tombstoneLeaseWithoutHash", readsAs(kTombstone),
         replaced(kTombstoneJson, R"("leaseHash":")" + kLeaseHash + "\",", ""), "refused"},
        {"tombstoneLeaseAsText", readsAs(kTombstone), replaced(kTombstoneJson, kLeaseJson, "\"lease\""), "refused"},
        {"tombstoneIdentity", readsAs(kTombstoneIdentity), kTombstoneIdentityJson, "ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

// The identity row and the record row of each pair share one preimage and one digest, which shows
// that the record's computed hash leaves out its stored hash field.
TEST(LeaseRecordCodingTest, DigestsAreTheSha256OfTheHandWrittenPreimages) {
    struct DigestRow {
        const char* name;
        // Filled while the table is being built, so an exception from a digest method ends the
        // test before any row is compared.
        std::string computed;
        std::string preimage;
        std::string expected;
    };
    const std::vector<DigestRow> rows = {
        {"locator7", kLocator7.digest(), kLocator7Json, kLocator7Digest},
        {"locator0", internal::LeaseRequestLocatorIdentity{1, "c1", "r1", 0}.digest(), kLocator0Json, kLocator0Digest},
        {"leaseIdentity", kLeaseIdentity.digest(), kLeaseIdentityJson, kLeaseHash},
        {"leaseHash", kLease.computedLeaseHash(), kLeaseIdentityJson, kLeaseHash},
        {"ledgerIdentity", kLedgerIdentity.digest(), kLedgerIdentityJson, kLedgerHash},
        {"ledgerHash", kLedger.computedLedgerHash(), kLedgerIdentityJson, kLedgerHash},
        {"tombstoneIdentity", kTombstoneIdentity.digest(), kTombstoneIdentityJson, kTombstoneHash},
        {"tombstoneHash", kTombstone.computedTombstoneHash(), kTombstoneIdentityJson, kTombstoneHash},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.computed, row.expected) << row.name;
        // Hashes the handwritten text directly. If this passes while the comparison above fails,
        // the record's encoding has changed; if both fail, suspect the hash function.
        EXPECT_EQ(TrustedCanonical::hash(row.preimage), row.expected) << row.name;
    }
    // Keys spelled after the field names hash to something no store writes.
    EXPECT_NE(kLocator7.digest(), kLocatorSpelledIDDigest);
    EXPECT_NE(kLedgerIdentity.digest(), kLedgerSpelledIDHash);
}

TEST(LeaseIDTest, IsTheDecimalOrdinalADashAndTheLocatorDigest) {
    const std::string id7 = TrustedViewLease::leaseIDFor("c1", "r1", 7);
    EXPECT_EQ(id7, "7-" + kLocator7Digest);
    // 1 + 1 + 64. The longest ordinal has 20 digits and gives 85 characters, still within the
    // limit of 96 that applies when an ID is read back.
    EXPECT_EQ(id7.size(), 66u);
    // Building an ID accepts ordinal 0, although reading "0-" back is refused in the next test.
    EXPECT_EQ(TrustedViewLease::leaseIDFor("c1", "r1", 0), "0-" + kLocator0Digest);
    // Thirteen digits and the dash make 14 characters, with no padding or grouping.
    EXPECT_EQ(TrustedViewLease::leaseIDFor("c1", "r1", 1234567890123).substr(0, 14), "1234567890123-");

    // Holder, view and time do not enter the ID; checkout, request and ordinal do.
    const auto first = TrustedViewLease::make("c1", "r1", 7, "h1", kView, 1);
    // Changes holder, view and time together: the ID must stay the same while the lease hash,
    // which covers all three, must not.
    const auto otherHolder = TrustedViewLease::make("c1", "r1", 7, "h2", std::string(64, 'b'), 2);
    EXPECT_EQ(first.leaseID, otherHolder.leaseID);
    EXPECT_NE(first.leaseHash, otherHolder.leaseHash);
    // Each ID differs from the first in one input. Ordinal 8 changes both the prefix and the
    // digest, the other two only the digest.
    for (const auto& other : {TrustedViewLease::leaseIDFor("c1", "r2", 7), TrustedViewLease::leaseIDFor("c1", "r1", 8),
                              TrustedViewLease::leaseIDFor("c2", "r1", 7)}) {
        EXPECT_NE(other, first.leaseID);
    }
    // Shows that make fills in version 1, the ID and the hash by itself, and that its arguments
    // start with the checkout, unlike the fields of the struct.
    EXPECT_EQ(TrustedViewLease::make("c1", "r1", 7, "h1", kView, 1700000000000), kLease);
}

TEST(LeaseIDTest, ReadsBackOnlyAPositiveOrdinalAndALowercaseDigest) {
    // Well formed, but not the digest of a locator used here. The accepted rows therefore show
    // that leaseOrdinal checks the shape of the digest, not what it was computed from.
    const std::string hex(64, 'e');
    struct Case {
        std::string id;
        std::string expected;
    };
    // The error tells which part failed: "lease id" for the whole component or the ordinal, "lease
    // id digest" for what follows the first dash. In "7--" plus 63 characters the second dash
    // counts as part of a 64-character digest and fails there. With 30 extra characters the ID is
    // 2 + 64 + 30 = 96 long and gets as far as the digest check; with 31 it is 97 and does not.
    const std::vector<Case> cases = {
        {"7-" + hex, "7"},
        {kLeaseID, "7"},
        {"18446744073709551615-" + hex, "18446744073709551615"},
        {"18446744073709551616-" + hex, R"(invalidInput("lease id"))"},
        {"07-" + hex, R"(invalidInput("lease id"))"},
        {"0-" + hex, R"(invalidInput("lease id"))"},
        {"0-" + kLocator0Digest, R"(invalidInput("lease id"))"},
        {"-" + hex, R"(invalidInput("lease id"))"},
        {"+7-" + hex, R"(invalidInput("lease id"))"},
        {" 7-" + hex, R"(invalidInput("lease id"))"},
        {"7a-" + hex, R"(invalidInput("lease id"))"},
        {"7" + hex, R"(invalidInput("lease id"))"},
        {"", R"(invalidInput("lease id"))"},
        {"7-" + hex.substr(1), R"(invalidInput("lease id digest"))"},
        {"7-" + hex + "e", R"(invalidInput("lease id digest"))"},
        {"7-" + std::string(64, 'E'), R"(invalidInput("lease id digest"))"},
        {"7--" + hex.substr(1), R"(invalidInput("lease id digest"))"},
        {"7-", R"(invalidInput("lease id digest"))"},
        // The whole ID is a path component of at most 96 characters before
        // its parts are looked at.
        {"7-" + hex + std::string(30, 'e'), R"(invalidInput("lease id digest"))"},
        {"7-" + hex + std::string(31, 'e'), R"(invalidInput("lease id"))"},
        {"7-" + hex.substr(1) + "/", R"(invalidInput("lease id"))"},
        {"7-" + hex.substr(2) + "\xc3\xa9", R"(invalidInput("lease id"))"},
        {"7-" + hex.substr(1) + "+", R"(invalidInput("lease id"))"},
    };
    for (const auto& c : cases) {
        std::string got;
        const std::string outcome = outcomeOf([&] { got = std::to_string(TrustedViewLease::leaseOrdinal(c.id)); });
        // The number means something only if the call succeeded; otherwise the error text is
        // compared.
        EXPECT_EQ(outcome == "ok" ? got : outcome, c.expected) << c.id;
    }
}

TEST(ViewLeaseTest, EveryFieldEntersTheLeaseHashAndAStaleHashIsRefused) {
    // Covers the eight fields other than leaseHash. Nothing forces a new lease field into this
    // list, so add an edit for it by hand.
    const std::vector<std::pair<const char*, std::function<void(TrustedViewLease&)>>> edits = {
        {"version", [](TrustedViewLease& l) { l.version = 2; }},
        {"leaseID", [](TrustedViewLease& l) { l.leaseID = "8-" + kLocator7Digest; }},
        {"requestID", [](TrustedViewLease& l) { l.requestID = "r9"; }},
        {"requestOrdinal", [](TrustedViewLease& l) { l.requestOrdinal = 8; }},
        {"holderID", [](TrustedViewLease& l) { l.holderID = "h2"; }},
        {"checkoutID", [](TrustedViewLease& l) { l.checkoutID = "c2"; }},
        {"viewHash", [](TrustedViewLease& l) { l.viewHash = std::string(64, 'b'); }},
        {"acquiredAtMilliseconds", [](TrustedViewLease& l) { l.acquiredAtMilliseconds += 1; }},
    };
    // Establishes that the unedited lease passes, so the failures below come from the edits.
    EXPECT_EQ(outcomeOf([] { kLease.verifyReceipt(kLeaseID, "c1"); }), "ok");
    for (const auto& [field, edit] : edits) {
        // A fresh copy each time, so that edits do not pile up.
        TrustedViewLease edited = kLease;
        edit(edited);
        // Needed beside the receipt check, because an edited ID, ordinal or checkout would be
        // refused there even if the hash did not cover it.
        EXPECT_NE(edited.computedLeaseHash(), kLeaseHash) << field;
        EXPECT_EQ(outcomeOf([&] { edited.verifyReceipt(kLeaseID, "c1"); }), R"(corruptStore("lease receipt"))")
            << field;
    }
}

TEST(ViewLeaseTest, AReceiptMustMatchItsNameOrdinalAndCheckout) {
    // Each edited lease carries a hash that recomputes, so only the named
    // binding fails.
    auto resealed = [](TrustedViewLease lease) {
        lease.leaseHash = lease.computedLeaseHash();
        return lease;
    };
    // The ID still begins with "7-" while the field says 8.
    TrustedViewLease ordinalElsewhere = kLease;
    ordinalElsewhere.requestOrdinal = 8;
    // Keeps ordinal 7 in both the ID and the field, so the ordinal check cannot be what refuses
    // it; the ID simply differs from the expected one.
    TrustedViewLease otherName = kLease;
    otherName.leaseID = TrustedViewLease::leaseIDFor("c1", "r2", 7);
    struct Case {
        const char* name;
        TrustedViewLease lease;
        std::string expectedID;
        std::string checkout;
        std::string expected;
    };
    // The malformed name also differs from the lease's own ID, so getting invalidInput instead of
    // corruptStore shows that the expected ID is parsed before a mismatch is reported.
    const std::vector<Case> cases = {
        {"asStored", kLease, kLeaseID, "c1", "ok"},
        {"otherStore", kLease, kLeaseID, "c2", R"(corruptStore("lease receipt"))"},
        {"ordinalNotThatOfItsID", resealed(ordinalElsewhere), kLeaseID, "c1", R"(corruptStore("lease receipt"))"},
        {"otherFileName", resealed(otherName), kLeaseID, "c1", R"(corruptStore("lease receipt"))"},
        {"malformedFileName", kLease, "07-" + kLocator7Digest, "c1", R"(invalidInput("lease id"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { c.lease.verifyReceipt(c.expectedID, c.checkout); }), c.expected) << c.name;
    }
}

TEST(LeaseLedgerTest, AFloorAboveTheHighWaterIsNeverWritten) {
    struct Case {
        std::uint64_t floor;
        std::uint64_t highWater;
        std::string expected;
    };
    // Equal ordinals are allowed, 0 and 0 included; the floor must not exceed the high water even
    // by one, as in 1 and 0.
    const std::vector<Case> cases = {
        {5, 4, R"(corruptStore("lease ledger order"))"},
        {1, 0, R"(corruptStore("lease ledger order"))"},
        {5, 5, "ok"},
        {0, 0, "ok"},
        {2, 7, "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { TrustedLeaseLedger::make("c1", c.floor, c.highWater); }), c.expected)
            << c.floor << " " << c.highWater;
    }
    EXPECT_EQ(TrustedLeaseLedger::make("c1", 2, 7), kLedger);
    // Compares the exact text as well, since the equality above says nothing about key order or
    // spelling.
    EXPECT_EQ(TrustedCanonical::encode(TrustedLeaseLedger::make("c1", 2, 7)), kLedgerJson);
}

TEST(LeaseLedgerTest, AStoredLedgerMustBeOursOrderedAndSealed) {
    // Overwrites whatever the hash field held. The hash is not part of its own preimage, so the
    // rows may leave it blank.
    auto resealed = [](TrustedLeaseLedger ledger) {
        ledger.ledgerHash = ledger.computedLedgerHash();
        return ledger;
    };
    struct Case {
        const char* name;
        TrustedLeaseLedger ledger;
        std::string expected;
    };
    // A wrong order in a stored ledger gives the general "lease ledger" error, not the "lease
    // ledger order" that make reports. The resealed 5 and 4 show that order is checked even when
    // the hash matches, and the stale row keeps the hash for high water 7 while claiming 8.
    const std::vector<Case> cases = {
        {"asWritten", kLedger, "ok"},
        {"equalOrdinals", resealed({1, "c1", 5, 5, ""}), "ok"},
        // The version is taken from the file; only a hash that does not match fails.
        {"otherVersionSealed", resealed({2, "c1", 2, 7, ""}), "ok"},
        {"otherVersionStale", {2, "c1", 2, 7, kLedgerHash}, R"(corruptStore("lease ledger"))"},
        {"otherCheckout", resealed({1, "c2", 2, 7, ""}), R"(corruptStore("lease ledger"))"},
        {"floorAboveHighWater", resealed({1, "c1", 5, 4, ""}), R"(corruptStore("lease ledger"))"},
        {"staleHash", {1, "c1", 2, 8, kLedgerHash}, R"(corruptStore("lease ledger"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { c.ledger.verifyStored("c1"); }), c.expected) << c.name;
    }
}

TEST(LeaseTombstoneTest, ItsHashCoversTheWholeNestedLease) {
    EXPECT_EQ(TrustedLeaseTombstone::make(kLease, "r2"), kTombstone);
    EXPECT_EQ(outcomeOf([] { kTombstone.verifyHash(); }), "ok");

    // Another release request: another hash, under the same file name.
    const auto otherRelease = TrustedLeaseTombstone::make(kLease, "r3");
    // The release request is part of the tombstone's preimage but not of the lease ID.
    EXPECT_NE(otherRelease.tombstoneHash, kTombstone.tombstoneHash);
    EXPECT_EQ(otherRelease.lease.leaseID, kTombstone.lease.leaseID);

    // A nested lease edited consistently with its own hash still changes the
    // tombstone's hash, and so does its hash alone.
    TrustedLeaseTombstone edited = kTombstone;
    edited.lease.acquiredAtMilliseconds += 1;
    edited.lease.leaseHash = edited.lease.computedLeaseHash();
    // The altered lease passes its own check, so only the tombstone's hash can reveal that it is
    // not the lease that was released.
    EXPECT_EQ(outcomeOf([&] { edited.lease.verifyReceipt(kLeaseID, "c1"); }), "ok");
    EXPECT_NE(edited.computedTombstoneHash(), kTombstoneHash);
    EXPECT_EQ(outcomeOf([&] { edited.verifyHash(); }), R"(corruptStore("lease tombstone"))");

    TrustedLeaseTombstone rehashed = kTombstone;
    // Leaves the other lease fields alone, which shows that the nested leaseHash is itself part of
    // the tombstone's preimage.
    rehashed.lease.leaseHash = std::string(64, '0');
    EXPECT_NE(rehashed.computedTombstoneHash(), kTombstoneHash);

    TrustedLeaseTombstone otherVersion = kTombstone;
    otherVersion.version = 2;
    EXPECT_EQ(outcomeOf([&] { otherVersion.verifyHash(); }), R"(corruptStore("lease tombstone"))");
    // Recomputing the hash makes version 2 acceptable: verifyHash compares hashes and does not
    // insist on a version number, just as with ledgers.
    otherVersion.tombstoneHash = otherVersion.computedTombstoneHash();
    EXPECT_EQ(outcomeOf([&] { otherVersion.verifyHash(); }), "ok");
}

}  // namespace trusted_lease_records_tests
}  // namespace orvel::trusted_core
