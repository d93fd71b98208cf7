/*
 * Checks the records that are signed during a migration, from their JSON form through to verifying
 * a signature. A basis derives the target enrolment and then the relationship from a source
 * profile; envelopes add a key identifier and signature to a record, and the signature authority
 * holds the public keys that verify them. The tests show that decoding and derivation do not judge
 * whether the values make sense together, so that judgement falls to the code using them. The
 * final test covers equality of a prepared import, which joins a claim, a candidate and a basis.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationSignatureAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityPreparedImport.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedSignedCompatibilityMigrationRelationshipV2.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedSignedCompatibilitySourceProfileV2.hpp"
#include "OrvelTrustedCoreServiceTests/CompatibilityMigrationTestSupport.hpp"
#include "Platform/Crypto/CryptoError.hpp"

// Source profile, verified target enrolment, relationship and their signed
// envelopes; the basis derivations and the signature authority.
namespace orvel::trusted_core_service::compatibility_signed_records_tests {

using namespace compatibility_test_support;
using Canonical = TrustedCompatibilityMigrationCanonical;
using JsonCase = platform::json::JsonError::Case;
using Enrollment = TrustedCompatibilityVerifiedTargetEnrollment;
using Profile = TrustedCompatibilitySourceProfileV2;
using Relationship = TrustedCompatibilityMigrationRelationshipV2;
using SignedProfile = TrustedSignedCompatibilitySourceProfileV2;
using SignedRelationship = TrustedSignedCompatibilityMigrationRelationshipV2;

TEST(TrustedCompatibilityMigrationSignedRecords, CanonicalKeyOrders) {
    const auto relationship = sampleBasis().relationship(hex64('0'));
    // The keys are listed in full because the signature covers these bytes. Adding, renaming or
    // reordering one changes the payload, and signatures made over the earlier form would stop
    // verifying.
    EXPECT_EQ(keysInOrder(Canonical::data(sampleProfile())),
              (std::vector<std::string>{"expiresAtMilliseconds", "freezeKind", "issuedAtMilliseconds", "schemaVersion",
                                        "sourceAccountID", "sourceEpoch", "sourceInventory",
                                        "sourceProfileAuthorityDigest", "sourceProfileID", "sourceRef",
                                        "sourceRepositoryID", "sourceSemanticCommitID", "sourceUserID",
                                        "targetAccountID", "targetAuthorityID", "targetCheckoutID", "targetNamespaceID",
                                        "transactionID"}));
    // One signature byte is enough here, since only the keys are looked at and neither encoding
    // nor decoding verifies anything.
    EXPECT_EQ(keysInOrder(Canonical::data(SignedProfile{sampleProfile(), "k", {1}})),
              (std::vector<std::string>{"authorityKeyID", "profile", "signature"}));
    EXPECT_EQ(keysInOrder(Canonical::data(relationship.targetEnrollment)),
              (std::vector<std::string>{"accountID", "authorityID", "checkoutID", "enrollmentDigest",
                                        "genesisInodeInventoryDigest", "genesisMaximumInode", "metadataInventory",
                                        "namespaceID", "namespaceInventory", "schemaVersion", "targetView"}));
    EXPECT_EQ(keysInOrder(Canonical::data(relationship)),
              (std::vector<std::string>{
                  "genesisInodeInventoryDigest", "genesisMaximumInode", "schemaVersion", "sourceAccountID",
                  "sourceAuthorizationDigest", "sourceFrozenCaptureDigest", "sourceInventory",
                  "sourceProfileAuthorityDigest", "sourceProfileID", "sourceRepositoryID", "sourceTransactionID",
                  "targetAccountID", "targetAuthorityID", "targetCheckoutID", "targetEnrollment",
                  "targetEnrollmentDigest", "targetGenesisClaimDigest", "targetInventory", "targetMetadata",
                  "targetNamespaceID", "targetView"}));
    // The envelope has just three keys of its own. The signed record stays nested under its name
    // and is not merged into the envelope, which is what lets it be encoded separately as the
    // payload.
    EXPECT_EQ(keysInOrder(Canonical::data(SignedRelationship{relationship, "k", {1}})),
              (std::vector<std::string>{"authorityKeyID", "relationship", "signature"}));
    // The nested inventory is written as it is on its own, its keys sorted.
    EXPECT_NE(Canonical::data(sampleProfile()).find("\"sourceInventory\":" + Canonical::data(sampleInventory())),
              std::string::npos);
    EXPECT_EQ(keysInOrder(Canonical::data(sampleInventory())),
              (std::vector<std::string>{
                  "allocatedByteCount", "count", "digest", "excludedMetadataCount", "excludedMetadataDigest",
                  "logicalByteCount", "privateCleanupAllocatedByteCount", "privateCleanupDigest",
                  "privateCleanupNodeCount", "retainedMetadataByteCount", "retainedPathByteCount", "schemaVersion",
                  "sourceParentIdentityDigest", "sourceRootIdentityDigest", "sparseFileCount",
                  "supportedMetadataCount", "supportedMetadataDigest", "timestampCreatedLoweredCount",
                  "timestampFidelityCount", "timestampFidelityDigest"}));
    // Nested objects are sorted too.
    EXPECT_NE(Canonical::data(relationship).find(R"("targetView":{"generationID":"generation-1","routeHash":)"),
              std::string::npos);
}

// Both envelopes follow one rule: the payload is the bare signed record, the
// digest covers key and signature.
template <typename Envelope, typename Signed>
void checkEnvelope(const Signed& record, Signed Envelope::*member) {
    Envelope envelope{};
    envelope.*member = record;
    envelope.authorityKeyID = "key-1";
    envelope.signature = {0xde, 0xad};
    // The signature cannot cover itself, so the payload has to be computable before a signature
    // exists. Taking the bare record achieves that.
    EXPECT_EQ(envelope.signingPayload(), Canonical::data(record));
    // The key identifier is outside the payload too. Swapping it leaves the signed bytes
    // unchanged, and only the envelope digest shows the difference.
    EXPECT_EQ(envelope.signingPayload().find("\"authorityKeyID\""), std::string::npos);
    EXPECT_EQ(envelope.signingPayload().find("\"signature\""), std::string::npos);
    EXPECT_EQ(envelope.envelopeDigest(), Canonical::digest(Canonical::data(envelope)));

    auto otherKey = envelope;
    otherKey.authorityKeyID = "key-2";
    auto otherSignature = envelope;
    otherSignature.signature = {0xde, 0xae};
    // Clearing the signature gives the state of an envelope before signing. It must have the same
    // payload as the signed one, or a signer and a verifier would work on different bytes.
    auto unsigned_ = envelope;
    unsigned_.signature = {};
    // Each variant differs in one envelope member, so payloads agree while digests and equality do
    // not. The second signature differs in a single bit pattern at its end, AD against AE, so the
    // full length has to be compared.
    for (const auto* changed : {&otherKey, &otherSignature, &unsigned_}) {
        EXPECT_EQ(changed->signingPayload(), envelope.signingPayload());
        EXPECT_NE(changed->envelopeDigest(), envelope.envelopeDigest());
        EXPECT_FALSE(*changed == envelope);
    }
    // An absent signature is written as an empty text, not dropped or set to null, and decodes
    // back to empty bytes. Decoding therefore accepts an unsigned envelope, and a caller must
    // verify the signature separately.
    EXPECT_NE(Canonical::data(unsigned_).find(R"("signature":"")"), std::string::npos);
    EXPECT_EQ(Canonical::decode<Envelope>(Canonical::data(unsigned_)), unsigned_);
    EXPECT_EQ(Canonical::decode<Envelope>(Canonical::data(envelope)), envelope);
    // The three characters lack their padding, which the strict Base64 reader refuses. Leaving out
    // the key identifier is a different failure, a missing key.
    EXPECT_EQ(decodeFailure<Envelope>(withMember(envelope, "signature", CompatibilityJson("3q2"))), JsonCase::wrongType);
    EXPECT_EQ(decodeFailure<Envelope>(withMember(envelope, "authorityKeyID", std::nullopt)), JsonCase::missingKey);
}

TEST(TrustedCompatibilityMigrationSignedRecords, EnvelopesSignTheBareRecordAndDigestEverything) {
    // The same checks run for both envelope types, so a rule changed in only one of them is
    // caught.
    checkEnvelope(sampleProfile(), &SignedProfile::profile);
    checkEnvelope(sampleBasis().relationship(hex64('0')), &SignedRelationship::relationship);
}

TEST(TrustedCompatibilityMigrationSignedRecords, DecodersCheckShapeOnly) {
    Profile backwards = sampleProfile();
    // The profile now expires one millisecond before it was issued and names an unknown version,
    // yet it survives a round trip unchanged. Validity periods and versions have to be checked
    // after decoding.
    backwards.expiresAtMilliseconds = backwards.issuedAtMilliseconds - 1;
    backwards.version = 99;
    EXPECT_EQ(Canonical::decode<Profile>(Canonical::data(backwards)), backwards);

    struct Case {
        const char* key;
        std::optional<CompatibilityJson> value;
        std::optional<JsonCase> expected;
    };
    // Freeze kinds must match their text exactly, so another version suffix or different capitals
    // is refused. A fraction is not rounded: 1.5 as an epoch fails as fractional. Unknown keys are
    // passed over, which means they are also lost if the record is encoded again.
    const std::vector<Case> profileCases{
        {"freezeKind", CompatibilityJson("offline-next-boot-v1"), std::nullopt},
        {"freezeKind", CompatibilityJson("immutable-apfs-snapshot-v1"), std::nullopt},
        {"freezeKind", CompatibilityJson("offline-next-boot-v2"), JsonCase::wrongType},
        {"freezeKind", CompatibilityJson("Immutable-APFS-Snapshot-v1"), JsonCase::wrongType},
        {"sourceUserID", CompatibilityJson(4294967295ULL), std::nullopt},
        {"sourceUserID", CompatibilityJson(4294967296ULL), JsonCase::outOfRange},
        {"sourceUserID", CompatibilityJson(-1), JsonCase::outOfRange},
        {"sourceEpoch", CompatibilityJson(1.5), JsonCase::fractional},
        {"targetCheckoutID", CompatibilityJson(nullptr), JsonCase::wrongType},
        {"sourceInventory", std::nullopt, JsonCase::missingKey},
        {"unknownKey", CompatibilityJson("ignored"), std::nullopt},
    };
    for (const auto& c : profileCases) {
        EXPECT_EQ(decodeFailure<Profile>(withMember(sampleProfile(), c.key, c.value)), c.expected) << c.key;
    }
    EXPECT_EQ(rawValue(TrustedCompatibilityFreezeKind::immutableAPFSSnapshot), "immutable-apfs-snapshot-v1");

    const Enrollment enrollment = sampleBasis().targetEnrollment(hex64('0'));
    // The target view given here has viewHash and generationID but no routeHash, so a key missing
    // one level down is reported just like one at the top. The largest 64-bit inode number is
    // accepted and -1 is not.
    const std::vector<Case> enrollmentCases{
        {"genesisMaximumInode", CompatibilityJson(UINT64_MAX), std::nullopt},
        {"genesisMaximumInode", CompatibilityJson(-1), JsonCase::outOfRange},
        {"genesisInodeInventoryDigest", std::nullopt, JsonCase::missingKey},
        {"targetView", CompatibilityJson::object({{"viewHash", "v"}, {"generationID", "g"}}), JsonCase::missingKey},
        {"schemaVersion", CompatibilityJson(3), std::nullopt},
    };
    for (const auto& c : enrollmentCases) {
        EXPECT_EQ(decodeFailure<Enrollment>(withMember(enrollment, c.key, c.value)), c.expected) << c.key;
    }
    // The number is searched for as text because reading it back through a double could hide a
    // lost last digit. The next line checks the decoding direction.
    EXPECT_NE(Canonical::data(enrollment).find("\"genesisMaximumInode\":18446744073709551615"), std::string::npos);
    EXPECT_EQ(Canonical::decode<Enrollment>(Canonical::data(enrollment)).genesisMaximumInode, UINT64_MAX);
    Enrollment otherRoute = enrollment;
    // Only the nested route hash changes, which shows that both equality and the written bytes
    // reach into the target view.
    otherRoute.targetView.routeHash = hex64('1');
    EXPECT_FALSE(otherRoute == enrollment);
    EXPECT_NE(Canonical::data(otherRoute), Canonical::data(enrollment));

    const Relationship relationship = sampleBasis().relationship(hex64('0'));
    // A version other than the relationship's own 4 decodes without error, as it does for the
    // enrolment and the profile.
    EXPECT_EQ(decodeFailure<Relationship>(withMember(relationship, "schemaVersion", CompatibilityJson(3))), std::nullopt);
    EXPECT_EQ(decodeFailure<Relationship>(withMember(relationship, "genesisMaximumInode", CompatibilityJson(-1))),
              JsonCase::outOfRange);
    EXPECT_EQ(Canonical::decode<Relationship>(Canonical::data(relationship)), relationship);
}

TEST(TrustedCompatibilityMigrationSignedRecords, BasisDerivationsCopyWithoutComparing) {
    auto basis = sampleBasis();
    // An odd profile version shows two things: the derivation does not refuse it, and it is not
    // carried over, since the results below still have versions 1 and 4.
    basis.sourceProfile.version = 17;
    const auto& profile = basis.sourceProfile;
    const Enrollment enrollment = basis.targetEnrollment("enrolment-digest");
    // The target identifiers come from the profile, while the view, inventories and genesis values
    // come from the basis. The digest is stored exactly as passed in, even though this text is
    // plainly not a hash, so it is neither computed nor checked here.
    const Enrollment expectedEnrollment{1,
                                        profile.targetAuthorityID,
                                        profile.targetAccountID,
                                        profile.targetCheckoutID,
                                        profile.targetNamespaceID,
                                        "enrolment-digest",
                                        basis.targetView,
                                        basis.targetInventory,
                                        basis.targetMetadata,
                                        basis.genesisMaximumInode,
                                        basis.genesisInodeInventoryDigest};
    EXPECT_EQ(enrollment, expectedEnrollment);

    // Passing only a digest makes the basis build the enrolment itself, so the expected
    // relationship contains the same enrolment as the one derived above.
    const Relationship relationship = basis.relationship("enrolment-digest");
    // Fields are filled by position, and many neighbours are plain texts, so two of them swapped
    // would still compile. Comparing with the full expected record is what would reveal such a
    // mix-up.
    const Relationship expected{4,
                                profile.transactionID,
                                basis.sourceAuthorizationDigest,
                                profile.sourceAccountID,
                                profile.sourceProfileID,
                                profile.sourceProfileAuthorityDigest,
                                profile.sourceRepositoryID,
                                profile.sourceInventory,
                                basis.sourceFrozenCaptureDigest,
                                profile.targetAuthorityID,
                                profile.targetAccountID,
                                profile.targetCheckoutID,
                                profile.targetNamespaceID,
                                expectedEnrollment,
                                "enrolment-digest",
                                basis.targetGenesisClaimDigest,
                                basis.targetView,
                                basis.targetInventory,
                                basis.targetMetadata,
                                basis.genesisMaximumInode,
                                basis.genesisInodeInventoryDigest};
    EXPECT_EQ(relationship, expected);
    // The target fields are held twice, in the relationship and in its enrolment. They agree here
    // because both were filled from one profile; the case below shows that they need not.
    EXPECT_EQ(relationship.targetEnrollment.authorityID, relationship.targetAuthorityID);

    // An enrolment for another authority and view is embedded as given; the
    // relationship's own target fields still come from the profile and basis.
    Enrollment foreign = enrollment;
    foreign.authorityID = "someone-else";
    foreign.targetView.viewHash = hex64('2');
    foreign.enrollmentDigest = "foreign-digest";
    // This overload takes a finished enrolment in place of a digest. The outcome can contradict
    // itself, with one authority outside and another inside, so code that needs them to match must
    // compare them.
    const Relationship mixed = basis.relationship(foreign);
    EXPECT_EQ(mixed.targetAuthorityID, profile.targetAuthorityID);
    EXPECT_EQ(mixed.targetView, basis.targetView);
    EXPECT_EQ(mixed.targetEnrollment, foreign);
    // The digest beside the enrolment is taken from the enrolment's own field and is not
    // recomputed over its altered contents.
    EXPECT_EQ(mixed.targetEnrollmentDigest, "foreign-digest");
}

TEST(TrustedCompatibilityMigrationSignedRecords, SignatureAuthorityTakesRawEd25519KeysOnly) {
    const auto key = platform::crypto::ed25519::publicKeyFor(platform::crypto::ed25519::PrivateKey{7});
    const platform::crypto::Bytes raw(key.begin(), key.end());
    // The same key is listed under a different name in each keyring. Profile and relationship keys
    // are kept apart, so a name is looked up only among the keys of its own purpose.
    const TrustedCompatibilityMigrationSignatureAuthority authority({{"profile-key", raw}}, {{"relationship-key", raw}});
    // The keyring maps an identifier to a parsed key object, not to the raw bytes passed in;
    // publicKey() gives those bytes back for the comparison below.
    ASSERT_EQ(authority.sourceProfileKeyring().count("profile-key"), 1u);
    EXPECT_EQ(authority.relationshipKeyring().at("relationship-key").publicKey(), key);

    // A relationship signed with that key verifies against its payload.
    SignedRelationship signed_{sampleBasis().relationship(hex64('0')), "relationship-key", {}};
    const auto signature = platform::crypto::ed25519::sign(platform::crypto::ed25519::PrivateKey{7},
                                                           platform::crypto::bytesOf(signed_.signingPayload()));
    signed_.signature.assign(signature.begin(), signature.end());
    // The payload is built again after the signature was stored. Had storing it altered the
    // payload, verification would fail here.
    EXPECT_TRUE(authority.relationshipKeyring().at("relationship-key").verify(
        platform::crypto::bytesOf(signed_.signingPayload()), signed_.signature));

    // Key identifiers are texts: a decomposed spelling finds a key listed
    // precomposed, and one keyring cannot list both spellings.
    const std::string precomposed = "cl\xC3\xA9";   // é as one code point
    const std::string decomposed = "cle\xCC\x81";  // e and a combining acute
    const TrustedCompatibilityMigrationSignatureAuthority accented({{precomposed, raw}}, {});
    // Lookup follows the same text equality as the records. With plain byte comparison, an
    // identifier arriving in the other spelling would seem to be an unknown key.
    EXPECT_EQ(accented.sourceProfileKeyring().count(decomposed), 1u);
    EXPECT_EQ(accented.sourceProfileKeyring().find(decomposed)->second.publicKey(), key);
    // The bare letters without the accent are another identifier and must not find the key.
    EXPECT_EQ(accented.sourceProfileKeyring().count("cle"), 0u);
    // Both spellings count as one identifier, so the list has a duplicate. It is refused with an
    // exception, since keeping either entry silently would leave it unclear which key that name
    // stands for.
    EXPECT_THROW(TrustedCompatibilityMigrationSignatureAuthority({}, {{precomposed, raw}, {decomposed, raw}}),
                 std::invalid_argument);

    // An Ed25519 public key is 32 bytes long. The lengths tried are one short, one over and none
    // at all, and construction itself throws, so no authority exists with an unusable key.
    for (const std::size_t length : {31u, 33u, 0u}) {
        const platform::crypto::Bytes bad(length, 1);
        EXPECT_THROW(TrustedCompatibilityMigrationSignatureAuthority({{"k", bad}}, {}), platform::crypto::CryptoError)
            << length;
        // Here the bad key follows a good one in the other keyring, which shows that checking does
        // not stop at the first entry or the first list.
        EXPECT_THROW(TrustedCompatibilityMigrationSignatureAuthority({}, {{"k", raw}, {"l", bad}}),
                     platform::crypto::CryptoError)
            << length;
    }
}

TEST(TrustedCompatibilityMigrationSignedRecords, PreparedImportComparesClaimCandidateAndBasis) {
    const auto claim = trusted_core::TrustedGenesisImportClaim::make("checkout", "txn", "request", hex64('1'),
                                                                     hex64('2'), 2, hex64('3'), 2);
    // The empty braces stand for a default candidate. An identical import built from separate
    // objects compares equal, so equality goes by content and not by identity.
    const TrustedCompatibilityPreparedImport prepared(claim, {}, sampleBasis());
    EXPECT_EQ(prepared, TrustedCompatibilityPreparedImport(claim, {}, sampleBasis()));
    auto otherClaim = claim;
    // From here on one of the three parts is changed at a time while the other two stay as they
    // were, so each inequality can be traced to that part alone.
    otherClaim.requestID = "other";
    EXPECT_FALSE(prepared == TrustedCompatibilityPreparedImport(otherClaim, {}, sampleBasis()));
    trusted_core::TrustedPreparedProjectionCandidate otherCandidate;
    otherCandidate.candidateDigest = hex64('4');
    EXPECT_FALSE(prepared == TrustedCompatibilityPreparedImport(claim, otherCandidate, sampleBasis()));
    auto otherBasis = sampleBasis();
    // A single number deep in the basis is enough to make the imports differ, so the basis is
    // compared in full and not through some digest it carries.
    otherBasis.genesisMaximumInode = 1;
    EXPECT_FALSE(prepared == TrustedCompatibilityPreparedImport(claim, {}, otherBasis));
}

}  // namespace orvel::trusted_core_service::compatibility_signed_records_tests
