/*
 * Tests the migration receipt first as a record, through its digest, signing payload, JSON form
 * and Ed25519 signature, and then as the condition that requireTrustedUnifiedMigrationReceipt sets
 * on a legacy inventory. The boundary tests change one field of a default ReceiptFields, sign the
 * result and pass it to accepted(), which turns the thrown refusal into a bool. The defaults agree
 * with liveLegacy(), referenceEnrollment() and the RFC keyring, so a refusal comes from the one
 * change made.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedLegacyBoundary.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMigrationReceipt.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedMigrationReceiptTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedStateTestSupport.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::trusted_core_service::unified_migration_receipt_tests {

using namespace unified_record_test_support;
using namespace unified_migration_receipt_test_support;
using unified_state_test_support::referenceEnrollment;
namespace ed25519 = platform::crypto::ed25519;
using ErrorCase = TrustedUnifiedAuthorityError::Case;

// The digests are the ones a default ReceiptFields carries for lifecycle and view. If either side
// changes alone, the accepting tests fail.
TrustedUnifiedLegacyInventory liveLegacy() { return {true, repeated('1'), repeated('2')}; }

// A refusal must also carry the migration case, so EXPECT_FALSE(accepted(...)) checks the reason
// as well as the result. An exception of another type is not caught and fails the test.
bool accepted(const TrustedUnifiedLegacyInventory& legacy, const std::optional<TrustedUnifiedMigrationReceipt>& receipt,
              const TrustedUnifiedMigrationKeyring& keyring = rfcKeyring()) {
    try {
        requireTrustedUnifiedMigrationReceipt(legacy, receipt, keyring, referenceEnrollment());
        return true;
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error.errorCase(), ErrorCase::legacyLiveAuthorityRequiresMigration);
        return false;
    }
}

TEST(TrustedUnifiedMigrationReceipt, EnrollmentDigestOfTheVectorEnrollment) {
    // A receipt names its target enrollment by this digest. If the canonical encoding of an
    // enrollment changes, receipts signed for the old digest no longer match it.
    EXPECT_EQ(TrustedUnifiedCanonical::hash(referenceEnrollment()),
              "0d3b114094b47e9a3b35b97e25134efa9c18623a3dbce45fc2a2b0a5350e282b");
}

TEST(TrustedUnifiedMigrationReceipt, SigningPayloadHasTheEightKeysInOrderAndNoSignature) {
    const auto payload = unsignedReceipt(ReceiptFields{}, Bytes{1, 2, 3}).signingPayload();
    // Compared as exact text because the signature covers these bytes: reordered keys or added
    // spaces would break verification. The three signature bytes passed in must leave no trace.
    EXPECT_EQ(payload, "{\"authorityKeyID\":\"migration-key-1\",\"issuedAtMilliseconds\":1700000000000,"
                       "\"sourceLifecycleDigest\":\"" + repeated('1') + "\",\"sourceViewDigest\":\"" +
                           repeated('2') + "\",\"sourceWasQuiesced\":true,\"targetAuthorityID\":\"authority-1\","
                           "\"targetEnrollmentDigest\":\"0d3b114094b47e9a3b35b97e25134efa9c18623a3dbce45fc2a2b0a5350e282b\","
                           "\"version\":1}");
}

TEST(TrustedUnifiedMigrationReceipt, PayloadIgnoresTheSignatureAndFollowsTheIssueTime) {
    const ReceiptFields fields;
    const auto payload = unsignedReceipt(fields).signingPayload();
    EXPECT_EQ(unsignedReceipt(fields, Bytes(64, 7)).signingPayload(), payload);
    ReceiptFields later = fields;
    // One millisecond is enough to give a different payload.
    later.issuedAt += 1;
    EXPECT_NE(unsignedReceipt(later).signingPayload(), payload);
}

TEST(TrustedUnifiedMigrationReceipt, RoundTripsWithBase64SignatureAndRefusesBadSignatureText) {
    const auto receipt = signedReceipt(ReceiptFields{});
    expectCanonicalRoundTrip(receipt);
    const auto bytes = TrustedUnifiedCanonical::data(receipt);
    EXPECT_NE(bytes.find("\"signature\":\""), std::string::npos);

    // Each edit starts from a fresh parse, so that the document has a single fault when it is
    // decoded.
    auto json = Json::parse(bytes);
    // Still a JSON string, but text that does not decode as base64 is reported like a value of the
    // wrong JSON type.
    json["signature"] = "not base64!";
    EXPECT_EQ(decodeFailure<TrustedUnifiedMigrationReceipt>(json.dump()), JsonError::Case::wrongType);
    json = Json::parse(bytes);
    json.erase("sourceWasQuiesced");
    EXPECT_EQ(decodeFailure<TrustedUnifiedMigrationReceipt>(json.dump()), JsonError::Case::missingKey);
    json = Json::parse(bytes);
    json["version"] = "1";
    EXPECT_EQ(decodeFailure<TrustedUnifiedMigrationReceipt>(json.dump()), JsonError::Case::wrongType);
}

TEST(TrustedUnifiedMigrationReceipt, RfcKeySignatureVerifiesAndOneChangedByteDoesNot) {
    const auto receipt = signedReceipt(ReceiptFields{});
    const auto publicKey = hexBytes(rfcPublicKey);
    auto payload = platform::crypto::toBytes(receipt.signingPayload());
    EXPECT_TRUE(ed25519::verify(ByteView(publicKey), ByteView(payload), ByteView(receipt.signature())));
    // Byte 10 is the "y" of the key name authorityKeyID, which becomes "x" (0x79 to 0x78). The
    // payload keeps its length, and only the signature can reveal the change.
    payload[10] ^= 0x01;
    EXPECT_FALSE(ed25519::verify(ByteView(publicKey), ByteView(payload), ByteView(receipt.signature())));
    EXPECT_TRUE(accepted(liveLegacy(), receipt));
}

TEST(TrustedUnifiedMigrationBoundary, WithoutLegacyStateNoReceiptIsNeededOrLookedAt) {
    ReceiptFields version2;
    version2.version = 2;
    const TrustedUnifiedLegacyInventory none{false, std::nullopt, std::nullopt};
    EXPECT_TRUE(accepted(none, std::nullopt));
    // With live legacy state, the version and the empty keyring would each cause a refusal.
    // Acceptance here shows that neither is examined.
    EXPECT_TRUE(accepted(none, signedReceipt(version2), {}));
    // Roots configured, digests taken, but neither holds authority state.
    EXPECT_TRUE(accepted(TrustedUnifiedLegacyInventory{false, repeated('1'), std::nullopt}, std::nullopt));
}

TEST(TrustedUnifiedMigrationBoundary, LiveLegacyStateRefusesEveryFailedCondition) {
    struct Case {
        const char* name;
        void (*change)(ReceiptFields&);
    };
    const std::vector<Case> cases{
        {"not quiesced", [](ReceiptFields& f) { f.quiesced = false; }},
        {"version 2", [](ReceiptFields& f) { f.version = 2; }},
        {"other lifecycle digest", [](ReceiptFields& f) { f.lifecycleDigest = repeated('3'); }},
        {"other view digest", [](ReceiptFields& f) { f.viewDigest = repeated('3'); }},
        {"other authority", [](ReceiptFields& f) { f.authorityID = "authority-2"; }},
        {"other enrollment", [](ReceiptFields& f) { f.enrollmentDigest = repeated('4'); }},
        {"key not in keyring", [](ReceiptFields& f) { f.keyID = "migration-key-2"; }},
    };
    for (const auto& c : cases) {
        // Fields are fresh for each row and changed before signing, so the signature covers the
        // changed value and a stale signature is not what causes the refusal.
        ReceiptFields fields;
        c.change(fields);
        EXPECT_FALSE(accepted(liveLegacy(), signedReceipt(fields))) << c.name;
    }
    EXPECT_FALSE(accepted(liveLegacy(), std::nullopt)) << "missing receipt";
    // An Ed25519 public key has 32 bytes. An entry of 31 must give the ordinary refusal, not
    // another kind of error.
    EXPECT_FALSE(accepted(liveLegacy(), signedReceipt(ReceiptFields{}),
                          {{"migration-key-1", Bytes(31, 1)}}))
        << "keyring entry not a public key";
    // The explicit {} is an empty keyring; leaving the argument out would select rfcKeyring()
    // instead.
    EXPECT_FALSE(accepted(liveLegacy(), signedReceipt(ReceiptFields{}), {}));

    // A signature over other bytes: the receipt's issue time changed after signing.
    ReceiptFields fields;
    auto receipt = signedReceipt(fields);
    fields.issuedAt += 1;
    // Every field here would be acceptable by itself; only the signature, made for the earlier
    // issue time, does not fit.
    EXPECT_FALSE(accepted(liveLegacy(), unsignedReceipt(fields, receipt.signature()))) << "stale signature";
}

TEST(TrustedUnifiedMigrationBoundary, OnlyLifecycleStateNeedsTheZeroViewDigest) {
    const TrustedUnifiedLegacyInventory lifecycleOnly{true, repeated('1'), std::nullopt};
    ReceiptFields fields;
    // The default receipt states a view digest of twos while the inventory has none, so it is
    // refused although the lifecycle digest matches.
    EXPECT_FALSE(accepted(lifecycleOnly, signedReceipt(fields)));
    // The absent view digest has to be stated in the signed receipt as the zero digest.
    fields.viewDigest = std::string(trustedUnifiedZeroDigest);
    EXPECT_EQ(fields.viewDigest, repeated('0'));
    EXPECT_TRUE(accepted(lifecycleOnly, signedReceipt(fields)));
}

}  // namespace orvel::trusted_core_service::unified_migration_receipt_tests
