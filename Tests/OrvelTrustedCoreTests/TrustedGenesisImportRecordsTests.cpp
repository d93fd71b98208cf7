#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_genesis_import_records_tests {

using testing::outcomeOf;

// What a record file's bytes give: "ok" when they decode to the expected value
// and encode back to the same bytes, "noncanonical" when the re-encoding
// differs, "refused" when the decoder throws, "other value" when they are
// canonical but decode to something else.
using Reader = std::function<std::string(const std::string&)>;

template <typename Record>
Reader readsAs(Record expected) {
    return [expected](const std::string& text) -> std::string {
        Record decoded;
        try {
            decoded = TrustedCanonical::decode<Record>(text);
        } catch (const platform::json::JsonError&) {
            return "refused";
        }
        if (TrustedCanonical::encode(decoded) != text) {
            return "noncanonical";
        }
        return decoded == expected ? "ok" : "other value";
    };
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

const std::string kD1(64, '1');  // source authorization digest
const std::string kD2(64, '2');  // source inventory digest
const std::string kD3(64, '3');  // source metadata digest
const std::string kD4(64, '4');  // relationship envelope digest
const std::string kD5(64, '5');  // binding digest
const std::string kD6(64, '6');  // imported authorization digest

// The digests below are the SHA-256 of the preimages written out here, taken
// with sha256sum, not with the code under test.
const std::string kClaimIdentityJson = R"({"checkoutId":"c1","requestId":"q1","sourceAuthorizationDigest":")" + kD1 +
                                       R"(","sourceInventoryCount":3,"sourceInventoryDigest":")" + kD2 +
                                       R"(","sourceMetadataCount":3,"sourceMetadataDigest":")" + kD3 +
                                       R"(","transactionID":"t1","version":2})";
const std::string kClaimDigest = "6f12f0303df2d5655437393163f349cc1f05a7341f6ee5f11fc6fd062c347b96";
// The same preimage with the record's own keys "checkoutID" and "requestID",
// and with "transactionId": digests that match nothing.
const std::string kClaimDigestWithRecordKeys = "70f968f77ba6b726ea8f9115a90f358d151e7fe36edbf655ebe6fb2ff8602aca";
const std::string kClaimDigestWithTransactionId = "ed6d39f490f502a055378ac7e5df4208782f643b68762065de9122d5ae4258ab";
const std::string kClaimJson = R"({"checkoutID":"c1","claimDigest":")" + kClaimDigest +
                               R"(","requestID":"q1","schemaVersion":2,"sourceAuthorizationDigest":")" + kD1 +
                               R"(","sourceInventoryCount":3,"sourceInventoryDigest":")" + kD2 +
                               R"(","sourceMetadataCount":3,"sourceMetadataDigest":")" + kD3 +
                               R"(","transactionID":"t1"})";

const std::string kAcknowledgementIdentityJson = R"({"bindingDigest":")" + kD5 +
                                                 R"(","checkoutId":"c1","importedAuthorizationDigest":")" + kD6 +
                                                 R"(","relationshipEnvelopeDigest":")" + kD4 +
                                                 R"(","transactionID":"t1","version":2})";
const std::string kAcknowledgementDigest = "9fed5f45970e04ff169a84109848235fba5e30a23a58813561ffa0988cb3048b";
const std::string kAcknowledgementDigestWithTransactionId =
    "b7d01bb2e89a15349c59c82168d7a05c24e80573c7ea079140ccca1f200107be";
const std::string kAcknowledgementJson = R"({"acknowledgementDigest":")" + kAcknowledgementDigest +
                                         R"(","bindingDigest":")" + kD5 +
                                         R"(","checkoutID":"c1","importedAuthorizationDigest":")" + kD6 +
                                         R"(","relationshipEnvelopeDigest":")" + kD4 +
                                         R"(","schemaVersion":2,"transactionID":"t1"})";

