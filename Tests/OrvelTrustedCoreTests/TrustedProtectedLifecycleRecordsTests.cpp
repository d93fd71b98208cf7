/*
 * Checks the JSON form and the comparison operators of the single records that journal events
 * carry. Records made by the shared helpers or by hand are encoded, compared with literal key
 * lists or texts, and decoded back. Malformed and non-canonical texts are also read in two ways,
 * through a record's own fromJson and through the canonical decode, because the second must refuse
 * more than the first. The remaining tests pin the order of replay cursors and the equality of
 * records.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDetachRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecoveryRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReplayCursor.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRequestDigestTombstone.hpp"
#include "Platform/Json/JsonError.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_records_tests {

using namespace lifecycle_testing;
using platform::json::Json;
using platform::json::JsonView;

// The keys of the JSON object a record encodes to, in the writer's order.
template <typename Record>
std::vector<std::string> keysOf(const Record& record) {
    const Json object = record.toJson();
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Decoding a record from canonical text bytes, as the store reads one back.
template <typename Record>
std::string storedOutcome(const std::string& text) {
    // The result is the name of the outcome and not the record, so a table can list accepted and
    // refused texts side by side.
    return lifecycleOutcome(
        [&] { TrustedProtectedCanonicalText::decode<Record>(platform::crypto::bytesOf(text)); });
}

// The canonical decode already compares bytes, so one call checks both directions: the text gives
// back an equal record, and that record gives back the same text.
template <typename Record>
void expectRoundTrip(const Record& record, const char* name) {
    const std::string text = lifecycleCanonical(record);
    EXPECT_EQ(TrustedProtectedCanonicalText::decode<Record>(platform::crypto::bytesOf(text)), record) << name;
}

// The order of the members matters: mount is built from enrollment and acquire from both, and
// members are initialized in the order they are declared.
struct Sample {
    TrustedProtectedEnrollment enrollment = lifecycleEnrollment();
    TrustedProtectedMountRecord mount = lifecycleMountRecord(enrollment);
    TrustedProtectedAcquireRecord acquire = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 10);
};

TEST(TrustedProtectedLifecycleRecords, EachRecordEncodesExactlyItsFieldNames) {
    const Sample s;
    const TrustedProtectedMountRecoveryRecord recovery{s.mount.requestDigest,      s.mount.requestID,
                                                       s.mount.mountID,            s.mount.mountIncarnationID,
                                                       lifecycleHash('b'),         lifecycleHash('c')};
    struct Row {
        const char* name;
        std::vector<std::string> keys;
        std::vector<std::string> expected;
    };
    // The expected names are literals in byte order, so a renamed, added, dropped or reordered
    // member fails its row. Stored records depend on these names, because text with an unknown or
    // missing member is refused on reading.
    const std::vector<Row> rows = {
        {"enrollment",
         keysOf(s.enrollment),
         {"accountID", "approvalID", "capabilityEvidenceHash", "checkoutID", "currentViewHash",
          "mountAdapterCodeIdentity", "namespaceID"}},
        {"initialization",
         keysOf(lifecycleInitialization()),
         {"createdAtMilliseconds", "createdByBuild", "storeID"}},
        {"cursor", keysOf(TrustedProtectedReplayCursor{5, "a"}), {"milliseconds", "requestID"}},
        {"mount",
         keysOf(s.mount),
         {"accountID", "activePeerSessionBindingHash", "approvalID", "capabilityEvidenceHash", "checkoutID",
          "mountID", "mountIncarnationID", "mountInstanceID", "namespaceID", "operatingSystemVersion",
          "peerCodeIdentity", "peerInstanceID", "peerPrincipalID", "rebindCapability", "requestDigest",
          "requestID"}},
        {"detach",
         keysOf(TrustedProtectedDetachRecord{{s.mount.mountID}, lifecycleHash('b'), kLifecycleNow}),
         {"detachedAtMilliseconds", "detachedPeerSessionBindingHash", "mountIDs"}},
        {"mount recovery",
         keysOf(recovery),
         {"activePeerSessionBindingHash", "mountID", "mountIncarnationID", "previousPeerSessionBindingHash",
          "requestDigest", "requestID"}},
        {"rebind",
         keysOf(lifecycleRebindRecord(s.mount, kLifecycleNow + 5, lifecycleHash('b'), lifecycleHash('c'))),
         {"activePeerSessionBindingHash", "mountID", "mountIncarnationID", "previousPeerSessionBindingHash",
          "receiptHash", "requestDigest", "requestID"}},
        {"acquire",
         keysOf(s.acquire),
         {"expectedViewHash", "expiresAtMilliseconds", "holderMountIncarnationID", "leaseID", "leaseMilliseconds",
          "mountID", "requestDigest", "requestID"}},
        {"renew",
         keysOf(lifecycleRenewRecord(s.mount, s.acquire, kLifecycleNow + 20)),
         {"expiresAtMilliseconds", "leaseID", "leaseMilliseconds", "mountID", "requestDigest", "requestID"}},
        {"release",
         keysOf(lifecycleReleaseRecord(s.mount, s.acquire, kLifecycleNow + 30)),
         {"leaseID", "mountID", "requestDigest", "requestID"}},
        {"tombstone", keysOf(TrustedProtectedRequestDigestTombstone{"r", "d"}), {"requestDigest", "requestID"}},
    };
    for (const auto& row : rows) EXPECT_EQ(row.keys, row.expected) << row.name;
    EXPECT_EQ(keysOf(s.mount).size(), 16U);
    EXPECT_EQ(keysOf(s.acquire).size(), 8U);

    expectRoundTrip(s.enrollment, "enrollment");
    expectRoundTrip(lifecycleInitialization(), "initialization");
    expectRoundTrip(s.mount, "mount");
    expectRoundTrip(recovery, "mount recovery");
    expectRoundTrip(s.acquire, "acquire");
    expectRoundTrip(lifecycleRenewRecord(s.mount, s.acquire, kLifecycleNow + 20), "renew");
    expectRoundTrip(lifecycleReleaseRecord(s.mount, s.acquire, kLifecycleNow + 30), "release");
}

TEST(TrustedProtectedLifecycleRecords, CanonicalTextIsByteOrderWithoutWhiteSpace) {
    // The values are chosen for their encoding: the slash stays unescaped, the line feed becomes
    // the two characters \n, the negative time is written plainly, and the ids keep their list
    // order instead of being sorted.
    const TrustedProtectedDetachRecord detach{{"m/1", "m2"}, "b\n", -7};
    EXPECT_EQ(lifecycleCanonical(detach),
              R"({"detachedAtMilliseconds":-7,"detachedPeerSessionBindingHash":"b\n","mountIDs":["m/1","m2"]})");
    expectRoundTrip(detach, "detach");

    // The store never writes an empty detach, but one codes both ways.
    const TrustedProtectedDetachRecord empty{{}, "b", 1};
    // An empty list is written as [] and not left out, which matters because the member has to be
    // there on decoding.
    EXPECT_EQ(lifecycleCanonical(empty),
              R"({"detachedAtMilliseconds":1,"detachedPeerSessionBindingHash":"b","mountIDs":[]})");
    expectRoundTrip(empty, "empty detach");
}

TEST(TrustedProtectedLifecycleRecords, StoredBytesMustBeTheCanonicalReEncoding) {
    const std::string release = R"({"leaseID":"l","mountID":"m","requestDigest":"d","requestID":"r"})";
    struct Row {
        const char* name;
        std::string text;
        bool decodes;  // fromJson alone accepts it
        const char* stored;
    };
    // Where the two results differ, the decoder alone would let the text pass. The trailing line
    // feed is an example: the parser allows white space after the object, but the re-encoding has
    // none, so the stored form is refused.
    const std::vector<Row> rows = {
        {"canonical", release, true, "ok"},
        {"missing leaseID", R"({"mountID":"m","requestDigest":"d","requestID":"r"})", false, "corruptState"},
        {"added key", R"({"extra":1,"leaseID":"l","mountID":"m","requestDigest":"d","requestID":"r"})", true,
         "corruptState"},
        {"other key order", R"({"mountID":"m","leaseID":"l","requestDigest":"d","requestID":"r"})", true,
         "corruptState"},
        {"white space", R"({"leaseID": "l","mountID":"m","requestDigest":"d","requestID":"r"})", true,
         "corruptState"},
        {"trailing line feed", release + "\n", true, "corruptState"},
        {"escaped solidus", R"({"leaseID":"l\/x","mountID":"m","requestDigest":"d","requestID":"r"})", true,
         "corruptState"},
        {"number for text", R"({"leaseID":1,"mountID":"m","requestDigest":"d","requestID":"r"})", false,
         "corruptState"},
        {"not JSON", R"({"leaseID":"l")", false, "corruptState"},
    };
    for (const auto& row : rows) {
        const std::string decoded = lifecycleOutcome([&] {
            const Json tree = platform::json::parseStrict(row.text);
            TrustedProtectedReleaseRecord::fromJson(JsonView(tree));
        });
        // A plain JSON error is reported as "other" here, while the canonical decode reports the
        // same fault as "corruptState". The translation therefore belongs to the canonical decode
        // and not to the record.
        EXPECT_EQ(decoded, row.decodes ? "ok" : "other") << row.name;
        EXPECT_EQ(storedOutcome<TrustedProtectedReleaseRecord>(row.text), row.stored) << row.name;
    }
}

TEST(TrustedProtectedLifecycleRecords, IntegerMembersDecodeOnlySigned64BitIntegers) {
    // The number is spliced in as text, so values that fit no C++ integer type reach the parser
    // exactly as written.
    const std::string head =
        R"({"expiresAtMilliseconds":)";
    const std::string tail =
        R"(,"leaseID":"l","leaseMilliseconds":1000,"mountID":"m","requestDigest":"d","requestID":"r"})";
    struct Row {
        const char* name;
        std::string value;
        bool decodes;
    };
    // The limits are tried from both sides. 9223372036854775808 would still fit an unsigned
    // integer, so it has to be refused by range and must not wrap round to a negative expiry.
    const std::vector<Row> rows = {
        {"largest", "9223372036854775807", true},
        {"one larger", "9223372036854775808", false},
        {"smallest", "-9223372036854775808", true},
        {"one smaller", "-9223372036854775809", false},
        {"fraction", "1.5", false},
        {"text", R"("5")", false},
        {"null", "null", false},
        {"boolean", "true", false},
    };
    for (const auto& row : rows) {
        const std::string text = head + row.value + tail;
        EXPECT_EQ(storedOutcome<TrustedProtectedRenewRecord>(text), row.decodes ? "ok" : "corruptState") << row.name;
    }

    const Sample s;
    TrustedProtectedAcquireRecord largest = s.acquire;
    largest.expiresAtMilliseconds = std::numeric_limits<std::int64_t>::max();
    const std::string text = lifecycleCanonical(largest);
    // The largest value must come out with all 19 digits. A detour through a double would round
    // it, since a double holds only 53 significant bits.
    EXPECT_NE(text.find(R"("expiresAtMilliseconds":9223372036854775807,)"), std::string::npos) << text;
    expectRoundTrip(largest, "largest expiry");
}

TEST(TrustedProtectedLifecycleRecords, DetachMountIDsMustBeAnArrayOfTexts) {
    // Four shapes are refused: a wrong element after a good one, a bare text, a null element, and
    // null in place of the list. Null does not stand for an empty list here, unlike an optional
    // payload of an event.
    for (const char* list : {R"(["a",1])", R"("a")", R"([null])", "null"}) {
        const std::string text =
            std::string(R"({"detachedAtMilliseconds":1,"detachedPeerSessionBindingHash":"b","mountIDs":)") + list + "}";
        EXPECT_EQ(storedOutcome<TrustedProtectedDetachRecord>(text), "corruptState") << list;
    }
}

TEST(TrustedProtectedLifecycleRecords, CursorOrder) {
    using Cursor = TrustedProtectedReplayCursor;
    struct Row {
        Cursor a;
        Cursor b;
        bool before;
    };
    // Milliseconds decide first, and the request id only breaks ties, so {5, "b"} precedes {6,
    // "a"}. Ids compare by bytes: "B" comes before "a", and a prefix before the longer text. The
    // last row spans the whole integer range, where comparing by subtraction would overflow.
    const std::vector<Row> rows = {
        {{5, "b"}, {6, "a"}, true},
        {{5, "a"}, {5, "b"}, true},
        {{5, "a"}, {5, "ab"}, true},
        {{-1, "z"}, {0, "a"}, true},
        {{5, "B"}, {5, "a"}, true},
        {{std::numeric_limits<std::int64_t>::min(), "z"}, {std::numeric_limits<std::int64_t>::max(), "a"}, true},
    };
    for (const auto& row : rows) {
        const std::string name = std::to_string(row.a.milliseconds) + row.a.requestID + " vs " +
                                 std::to_string(row.b.milliseconds) + row.b.requestID;
        EXPECT_EQ(row.a < row.b, row.before) << name;
        // The other operators must agree with the less-than order, so each pair is also tried the
        // other way round.
        EXPECT_TRUE(row.a <= row.b) << name;
        EXPECT_TRUE(row.b > row.a) << name;
        EXPECT_TRUE(row.b >= row.a) << name;
        EXPECT_FALSE(row.b < row.a) << name;
        EXPECT_FALSE(row.a == row.b) << name;
    }
    // Equal cursors are neither before nor after each other, while both inclusive comparisons
    // hold. Sorted containers and range checks rely on this.
    const Cursor same{5, "a"};
    EXPECT_TRUE(same == Cursor({5, "a"}));
    EXPECT_FALSE(same < Cursor({5, "a"}));
    EXPECT_FALSE(Cursor({5, "a"}) < same);
    EXPECT_TRUE(same <= Cursor({5, "a"}));
    EXPECT_TRUE(same >= Cursor({5, "a"}));
}

TEST(TrustedProtectedLifecycleRecords, EqualityComparesEveryField) {
    const Sample s;
    TrustedProtectedMountRecord other = s.mount;
    // One changed field is enough to make two mounts unequal. The next check shows that the helper
    // is repeatable, so the difference comes from this assignment alone.
    other.rebindCapability = lifecycleHash('6');
    EXPECT_FALSE(other == s.mount);
    EXPECT_EQ(lifecycleMountRecord(s.enrollment), s.mount);

    const TrustedProtectedDetachRecord detach{{"a", "b"}, "h", 1};
    // The list is compared in order, so the same ids in another order make a different record,
    // just as they would encode to different bytes.
    EXPECT_FALSE(detach == TrustedProtectedDetachRecord({{"b", "a"}, "h", 1}));
    EXPECT_EQ(detach, TrustedProtectedDetachRecord({{"a", "b"}, "h", 1}));
}

}  // namespace trusted_protected_lifecycle_records_tests
}  // namespace orvel::trusted_core
