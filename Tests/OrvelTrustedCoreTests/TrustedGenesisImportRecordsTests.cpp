/*
 * Pins the JSON form, the digests and the validation rules of the four genesis import records:
 * claim, binding, imported authorization and acknowledgement. Each record has an identity, which
 * is the same data without the digest and with some keys spelled differently, and the record's
 * digest is the SHA-256 of that identity's canonical JSON. The digests form a chain, since the
 * binding holds the claim's, the authorization holds both, and the acknowledgement holds the
 * binding's and the authorization's. The constants spell out one consistent chain, and the tests
 * edit copies of it, recomputing the digest where another rule is to be tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_genesis_import_records_tests {

using testing::outcomeOf;

using testing::Reader;
using testing::readsAs;
using testing::replaced;

// Each digest repeats one digit 64 times, which gives a valid lowercase hex form. All of them
// differ, so two fields swapped in a record or its encoder change the JSON and the hash.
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
// The identity writes "checkoutId" and "requestId" but "transactionID", and has "version" where
// the record has "schemaVersion". This mixture is part of the hashed bytes, so tidying up any of
// these names would change the digest of a claim.
const std::string kClaimDigest = "6f12f0303df2d5655437393163f349cc1f05a7341f6ee5f11fc6fd062c347b96";
// The same preimage with the record's own keys "checkoutID" and "requestID",
// and with "transactionId": digests that match nothing.
const std::string kClaimDigestWithRecordKeys = "70f968f77ba6b726ea8f9115a90f358d151e7fe36edbf655ebe6fb2ff8602aca";
const std::string kClaimDigestWithTransactionId = "ed6d39f490f502a055378ac7e5df4208782f643b68762065de9122d5ae4258ab";
// The canonical form has no white space and sorts its keys, which puts claimDigest between
// checkoutID and requestID. The record spells all its ids with a capital "ID", unlike the identity
// above.
const std::string kClaimJson = R"({"checkoutID":"c1","claimDigest":")" + kClaimDigest +
                               R"(","requestID":"q1","schemaVersion":2,"sourceAuthorizationDigest":")" + kD1 +
                               R"(","sourceInventoryCount":3,"sourceInventoryDigest":")" + kD2 +
                               R"(","sourceMetadataCount":3,"sourceMetadataDigest":")" + kD3 +
                               R"(","transactionID":"t1"})";

// Follows the same spelling as the claim's identity: "checkoutId", "transactionID" and "version".
const std::string kAcknowledgementIdentityJson =
    R"({"bindingDigest":")" + kD5 + R"(","checkoutId":"c1","importedAuthorizationDigest":")" + kD6 +
    R"(","relationshipEnvelopeDigest":")" + kD4 + R"(","transactionID":"t1","version":2})";
// This acknowledgement names kD5 and kD6 instead of the digests of a real binding and
// authorization, so its coding can be tested apart from the chain. The digest for the chained one
// is kChainAcknowledgementDigest.
const std::string kAcknowledgementDigest = "9fed5f45970e04ff169a84109848235fba5e30a23a58813561ffa0988cb3048b";
const std::string kAcknowledgementDigestWithTransactionId =
    "b7d01bb2e89a15349c59c82168d7a05c24e80573c7ea079140ccca1f200107be";
// The record's own digest comes first here only because its key sorts before bindingDigest. The
// key order depends on the names, not on the order of the struct's fields.
const std::string kAcknowledgementJson =
    R"({"acknowledgementDigest":")" + kAcknowledgementDigest + R"(","bindingDigest":")" + kD5 +
    R"(","checkoutID":"c1","importedAuthorizationDigest":")" + kD6 + R"(","relationshipEnvelopeDigest":")" + kD4 +
    R"(","schemaVersion":2,"transactionID":"t1"})";

// The fields are given by position: version, checkout, transaction, request, then the digests with
// their counts, and the record's own digest last. The transaction comes before the request,
// whereas the JSON has them the other way round, so take care when copying values between the two.
const TrustedGenesisImportClaim kClaim{2, "c1", "t1", "q1", kD1, kD2, 3, kD3, 3, kClaimDigest};
// The same values as the claim without its final digest, because a digest cannot be part of its
// own preimage.
const internal::GenesisImportClaimIdentity kClaimIdentity{2, "c1", "t1", "q1", kD1, kD2, 3, kD3, 3};
const TrustedGenesisImportAcknowledgement kAcknowledgement{2, "c1", "t1", kD4, kD5, kD6, kAcknowledgementDigest};
const internal::GenesisImportAcknowledgementIdentity kAcknowledgementIdentity{2, "c1", "t1", kD4, kD5, kD6};

// A binding of the claim above, its imported authorization and the
// acknowledgement that closes the chain.
const std::string kD7(64, '7');  // target enrollment digest
const std::string kD8(64, '8');  // target inventory digest
const std::string kD9(64, '9');  // target metadata digest
// The positions are view hash, generation id and route hash, filled with a, b and c. The JSON
// below sorts by key and so shows them as b, c, a.
const TrustedProjectionViewCoordinate kTargetView{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
const std::string kTargetViewJson = R"({"generationID":")" + std::string(64, 'b') + R"(","routeHash":")" +
                                    std::string(64, 'c') + R"(","viewHash":")" + std::string(64, 'a') + R"("})";
// A fragment without braces or outer commas, shared by the records and identities of both the
// binding and the authorization. It can be inserted as one piece because its keys all start with
// "target" and so sort after "schemaVersion" and before "transactionID" and "version". Whoever
// inserts it supplies the commas around it.
const std::string kTargetFieldsJson =
    R"("targetEnrollmentDigest":")" + kD7 + R"(","targetInventoryCount":3,"targetInventoryDigest":")" + kD8 +
    R"(","targetMetadataCount":3,"targetMetadataDigest":")" + kD9 + R"(","targetView":)" + kTargetViewJson;

// A binding has no transaction or request id of its own. It is tied to both through claimDigest,
// whose preimage contains them. The nested view keeps "generationID" here too, although the
// checkout is spelled "checkoutId".
const std::string kBindingIdentityJson = R"({"checkoutId":"c1","claimDigest":")" + kClaimDigest +
                                         R"(","relationshipEnvelopeDigest":")" + kD4 + "\"," + kTargetFieldsJson +
                                         R"(,"version":2})";
const std::string kBindingDigest = "fd92cd70e24bc087243b66d9c885cd15f62cad3a2f7916949d55c9435a6c017b";
// The same preimage with the view's "generationId": a digest that matches nothing.
const std::string kBindingDigestWithGenerationId = "36d4a152175d98381d5673935939d356673c9b31140aa7e13d0201362fd3cf0a";
// The target fields come last in the record, so the closing brace follows them directly.
const std::string kBindingJson = R"({"bindingDigest":")" + kBindingDigest + R"(","checkoutID":"c1","claimDigest":")" +
                                 kClaimDigest + R"(","relationshipEnvelopeDigest":")" + kD4 +
                                 R"(","schemaVersion":2,)" + kTargetFieldsJson + "}";

// Names the binding and also the claim the binding was made for, and repeats the claim's
// transaction and request ids. Its version is 1, while the other three records are at version 2.
const std::string kAuthorizationIdentityJson = R"({"bindingDigest":")" + kBindingDigest +
                                               R"(","checkoutId":"c1","claimDigest":")" + kClaimDigest +
                                               R"(","relationshipEnvelopeDigest":")" + kD4 + R"(","requestId":"q1",)" +
                                               kTargetFieldsJson + R"(,"transactionID":"t1","version":1})";
// Depends on kBindingDigest and kClaimDigest, which are part of its preimage. A change to an
// earlier record of the chain therefore means computing this value again, and then
// kChainAcknowledgementDigest after it.
const std::string kAuthorizationDigest = "da03d39657c9bba3803d16c018b05bfa87309da277794678dfe723c546c6014d";
// The same preimage with version 2, and with "transactionId".
const std::string kAuthorizationDigestVersion2 = "4a47e2c9998bbd0e4512b49925e2d9b5ab228d99e25ab7525837bb3e6e656a41";
const std::string kAuthorizationDigestWithTransactionId =
    "0bb1b10211848702c54b4274dc9755bbfdeb744741ffb0f9539ac8ebfdd5cf1d";
// The record again uses "checkoutID", "requestID" and "schemaVersion". Its own digest sorts to the
// front, ahead of the digest of the binding.
const std::string kAuthorizationJson =
    R"({"authorizationDigest":")" + kAuthorizationDigest + R"(","bindingDigest":")" + kBindingDigest +
    R"(","checkoutID":"c1","claimDigest":")" + kClaimDigest + R"(","relationshipEnvelopeDigest":")" + kD4 +
    R"(","requestID":"q1","schemaVersion":1,)" + kTargetFieldsJson + R"(,"transactionID":"t1"})";
// {"bindingDigest":<binding>,"checkoutId":"c1","importedAuthorizationDigest":<authorization>,
//  "relationshipEnvelopeDigest":<4…>,"transactionID":"t1","version":2}
const std::string kChainAcknowledgementDigest = "b04a42920d155d41c4dcd9b7289bb827305e897dc86c33f3ea7f24d4f1af6a11";

// Filled by position: the claim and relationship digests, the enrollment digest and the view come
// first, then the inventory digest with its count and the metadata digest with its count.
const TrustedGenesisImportBinding kBinding{2,   "c1", kClaimDigest, kD4, kD7,           kTargetView,
                                           kD8, 3,    kD9,          3,   kBindingDigest};
const internal::GenesisImportBindingIdentity kBindingIdentity{2,   "c1", kClaimDigest, kD4, kD7, kTargetView,
                                                              kD8, 3,    kD9,          3};
// Carries the target values of kBinding unchanged, along with the transaction and request of
// kClaim, which is what makes it the authorization derived from these two.
const TrustedGenesisImportedAuthorization kAuthorization{
    1, "c1", "t1", "q1", kClaimDigest, kD4, kBindingDigest, kD7, kTargetView, kD8, 3, kD9, 3, kAuthorizationDigest};
const internal::GenesisImportedAuthorizationIdentity kAuthorizationIdentity{
    1, "c1", "t1", "q1", kClaimDigest, kD4, kBindingDigest, kD7, kTargetView, kD8, 3, kD9, 3};

// A row feeds one JSON text to the reader of a record type and compares the outcome by its text.
// The rows expect "ok" for the exact record, "refused" for text that does not decode, "other
// value" for a record that decodes but differs, and "noncanonical" for text that decodes but is
// not the canonical form.
struct Row {
    const char* name;
    Reader reader;
    std::string json;
    const char* expected;
};

TEST(GenesisImportRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // Most rows change one key to the spelling used by the other form, because the record and its
    // identity are easily confused. A wrong version number still decodes, since the version is
    // judged later by the verify methods. The null "targetView" is inserted at its sorted place,
    // as is the "claimDigest" in the identity, so each is rejected for being an extra key and not
    // for its position.
    const std::vector<Row> rows = {
        {"claim", readsAs(kClaim), kClaimJson, "ok"},
        {"claimCheckoutSpelledId", readsAs(kClaim), replaced(kClaimJson, "\"checkoutID\"", "\"checkoutId\""),
         "refused"},
        {"claimRequestSpelledId", readsAs(kClaim), replaced(kClaimJson, "\"requestID\"", "\"requestId\""), "refused"},
        {"claimTransactionSpelledId", readsAs(kClaim), replaced(kClaimJson, "\"transactionID\"", "\"transactionId\""),
         "refused"},
        {"claimVersionUnderVersion", readsAs(kClaim), replaced(kClaimJson, "\"schemaVersion\"", "\"version\""),
         "refused"},
        {"claimVersionOne", readsAs(kClaim), replaced(kClaimJson, R"("schemaVersion":2)", R"("schemaVersion":1)"),
         "other value"},
        {"claimCountAsText", readsAs(kClaim),
         replaced(kClaimJson, R"("sourceInventoryCount":3)", R"("sourceInventoryCount":"3")"), "refused"},
        {"claimNullExtraKey", readsAs(kClaim),
         replaced(kClaimJson, R"("transactionID")", R"("targetView":null,"transactionID")"), "noncanonical"},
        {"claimIdentity", readsAs(kClaimIdentity), kClaimIdentityJson, "ok"},
        {"claimIdentityTransactionSpelledId", readsAs(kClaimIdentity),
         replaced(kClaimIdentityJson, "\"transactionID\"", "\"transactionId\""), "refused"},
        {"claimIdentityCheckoutSpelledID", readsAs(kClaimIdentity),
         replaced(kClaimIdentityJson, "\"checkoutId\"", "\"checkoutID\""), "refused"},
        {"claimIdentityWithDigest", readsAs(kClaimIdentity),
         replaced(kClaimIdentityJson, R"("checkoutId":"c1",)",
                  R"("checkoutId":"c1","claimDigest":")" + kClaimDigest + "\","),
         "noncanonical"},
        {"binding", readsAs(kBinding), kBindingJson, "ok"},
        {"bindingCheckoutSpelledId", readsAs(kBinding), replaced(kBindingJson, "\"checkoutID\"", "\"checkoutId\""),
         "refused"},
        {"bindingViewGenerationSpelledId", readsAs(kBinding),
         replaced(kBindingJson, "\"generationID\"", "\"generationId\""), "refused"},
        {"bindingViewWithoutRoute", readsAs(kBinding),
         replaced(kBindingJson, R"("routeHash":")" + std::string(64, 'c') + "\",", ""), "refused"},
        {"bindingViewNull", readsAs(kBinding), replaced(kBindingJson, kTargetViewJson, "null"), "refused"},
        {"bindingViewAsText", readsAs(kBinding), replaced(kBindingJson, kTargetViewJson, "\"view\""), "refused"},
        {"bindingIdentity", readsAs(kBindingIdentity), kBindingIdentityJson, "ok"},
        {"bindingIdentityCheckoutSpelledID", readsAs(kBindingIdentity),
         replaced(kBindingIdentityJson, "\"checkoutId\"", "\"checkoutID\""), "refused"},
        {"authorization", readsAs(kAuthorization), kAuthorizationJson, "ok"},
        {"authorizationRequestSpelledId", readsAs(kAuthorization),
         replaced(kAuthorizationJson, "\"requestID\"", "\"requestId\""), "refused"},
        {"authorizationTransactionSpelledId", readsAs(kAuthorization),
         replaced(kAuthorizationJson, "\"transactionID\"", "\"transactionId\""), "refused"},
        {"authorizationVersionTwo", readsAs(kAuthorization),
         replaced(kAuthorizationJson, R"("schemaVersion":1)", R"("schemaVersion":2)"), "other value"},
        {"authorizationIdentity", readsAs(kAuthorizationIdentity), kAuthorizationIdentityJson, "ok"},
        {"authorizationIdentityTransactionSpelledId", readsAs(kAuthorizationIdentity),
         replaced(kAuthorizationIdentityJson, "\"transactionID\"", "\"transactionId\""), "refused"},
        {"authorizationIdentityRequestSpelledID", readsAs(kAuthorizationIdentity),
         replaced(kAuthorizationIdentityJson, "\"requestId\"", "\"requestID\""), "refused"},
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
        // The JSON is printed as well, because most rows are built by replacement and their final
        // text cannot be read off the table.
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

TEST(GenesisImportRecordCodingTest, DigestsAreTheSha256OfTheIdentityNotOfTheRecordKeys) {
    // Holds a digest computed by the code, the handwritten preimage, the digest expected for both,
    // and digests of slightly different preimages that must not come out.
    struct DigestRow {
        const char* name;
        std::string computed;
        std::string preimage;
        std::string expected;
        std::vector<std::string> nearMisses;
    };
    // Each digest appears in two rows, once computed by the identity and once by the full record.
    // Both must reach the same value, which shows that the record maps all its fields into the
    // identity correctly.
    const std::vector<DigestRow> rows = {
        {"claimIdentity",
         kClaimIdentity.digest(),
         kClaimIdentityJson,
         kClaimDigest,
         {kClaimDigestWithRecordKeys, kClaimDigestWithTransactionId}},
        {"claim",
         kClaim.computedClaimDigest(),
         kClaimIdentityJson,
         kClaimDigest,
         {kClaimDigestWithRecordKeys, kClaimDigestWithTransactionId}},
        {"bindingIdentity",
         kBindingIdentity.digest(),
         kBindingIdentityJson,
         kBindingDigest,
         {kBindingDigestWithGenerationId}},
        {"binding",
         kBinding.computedBindingDigest(),
         kBindingIdentityJson,
         kBindingDigest,
         {kBindingDigestWithGenerationId}},
        {"authorizationIdentity",
         kAuthorizationIdentity.digest(),
         kAuthorizationIdentityJson,
         kAuthorizationDigest,
         {kAuthorizationDigestVersion2, kAuthorizationDigestWithTransactionId}},
        {"authorization",
         kAuthorization.computedAuthorizationDigest(),
         kAuthorizationIdentityJson,
         kAuthorizationDigest,
         {kAuthorizationDigestVersion2, kAuthorizationDigestWithTransactionId}},
        {"acknowledgementIdentity",
         kAcknowledgementIdentity.digest(),
         kAcknowledgementIdentityJson,
         kAcknowledgementDigest,
         {kAcknowledgementDigestWithTransactionId}},
        {"acknowledgement",
         kAcknowledgement.computedAcknowledgementDigest(),
         kAcknowledgementIdentityJson,
         kAcknowledgementDigest,
         {kAcknowledgementDigestWithTransactionId}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.computed, row.expected) << row.name;
        // Hashes the handwritten text directly. If this line fails, the preimage constant and the
        // expected digest disagree; if only the line above fails, the record encodes its identity
        // differently from the constant.
        EXPECT_EQ(TrustedCanonical::hash(row.preimage), row.expected) << row.name;
        for (const auto& nearMiss : row.nearMisses) {
            // Adds a hint to a failure: a match with a near miss points to a key spelled in the
            // wrong way or, for the authorization, to the wrong version.
            EXPECT_NE(row.computed, nearMiss) << row.name;
        }
    }
    // Hashing the record's own canonical form without its digest gives
    // another, wrong digest.
    Json recordKeys = kClaim.toJson();
    // What remains still has "checkoutID", "requestID" and "schemaVersion", where the identity has
    // "checkoutId", "requestId" and "version".
    recordKeys.erase("claimDigest");
    EXPECT_NE(TrustedCanonical::hash(TrustedCanonical::encodeJson(recordKeys)), kClaimDigest);

    // make() takes neither version nor digest and has to fill in both, so comparing with the full
    // constant checks them along with the fields.
    EXPECT_EQ(TrustedGenesisImportClaim::make("c1", "t1", "q1", kD1, kD2, 3, kD3, 3), kClaim);
    EXPECT_EQ(TrustedGenesisImportAcknowledgement::make("c1", "t1", kD4, kD5, kD6), kAcknowledgement);
    // These numbers go into the hashed preimages as "version", so raising one changes every digest
    // of that record type.
    EXPECT_EQ(TrustedGenesisImportClaim::schemaVersion, 2);
    EXPECT_EQ(TrustedGenesisImportAcknowledgement::schemaVersion, 2);
    EXPECT_EQ(TrustedGenesisImportBinding::schemaVersion, 2);
    EXPECT_EQ(TrustedGenesisImportedAuthorization::schemaVersion, 1);
}

TEST(GenesisImportRecordCodingTest, EachDigestOfTheChainNamesTheOneBefore) {
    const auto binding =
        TrustedGenesisImportBinding::make("c1", kClaim.claimDigest, kD4, kD7, kTargetView, kD8, 3, kD9, 3);
    // Equality covers the digest too, so the binding made from the claim's digest must seal to the
    // handwritten value.
    EXPECT_EQ(binding, kBinding);
    // The transaction and request ids come from the claim, and the relationship digest and target
    // fields come from the binding. The caller adds nothing but the checkout.
    const auto authorization = TrustedGenesisImportedAuthorization::make("c1", kClaim, binding);
    EXPECT_EQ(authorization, kAuthorization);
    EXPECT_EQ(TrustedCanonical::encode(authorization), kAuthorizationJson);
    // This overload takes the relationship, the binding digest and the transaction from the
    // authorization. The result differs from kAcknowledgement in the two digests that are kD5 and
    // kD6 there, and therefore in its own digest as well.
    const auto acknowledgement = TrustedGenesisImportAcknowledgement::make("c1", authorization);
    EXPECT_EQ(acknowledgement,
              (TrustedGenesisImportAcknowledgement{2, "c1", "t1", kD4, kBindingDigest, kAuthorizationDigest,
                                                   kChainAcknowledgementDigest}));
}

TEST(GenesisImportClaimTest, FieldRulesOfANewClaimInTheirOrder) {
    TrustedViewStoreLimits limits;
    // A small limit makes the boundary easy to reach: the claim's own counts of 3 fit, 10 is the
    // last accepted value and 11 is refused.
    limits.maximumGenerationEntries = 10;
    struct Case {
        const char* name;
        std::function<void(TrustedGenesisImportClaim&)> edit;
        std::string expected;
    };
    // The rules run in the order transaction id, request id, digests, counts. The counts must be
    // equal and lie between 0 and the limit, and any breach is reported as the same exceeded
    // limit. The claim's own digest is not looked at here: the row with a transaction id of 128
    // characters passes although its digest no longer fits the edited fields.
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
        {"authorizationUppercase",
         [](TrustedGenesisImportClaim& c) { c.sourceAuthorizationDigest = std::string(64, 'A'); },
         R"(invalidInput("source authorization digest"))"},
        {"inventoryDigest63", [](TrustedGenesisImportClaim& c) { c.sourceInventoryDigest.pop_back(); },
         R"(invalidInput("source inventory digest"))"},
        {"metadataDigestNotHex", [](TrustedGenesisImportClaim& c) { c.sourceMetadataDigest.back() = 'g'; },
         R"(invalidInput("source metadata digest"))"},
        {"countsZero", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = 0; }, "ok"},
        {"countsAtLimit", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = 10; },
         "ok"},
        {"countsAboveLimit", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = 11; },
         R"(limitExceeded("source inventory"))"},
        {"countsNegative", [](TrustedGenesisImportClaim& c) { c.sourceInventoryCount = c.sourceMetadataCount = -1; },
         R"(limitExceeded("source inventory"))"},
        {"counts5And4",
         [](TrustedGenesisImportClaim& c) {
             // Both counts are below the limit of 10, so it is their being unequal that fails.
             c.sourceInventoryCount = 5;
             c.sourceMetadataCount = 4;
         },
         R"(limitExceeded("source inventory"))"},
        // The first failing rule is the one reported.
        {"badTransactionAndDigest",
         [](TrustedGenesisImportClaim& c) {
             // Two rules are broken at once, and the transaction id is checked before the digests.
             c.transactionID.clear();
             c.sourceInventoryDigest.clear();
         },
         R"(invalidInput("genesis transaction id"))"},
        {"badDigestAndCounts",
         [](TrustedGenesisImportClaim& c) {
             // The counts are now 3 and 4, which would be refused on its own, but the digests are
             // checked before the counts.
             c.sourceMetadataDigest.clear();
             c.sourceMetadataCount = 4;
         },
         R"(invalidInput("source metadata digest"))"},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy, so the shared constant stays as the hashes above describe
        // it.
        TrustedGenesisImportClaim claim = kClaim;
        c.edit(claim);
        EXPECT_EQ(outcomeOf([&] { claim.validateFields(limits); }), c.expected) << c.name;
    }
}

TEST(GenesisImportClaimTest, AStoredClaimMustBeOfThisStoreVersionAndDigest) {
    TrustedViewStoreLimits limits;
    // The same small limit as for a new claim, so that counts of 11 are out of range here as well.
    limits.maximumGenerationEntries = 10;
    // Each edit reseals the digest unless the case says otherwise, so only
    // the named rule fails.
    struct Case {
        const char* name;
        std::function<void(TrustedGenesisImportClaim&)> edit;
        // True when the digest is to be computed again after the edit. Without that, the row would
        // also have a digest that no longer matches, and it would not show which rule refused it.
        bool reseal;
        std::string expected;
    };
    // A stored claim fails in two ways. A wrong version, checkout, count or digest means a corrupt
    // store, even where a new claim would report an exceeded limit, as for counts of 11. A
    // malformed id or source digest keeps the invalid input error of a new claim, and these rows
    // are resealed so that a stale digest does not get in the way.
    const std::vector<Case> cases = {
        {"asStored", [](TrustedGenesisImportClaim&) {}, false, "ok"},
        {"versionOne", [](TrustedGenesisImportClaim& c) { c.version = 1; }, true, R"(corruptStore("genesis claim"))"},
        {"otherCheckout", [](TrustedGenesisImportClaim& c) { c.checkoutID = "c2"; }, true,
         R"(corruptStore("genesis claim"))"},
        {"counts5And4",
         [](TrustedGenesisImportClaim& c) {
             // Within the limit but unequal. validateFields() calls the same pair an exceeded
             // limit, while here it counts as corruption.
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
        {"inventoryDigestUppercase",
         [](TrustedGenesisImportClaim& c) { c.sourceInventoryDigest = std::string(64, 'F'); }, true,
         R"(invalidInput("source inventory digest"))"},
    };
    for (const auto& c : cases) {
        TrustedGenesisImportClaim claim = kClaim;
        c.edit(claim);
        if (c.reseal) {
            // Has to come after the edit, since the digest is computed from the fields as they are
            // now.
            claim.claimDigest = claim.computedClaimDigest();
        }
        // "c1" is the checkout the store belongs to. The claim resealed for "c2" is consistent in
        // itself and fails only this comparison.
        EXPECT_EQ(outcomeOf([&] { claim.verifyStored("c1", limits); }), c.expected) << c.name;
    }
}

TEST(GenesisImportBindingTest, FieldRulesOfANewBindingInTheirOrder) {
    TrustedViewStoreLimits limits;
    // Again 10, with counts of 3 in the unedited binding, so the rows can go to either side of the
    // limit.
    limits.maximumGenerationEntries = 10;
    struct Case {
        const char* name;
        std::function<void(TrustedGenesisImportBinding&)> edit;
        std::string expected;
    };
    // The checks run through the claim, relationship, enrollment, inventory and metadata digests
    // and reach the counts last. As with a claim, the counts must be equal and at most the limit,
    // and the binding's own digest is not compared: the row with zero counts passes unsealed.
    const std::vector<Case> cases = {
        {"asBound", [](TrustedGenesisImportBinding&) {}, "ok"},
        {"claimDigestShort", [](TrustedGenesisImportBinding& b) { b.claimDigest.pop_back(); },
         R"(invalidInput("genesis claim digest"))"},
        {"relationshipUppercase",
         [](TrustedGenesisImportBinding& b) { b.relationshipEnvelopeDigest = std::string(64, 'A'); },
         R"(invalidInput("migration relationship digest"))"},
        {"enrollmentEmpty", [](TrustedGenesisImportBinding& b) { b.targetEnrollmentDigest.clear(); },
         R"(invalidInput("target enrollment digest"))"},
        {"inventoryDigestLong", [](TrustedGenesisImportBinding& b) { b.targetInventoryDigest += "0"; },
         R"(invalidInput("target inventory digest"))"},
        {"metadataDigestNotHex", [](TrustedGenesisImportBinding& b) { b.targetMetadataDigest.front() = 'x'; },
         R"(invalidInput("target metadata digest"))"},
        {"countsZero", [](TrustedGenesisImportBinding& b) { b.targetInventoryCount = b.targetMetadataCount = 0; },
         "ok"},
        {"countsAboveLimit",
         [](TrustedGenesisImportBinding& b) { b.targetInventoryCount = b.targetMetadataCount = 11; },
         R"(limitExceeded("target inventory"))"},
        {"countsUnequal", [](TrustedGenesisImportBinding& b) { b.targetMetadataCount = 4; },
         R"(limitExceeded("target inventory"))"},
        {"badClaimAndRelationship",
         [](TrustedGenesisImportBinding& b) {
             // With both digests empty, the claim digest is the one reported, because it is
             // checked first.
             b.claimDigest.clear();
             b.relationshipEnvelopeDigest.clear();
         },
         R"(invalidInput("genesis claim digest"))"},
        {"badMetadataDigestAndCounts",
         [](TrustedGenesisImportBinding& b) {
             // The count of -1 is out of range and also unequal to the other count of 3, but the
             // empty metadata digest is found first.
             b.targetMetadataDigest.clear();
             b.targetInventoryCount = -1;
         },
         R"(invalidInput("target metadata digest"))"},
    };
    for (const auto& c : cases) {
        TrustedGenesisImportBinding binding = kBinding;
        c.edit(binding);
        EXPECT_EQ(outcomeOf([&] { binding.validateFields(limits); }), c.expected) << c.name;
    }
}

TEST(GenesisImportBindingTest, AStoredBindingIsCheckedBeforeItsClaimAndItsDigestsAfter) {
    TrustedViewStoreLimits limits;
    limits.maximumGenerationEntries = 10;
    // Works on a copy taken by value, so the constants stay untouched. It overwrites whatever
    // digest was there, which is why a row can pass a binding whose digest is an empty string.
    auto resealed = [](TrustedGenesisImportBinding binding) {
        binding.bindingDigest = binding.computedBindingDigest();
        return binding;
    };
    TrustedGenesisImportBinding versionOne = kBinding;
    // The version is part of the preimage, so this binding needs resealing before the version is
    // its only defect.
    versionOne.version = 1;
    TrustedGenesisImportBinding unequalCounts = kBinding;
    // Counts of 5 and 4 both fit the limit and break only the rule that they are equal.
    unequalCounts.targetInventoryCount = 5;
    unequalCounts.targetMetadataCount = 4;
    TrustedGenesisImportBinding otherView = kBinding;
    // Used twice below, once with the old digest and once resealed, to show that the view is
    // covered by the binding's digest.
    otherView.targetView.routeHash = std::string(64, 'd');
    TrustedGenesisImportBinding badEnrollment = kBinding;
    // A single character is no digest, but it can be hashed as part of the identity like any other
    // text, so the binding can still be sealed around it.
    badEnrollment.targetEnrollmentDigest = "e";
    // Each binding goes through two separate checks, and the row holds the outcome expected from
    // each.
    struct Case {
        const char* name;
        TrustedGenesisImportBinding binding;
        std::string stored;
        std::string digests;
    };
    // verifyStored() covers version, checkout, counts and the binding's own digest. It does not
    // look at the form of the target digests, so the malformed enrollment digest passes it once
    // resealed and is refused by validateTargetDigests(). In turn, that second check ignores the
    // version, the counts and a stale seal. A caller that needs both guarantees has to call both.
    const std::vector<Case> cases = {
        {"asStored", kBinding, "ok", "ok"},
        {"versionOne", resealed(versionOne), R"(corruptStore("genesis binding"))", "ok"},
        {"otherCheckout", resealed({2, "c2", kClaimDigest, kD4, kD7, kTargetView, kD8, 3, kD9, 3, ""}),
         R"(corruptStore("genesis binding"))", "ok"},
        {"counts5And4", resealed(unequalCounts), R"(corruptStore("genesis binding"))", "ok"},
        {"viewChangedAfterSealing", otherView, R"(corruptStore("genesis binding"))", "ok"},
        {"viewChangedAndResealed", resealed(otherView), "ok", "ok"},
        {"enrollmentNotADigest", resealed(badEnrollment), "ok", R"(invalidInput("target enrollment digest"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { c.binding.verifyStored("c1", limits); }), c.stored) << c.name;
        EXPECT_EQ(outcomeOf([&] { c.binding.validateTargetDigests(); }), c.digests) << c.name;
    }
}

TEST(GenesisImportedAuthorizationTest, AStagedCopyMustBeExactlyTheDerivedOne) {
    // Recomputes the digest from the edited fields, so that the copy is consistent in itself and
    // can differ only from the derived authorization.
    auto resealed = [](TrustedGenesisImportedAuthorization authorization) {
        authorization.authorizationDigest = authorization.computedAuthorizationDigest();
        return authorization;
    };
    // Applies the edit to a copy of the derived authorization and leaves its digest as it was.
    // Wrapping the result in resealed() is what brings the digest up to date.
    auto edited = [](std::function<void(TrustedGenesisImportedAuthorization&)> edit) {
        TrustedGenesisImportedAuthorization authorization = kAuthorization;
        edit(authorization);
        return authorization;
    };
    // All deviations share one error, whichever field differs, so a failure does not tell the
    // caller which one it was.
    const std::string mismatch = R"(conflict("genesis acknowledgement mismatch"))";
    struct Case {
        const char* name;
        TrustedGenesisImportedAuthorization staged;
        std::string expected;
    };
    // A matching digest is not enough. The row with a metadata count of 4 is sealed correctly but
    // disagrees with the 3 of the binding. The opposite also fails: right fields with the digest
    // of another version. Rows without resealing check that a stale digest is caught as well.
    const std::vector<Case> cases = {
        {"derived", kAuthorization, "ok"},
        {"metadataCountOnly", resealed(edited([](auto& a) { a.targetMetadataCount = 4; })), mismatch},
        {"inventoryCountNotResealed", edited([](auto& a) { a.targetInventoryCount = 4; }), mismatch},
        {"digestOfOtherFields", edited([](auto& a) { a.authorizationDigest = kAuthorizationDigestVersion2; }),
         mismatch},
        {"versionTwo", resealed(edited([](auto& a) { a.version = 2; })), mismatch},
        {"otherCheckout", resealed(edited([](auto& a) { a.checkoutID = "c2"; })), mismatch},
        {"otherRequest", resealed(edited([](auto& a) { a.requestID = "q2"; })), mismatch},
        {"otherViewGeneration", resealed(edited([](auto& a) { a.targetView.generationID = std::string(64, 'd'); })),
         mismatch},
    };
    for (const auto& c : cases) {
        // The claim and binding stay the same for all rows, so the derived authorization is the
        // same each time and only the staged copy varies.
        EXPECT_EQ(outcomeOf([&] { c.staged.verifyStaged("c1", kClaim, kBinding); }), c.expected) << c.name;
    }
}

TEST(GenesisImportAcknowledgementTest, AStoredAcknowledgementMustFollowItsClaimAndBinding) {
    // Made from the chained authorization, not taken from kAcknowledgement, whose binding and
    // authorization digests are kD5 and kD6 and would not follow from kBinding.
    const auto acknowledgement = TrustedGenesisImportAcknowledgement::make("c1", kAuthorization);
    // Brings the digest in line with the edited fields, which leaves the link to the claim and
    // binding as the thing under test.
    auto resealed = [](TrustedGenesisImportAcknowledgement record) {
        record.acknowledgementDigest = record.computedAcknowledgementDigest();
        return record;
    };
    // Starts each edit from the valid acknowledgement, held by reference, and returns a changed
    // copy whose digest is still the old one.
    auto edited = [&](std::function<void(TrustedGenesisImportAcknowledgement&)> edit) {
        TrustedGenesisImportAcknowledgement record = acknowledgement;
        edit(record);
        return record;
    };
    // Another valid binding of the same claim put in place of the first.
    const auto replacedBinding =
        TrustedGenesisImportBinding::make("c1", kClaimDigest, kD4, kD8, kTargetView, kD8, 3, kD9, 3);
    TrustedGenesisImportClaim otherTransaction = kClaim;
    // The claim's own digest is left as it was. What matters is that the transaction is now "t2"
    // while the acknowledgement says "t1".
    otherTransaction.transactionID = "t2";
    const std::string refused = R"(corruptStore("genesis acknowledgement"))";
    // The claim and binding are part of the row because an acknowledgement can be wrong only in
    // relation to them, as the rows with an unchanged acknowledgement show.
    struct Case {
        const char* name;
        TrustedGenesisImportAcknowledgement stored;
        TrustedGenesisImportClaim claim;
        TrustedGenesisImportBinding binding;
        std::string expected;
    };
    // The replaced binding has kD8 as its enrollment digest instead of kD7, so its own digest
    // changes and the acknowledgement still names the earlier one. The resealed rows carry a
    // correct digest over wrong content, and the stale row carries wrong content under the old
    // digest. All are refused as a corrupt store, including the malformed authorization digest,
    // which gets no invalid input error here.
    const std::vector<Case> cases = {
        {"asStored", acknowledgement, kClaim, kBinding, "ok"},
        {"bindingReplaced", acknowledgement, kClaim, replacedBinding, refused},
        {"claimOfAnotherTransaction", acknowledgement, otherTransaction, kBinding, refused},
        {"versionOne", resealed(edited([](auto& a) { a.version = 1; })), kClaim, kBinding, refused},
        {"otherCheckout", resealed(edited([](auto& a) { a.checkoutID = "c2"; })), kClaim, kBinding, refused},
        {"otherRelationship", resealed(edited([](auto& a) { a.relationshipEnvelopeDigest = kD9; })), kClaim, kBinding,
         refused},
        {"authorizationDigestUppercase",
         resealed(edited([](auto& a) { a.importedAuthorizationDigest = std::string(64, 'D'); })), kClaim, kBinding,
         refused},
        {"staleDigest", edited([](auto& a) { a.importedAuthorizationDigest = kD6; }), kClaim, kBinding, refused},
    };
    for (const auto& c : cases) {
        // Takes no authorization as an argument: the acknowledgement's authorization digest has to
        // be judged from the checkout, the claim and the binding.
        EXPECT_EQ(outcomeOf([&] { c.stored.verifyStored("c1", c.claim, c.binding); }), c.expected) << c.name;
    }
}

}  // namespace trusted_genesis_import_records_tests
}  // namespace orvel::trusted_core