const TrustedGenesisImportClaim kClaim{2, "c1", "t1", "q1", kD1, kD2, 3, kD3, 3, kClaimDigest};
const internal::GenesisImportClaimIdentity kClaimIdentity{2, "c1", "t1", "q1", kD1, kD2, 3, kD3, 3};
const TrustedGenesisImportAcknowledgement kAcknowledgement{2, "c1", "t1", kD4, kD5, kD6, kAcknowledgementDigest};
const internal::GenesisImportAcknowledgementIdentity kAcknowledgementIdentity{2, "c1", "t1", kD4, kD5, kD6};

struct Row {
    const char* name;
    Reader reader;
    std::string json;
    const char* expected;
};

TEST(GenesisImportRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    const std::vector<Row> rows = {
        {"claim", readsAs(kClaim), kClaimJson, "ok"},
        {"claimCheckoutSpelledId", readsAs(kClaim), replaced(kClaimJson, "\"checkoutID\"", "\"checkoutId\""), "refused"},
        {"claimRequestSpelledId", readsAs(kClaim), replaced(kClaimJson, "\"requestID\"", "\"requestId\""), "refused"},
        {"claimTransactionSpelledId", readsAs(kClaim), replaced(kClaimJson, "\"transactionID\"", "\"transactionId\""),
         "refused"},
        {"claimVersionUnderVersion", readsAs(kClaim), replaced(kClaimJson, "\"schemaVersion\"", "\"version\""),
         "refused"},
        {"claimVersionOne", readsAs(kClaim), replaced(kClaimJson, R"("schemaVersion":2)", R"("schemaVersion":1)"),
         "other value"},
        {"claimCountAsText", readsAs(kClaim),
         replaced(kClaimJson, R"("sourceInventoryCount":3)", R"("sourceInventoryCount":"3")"), "refused"},
        {"claimNullExtraKey", readsAs(kClaim), replaced(kClaimJson, R"("transactionID")", R"("targetView":null,"transactionID")"),
         "noncanonical"},
        {"claimIdentity", readsAs(kClaimIdentity), kClaimIdentityJson, "ok"},
        {"claimIdentityTransactionSpelledId", readsAs(kClaimIdentity),
         replaced(kClaimIdentityJson, "\"transactionID\"", "\"transactionId\""), "refused"},
        {"claimIdentityCheckoutSpelledID", readsAs(kClaimIdentity),
         replaced(kClaimIdentityJson, "\"checkoutId\"", "\"checkoutID\""), "refused"},
        {"claimIdentityWithDigest", readsAs(kClaimIdentity),
         replaced(kClaimIdentityJson, R"("checkoutId":"c1",)", R"("checkoutId":"c1","claimDigest":")" + kClaimDigest + "\","),
         "noncanonical"},
        {"acknowledgement", readsAs(kAcknowledgement), kAcknowledgementJson, "ok"},
        {"acknowledgementCheckoutSpelledId", readsAs(kAcknowledgement),
         replaced(kAcknowledgementJson, "\"checkoutID\"", "\"checkoutId\""), "refused"},
        {"acknowledgementTransactionSpelledId", readsAs(kAcknowledgement),
         replaced(kAcknowledgementJson, "\"transactionID\"", "\"transactionId\""), "refused"},
        {"acknowledgementWithoutDigest", readsAs(kAcknowledgement),
         replaced(kAcknowledgementJson, R"("acknowledgementDigest":")" + kAcknowledgementDigest + "\",", ""),
         "refused"},
        {"acknowledgementIdentity", readsAs(kAcknowledgementIdentity), kAcknowledgementIdentityJson, "ok"},
        {"acknowledgementIdentityTransactionSpelledId", readsAs(kAcknowledgementIdentity),
         replaced(kAcknowledgementIdentityJson, "\"transactionID\"", "\"transactionId\""), "refused"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

TEST(GenesisImportRecordCodingTest, DigestsAreTheSha256OfTheIdentityNotOfTheRecordKeys) {
    struct DigestRow {
        const char* name;
        std::string computed;
        std::string preimage;
        std::string expected;
        std::vector<std::string> nearMisses;
    };
    const std::vector<DigestRow> rows = {
        {"claimIdentity", kClaimIdentity.digest(), kClaimIdentityJson, kClaimDigest,
         {kClaimDigestWithRecordKeys, kClaimDigestWithTransactionId}},
        {"claim", kClaim.computedClaimDigest(), kClaimIdentityJson, kClaimDigest,
         {kClaimDigestWithRecordKeys, kClaimDigestWithTransactionId}},
        {"acknowledgementIdentity", kAcknowledgementIdentity.digest(), kAcknowledgementIdentityJson,
         kAcknowledgementDigest, {kAcknowledgementDigestWithTransactionId}},
        {"acknowledgement", kAcknowledgement.computedAcknowledgementDigest(), kAcknowledgementIdentityJson,
         kAcknowledgementDigest, {kAcknowledgementDigestWithTransactionId}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.computed, row.expected) << row.name;
        EXPECT_EQ(TrustedCanonical::hash(row.preimage), row.expected) << row.name;
        for (const auto& nearMiss : row.nearMisses) {
            EXPECT_NE(row.computed, nearMiss) << row.name;
        }
    }
    // Hashing the record's own canonical form without its digest gives
    // another, wrong digest.
    Json recordKeys = kClaim.toJson();
    recordKeys.erase("claimDigest");
    EXPECT_NE(TrustedCanonical::hash(TrustedCanonical::encodeJson(recordKeys)), kClaimDigest);

    EXPECT_EQ(TrustedGenesisImportClaim::make("c1", "t1", "q1", kD1, kD2, 3, kD3, 3), kClaim);
    EXPECT_EQ(TrustedGenesisImportAcknowledgement::make("c1", "t1", kD4, kD5, kD6), kAcknowledgement);
    EXPECT_EQ(TrustedGenesisImportClaim::schemaVersion, 2);
    EXPECT_EQ(TrustedGenesisImportAcknowledgement::schemaVersion, 2);
}

TEST(GenesisImportClaimTest, FieldRulesOfANewClaimInTheirOrder) {
    TrustedViewStoreLimits limits;
    limits.maximumGenerationEntries = 10;
    struct Case {
        const char* name;
        std::function<void(TrustedGenesisImportClaim&)> edit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"asClaimed", [](TrustedGenesisImportClaim&) {}, "ok"},
        {"transaction128", [](TrustedGenesisImportClaim& c) { c.transactionID = std::string(128, 't'); }, "ok"},
        {"transaction129", [](TrustedGenesisImportClaim& c) { c.transactionID = std::string(129, 't'); },
         R"(invalidInput("genesis transaction id"))"},
        {"transactionEmpty", [](TrustedGenesisImportClaim& c) { c.transactionID.clear(); },
         R"(invalidInput("genesis transaction id"))"},
        {"transactionLeadingSpace", [](TrustedGenesisImportClaim& c) { c.transactionID = " t1"; },
         R"(invalidInput("genesis transaction id"))"},
        {"transactionControl", [](TrustedGenesisImportClaim& c) { c.transactionID = "t\n1"; },
         R"(invalidInput("genesis transaction id"))"},
        {"request129", [](TrustedGenesisImportClaim& c) { c.requestID = std::string(129, 'q'); },
         R"(invalidInput("genesis request id"))"},
        {"authorizationUppercase", [](TrustedGenesisImportClaim& c) { c.sourceAuthorizationDigest = std::string(64, 'A'); },
         R"(invalidInput("source authorization digest"))"},
        {"inventoryDigest63", [](TrustedGenesisImportClaim& c) { c.sourceInventoryDigest.pop_back(); },
         R"(invalidInput("source inventory digest"))"},
        {"metadataDigestNotHex", [](TrustedGenesisImportClaim& c) { c.sourceMetadataDigest.back() = 'g'; },
         R"(invalidInput("source metadata digest"))"},
        {"countsZero", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = 0; }, "ok"},
        {"countsAtLimit", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = 10; }, "ok"},
        {"countsAboveLimit", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = 11; },
         R"(limitExceeded("source inventory"))"},
        {"countsNegative", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = -1; },
         R"(limitExceeded("source inventory"))"},
        {"counts5And4",
         [](TrustedGenesisImportClaim& c) {
             c.sourceInventoryCount = 5;
             c.sourceMetadataCount = 4;
         },
         R"(limitExceeded("source inventory"))"},
        // The first failing rule is the one reported.
        {"badTransactionAndDigest",
         [](TrustedGenesisImportClaim& c) {
             c.transactionID.clear();
             c.sourceInventoryDigest.clear();
         },
         R"(invalidInput("genesis transaction id"))"},
        {"badDigestAndCounts",
         [](TrustedGenesisImportClaim& c) {
             c.sourceMetadataDigest.clear();
             c.sourceMetadataCount = 4;
         },
         R"(invalidInput("source metadata digest"))"},
    };
    for (const auto& c : cases) {
        TrustedGenesisImportClaim claim = kClaim;
        c.edit(claim);
        EXPECT_EQ(outcomeOf([&] { claim.validateFields(limits); }), c.expected) << c.name;
    }
}

