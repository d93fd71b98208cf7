// Release enrollments and release bindings: the written form of the
// enrollment's schema fields, and the keys each binding requires.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AdapterBuildRecordTestSupport.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::adapter_build_test {
namespace {

using Enrollment = TrustedAdapterBuildReleaseEnrollment;

// Nine keys that legacy and strict enrollments have in common. None of them is in the optional
// list given to expectEveryKeyRequired below, so decoding must fail when one is missing or null.
const std::set<std::string> kEnrollmentBaselineKeys{
    "accountGuardVersion", "artifactSHA256",       "domain",      "protectedCoordinateDigest",
    "protectedStoreSchemaVersion", "protocolFloor", "rollbackFloorSequence", "signerAuthorityEpoch",
    "signerKeyID"};
// Keys the writer puts out even when their field is empty, then as null. The reader also takes
// their absence, so a text without them decodes to an equal enrollment but does not count as its
// written form.
const std::set<std::string> kEnrollmentNullableKeys{"artifactIdentitySHA256", "authorityKeyringDigest",
                                                    "authorityKeyringVersion", "releaseAuthorizationSchemaVersion"};

// Thirteen keys are expected, the nine baseline ones plus the four nullable ones. The two further
// fields that a strict enrollment has must not show up here, not even as null.
TEST(TrustedAdapterBuildRecordsRelease, ALegacyEnrollmentWritesItsFourSchemaFieldsAsNull) {
    const std::string bytes = TrustedActivationCanonical::data(legacyEnrollment());
    std::set<std::string> expected = kEnrollmentBaselineKeys;
    expected.insert(kEnrollmentNullableKeys.begin(), kEnrollmentNullableKeys.end());
    EXPECT_EQ(keySet(bytes), expected);
    const auto value = parsed(bytes);
    for (const auto& key : kEnrollmentNullableKeys) EXPECT_TRUE(value.at(key).is_null()) << key;
    // keySet hands back a set and so hides the order in the text; this check reads the order as
    // written. Sorting is by character code, which is why artifactIdentitySHA256 comes before
    // artifactSHA256: 'I' sorts ahead of 'S'.
    EXPECT_EQ(writtenKeyOrder(bytes),
              (std::vector<std::string>{"accountGuardVersion", "artifactIdentitySHA256", "artifactSHA256",
                                        "authorityKeyringDigest", "authorityKeyringVersion", "domain",
                                        "protectedCoordinateDigest", "protectedStoreSchemaVersion", "protocolFloor",
                                        "releaseAuthorizationSchemaVersion", "rollbackFloorSequence",
                                        "signerAuthorityEpoch", "signerKeyID"}));
    EXPECT_NE(bytes.find(R"("artifactIdentitySHA256":null,)"), std::string::npos);
    EXPECT_EQ(decodeRecord<Enrollment>(bytes), legacyEnrollment());
    EXPECT_TRUE(isCanonical<Enrollment>(bytes));

    // Left out instead of null: the same enrollment, but not its written form.
    auto shortened = value;
    for (const auto& key : kEnrollmentNullableKeys) shortened.erase(key);
    const std::string shortenedBytes = TrustedActivationCanonical::jsonData(shortened);
    EXPECT_EQ(decodeRecord<Enrollment>(shortenedBytes), legacyEnrollment());
    EXPECT_FALSE(isCanonical<Enrollment>(shortenedBytes));

    // The two trailing strict fields are never written as null.
    auto withNulls = value;
    // Reading treats null like absence for these two, so the enrollment still compares equal,
    // while writing it again would drop both keys and yield other bytes.
    withNulls["rootComponent"] = nullptr;
    withNulls["enrollmentAdapterCodeIdentity"] = nullptr;
    const std::string withNullsBytes = TrustedActivationCanonical::jsonData(withNulls);
    EXPECT_EQ(decodeRecord<Enrollment>(withNullsBytes), legacyEnrollment());
    EXPECT_FALSE(isCanonical<Enrollment>(withNullsBytes));
}

TEST(TrustedAdapterBuildRecordsRelease, AStrictEnrollmentWritesEveryFieldWithItsValue) {
    const std::string bytes = TrustedActivationCanonical::data(strictEnrollment());
    std::set<std::string> expected = kEnrollmentBaselineKeys;
    expected.insert(kEnrollmentNullableKeys.begin(), kEnrollmentNullableKeys.end());
    expected.insert({"enrollmentAdapterCodeIdentity", "rootComponent"});
    EXPECT_EQ(keySet(bytes), expected);
    EXPECT_EQ(bytes.find("null"), std::string::npos);
    EXPECT_EQ(decodeRecord<Enrollment>(bytes), strictEnrollment());
    EXPECT_TRUE(isCanonical<Enrollment>(bytes));
    EXPECT_NE(strictEnrollment(), legacyEnrollment());

    // Only some strict fields: the absent ones among the four are null.
    Enrollment partial = legacyEnrollment();
    // Schema version 3 and a root component are set while the keyring fields stay empty. Each
    // field is written by its own value: a filled one of the four shows that value, an empty one
    // shows null, and an empty trailing field has no key.
    partial.releaseAuthorizationSchemaVersion = 3;
    partial.rootComponent = "root";
    const auto value = parsed(TrustedActivationCanonical::data(partial));
    EXPECT_EQ(value.at("releaseAuthorizationSchemaVersion"), 3);
    EXPECT_TRUE(value.at("authorityKeyringVersion").is_null());
    EXPECT_EQ(value.at("rootComponent"), "root");
    EXPECT_FALSE(value.contains("enrollmentAdapterCodeIdentity"));
}

// Every key of a record's bytes is required: without it decoding fails,
// and with a null in its place too.
template <typename Record>
void expectEveryKeyRequired(const Record& record, const std::set<std::string>& optionalKeys = {}) {
    // The keys to try come from the record's own bytes, so a field the writer leaves out is not
    // tested. Pass a record with its optional fields filled. A nested object counts as one key;
    // its inner keys need a call of their own, as releaseDomain has.
    const std::string bytes = TrustedActivationCanonical::data(record);
    EXPECT_EQ(decodeRecord<Record>(bytes), record);
    EXPECT_TRUE(isCanonical<Record>(bytes));
    for (const auto& key : keySet(bytes)) {
        if (optionalKeys.count(key)) continue;
        auto without = parsed(bytes);
        without.erase(key);
        EXPECT_THROW((void)decodeRecord<Record>(TrustedActivationCanonical::jsonData(without)),
                     platform::json::JsonError)
            << key;
        auto nulled = parsed(bytes);
        nulled[key] = nullptr;
        EXPECT_THROW((void)decodeRecord<Record>(TrustedActivationCanonical::jsonData(nulled)),
                     platform::json::JsonError)
            << key << " null";
    }
}

TEST(TrustedAdapterBuildRecordsRelease, EveryBindingAndDomainKeyIsRequired) {
    expectEveryKeyRequired(releaseDomain());
    expectEveryKeyRequired(releaseBinding());
    expectEveryKeyRequired(releaseBindingV3());
    expectEveryKeyRequired(strictEnrollment(), {"releaseAuthorizationSchemaVersion", "artifactIdentitySHA256",
                                                "authorityKeyringVersion", "authorityKeyringDigest", "rootComponent",
                                                "enrollmentAdapterCodeIdentity"});
    // The counts pin the size of both layouts, 16 keys and 23. A field added to a binding changes
    // its count, and expectEveryKeyRequired alone would not notice, since it takes its keys from
    // the bytes.
    EXPECT_EQ(keySet(TrustedActivationCanonical::data(releaseBinding())).size(), 16u);
    EXPECT_EQ(keySet(TrustedActivationCanonical::data(releaseBindingV3())).size(), 23u);
    EXPECT_EQ(writtenKeyOrder(TrustedActivationCanonical::data(releaseDomain())),
              (std::vector<std::string>{"accountID", "authorityID", "checkoutID", "namespaceDigest"}));
}

// Three kinds of field are changed one at a time: one inside the nested domain, a plain number,
// and an optional that is emptied. A fresh record from the same builder serves as the other side
// of the comparison.
TEST(TrustedAdapterBuildRecordsRelease, EqualityComparesEveryField) {
    auto other = releaseBindingV3();
    other.domain.namespaceDigest = hexDigest('e');
    EXPECT_NE(other, releaseBindingV3());
    auto second = releaseBinding();
    second.accountGuardVersion = 4;
    EXPECT_NE(second, releaseBinding());
    auto enrollment = strictEnrollment();
    enrollment.enrollmentAdapterCodeIdentity.reset();
    EXPECT_NE(enrollment, strictEnrollment());
}

}  // namespace
}  // namespace orvel::adapter_build_test