TEST(GenesisImportClaimTest, AStoredClaimMustBeOfThisStoreVersionAndDigest) {
    TrustedViewStoreLimits limits;
    limits.maximumGenerationEntries = 10;
    // Each edit reseals the digest unless the case says otherwise, so only
    // the named rule fails.
    struct Case {
        const char* name;
        std::function<void(TrustedGenesisImportClaim&)> edit;
        bool reseal;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"asStored", [](TrustedGenesisImportClaim&) {}, false, "ok"},
        {"versionOne", [](TrustedGenesisImportClaim& c) { c.version = 1; }, true, R"(corruptStore("genesis claim"))"},
        {"otherCheckout", [](TrustedGenesisImportClaim& c) { c.checkoutID = "c2"; }, true,
         R"(corruptStore("genesis claim"))"},
        {"counts5And4",
         [](TrustedGenesisImportClaim& c) {
             c.sourceInventoryCount = 5;
             c.sourceMetadataCount = 4;
         },
         true, R"(corruptStore("genesis claim"))"},
        {"countsAboveLimit", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = 11; },
         true, R"(corruptStore("genesis claim"))"},
        {"staleDigest", [](TrustedGenesisImportClaim& c) { c.requestID = "q2"; }, false,
         R"(corruptStore("genesis claim"))"},
        {"digestOfRecordKeys", [](TrustedGenesisImportClaim& c) { c.claimDigest = kClaimDigestWithRecordKeys; }, false,
         R"(corruptStore("genesis claim"))"},
        {"transactionNotAToken", [](TrustedGenesisImportClaim& c) { c.transactionID = "t 1 "; }, true,
         R"(invalidInput("genesis transaction id"))"},
        {"requestNotAToken", [](TrustedGenesisImportClaim& c) { c.requestID.clear(); }, true,
         R"(invalidInput("genesis request id"))"},
        {"inventoryDigestUppercase", [](TrustedGenesisImportClaim& c) { c.sourceInventoryDigest = std::string(64, 'F'); },
         true, R"(invalidInput("source inventory digest"))"},
    };
    for (const auto& c : cases) {
        TrustedGenesisImportClaim claim = kClaim;
        c.edit(claim);
        if (c.reseal) {
            claim.claimDigest = claim.computedClaimDigest();
        }
        EXPECT_EQ(outcomeOf([&] { claim.verifyStored("c1", limits); }), c.expected) << c.name;
    }
}

}  // namespace trusted_genesis_import_records_tests
}  // namespace orvel::trusted_core
