/*
 * Checks the canonical JSON text that migration records are written in, together with the schema
 * versions, errors and limits used beside it. Two local record shapes describe their fields
 * through compatibilityFields(), and the tests encode them, compare the result with literal text,
 * and decode it back. Other tests feed altered JSON to the decoder to fix which shape faults it
 * refuses and which contents it lets through. The expected texts are written out byte by byte
 * because digests are taken over this output, so a change in key order, escaping or Base64 form
 * would change them.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationError.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationLimits.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFrozenCaptureReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedSignedCompatibilityMigrationRelationshipV2.hpp"
#include "OrvelTrustedCoreServiceTests/CompatibilityMigrationTestSupport.hpp"

namespace orvel::trusted_core_service::compatibility_conventions_tests {

using Canonical = TrustedCompatibilityMigrationCanonical;
using Error = TrustedCompatibilityMigrationError;

// A record shaped like the migration records: fields declared out of key
// order, a nested record, a byte string and a list.
struct Inner {
    std::string zeta;
    std::int64_t Alpha = 0;
    static constexpr auto compatibilityFields() {
        // Zeta is listed before Alpha on purpose: the expected output has Alpha first, so a writer
        // that followed the declared order would fail the test below.
        return std::tuple{compatibilityField("zeta", &Inner::zeta), compatibilityField("Alpha", &Inner::Alpha)};
    }
    friend bool operator==(const Inner& a, const Inner& b) { return compatibilityEqual(a, b); }
};

struct Outer {
    std::string path;
    Inner inner;
    platform::crypto::Bytes signature;
    std::vector<std::string> ids;
    std::uint64_t large = 0;
    static constexpr auto compatibilityFields() {
        // The text given here is the JSON key, and the member pointer says where the value is read
        // from or stored. A record member left out of this list would not reach the JSON.
        return std::tuple{compatibilityField("path", &Outer::path), compatibilityField("inner", &Outer::inner),
                          compatibilityField("signature", &Outer::signature), compatibilityField("ids", &Outer::ids),
                          compatibilityField("large", &Outer::large)};
    }
    friend bool operator==(const Outer& a, const Outer& b) { return compatibilityEqual(a, b); }
};

TEST(TrustedCompatibilityMigrationCanonical, WritesSortedKeysBareSolidusAndPaddedBase64) {
    // The two signature bytes are 16 bits, which need three Base64 characters and one padding
    // character: 01 02 becomes AQI=. UINT64_MAX has to appear with all its digits, because a
    // writer going through a double would round it to 18446744073709551616.
    const Outer value{"a/b/c", {"z/", -7}, {0x01, 0x02}, {"x", "y/z"}, UINT64_MAX};
    EXPECT_EQ(Canonical::data(value),
              R"({"ids":["x","y/z"],"inner":{"Alpha":-7,"zeta":"z/"},"large":18446744073709551615,)"
              R"("path":"a/b/c","signature":"AQI="})");
    // Empty values are still written with their keys. Leaving them out would break the round trip,
    // since the decoder treats an absent key as an error.
    const Outer empty{};
    EXPECT_EQ(Canonical::data(empty), R"({"ids":[],"inner":{"Alpha":0,"zeta":""},"large":0,"path":"","signature":""})");
    EXPECT_EQ(Canonical::decode<Outer>(Canonical::data(value)), value);
    EXPECT_TRUE(Canonical::decode<Outer>(Canonical::data(empty)).signature.empty());
}

// A flat record whose keys need the sorted-keys collation (numbers by value,
// letters without case) and whose texts need the writer's quoting.
enum class FlatKind { first, second };

}  // namespace orvel::trusted_core_service::compatibility_conventions_tests

namespace orvel::trusted_core_service {
// A specialization has to sit in a namespace that encloses the primary template, which is why the
// test namespace is closed and reopened around it. It must also come before the first use that
// writes a FlatKind.
template <>
struct TrustedCompatibilityEnumTexts<compatibility_conventions_tests::FlatKind> {
    // Texts are matched to enumerators by position: FlatKind::first has value 0 and is written as
    // "first/kind". Reordering either list alone would change what is written. The slash makes
    // enum texts go through the solidus rule too.
    static constexpr std::array<std::string_view, 2> texts{"first/kind", "second"};
};
}  // namespace orvel::trusted_core_service

namespace orvel::trusted_core_service::compatibility_conventions_tests {

// In plain byte order slot10 would precede slot9 and Beta would precede alpha; the collation
// expected below reverses both pairs. The string_view member does not own its text, so whatever it
// points at must outlive the record. The literals used in these cases do.
struct Flat {
    std::string slot10;
    std::string_view slot9;
    std::int64_t Beta = 0;
    std::uint64_t alpha = 0;
    std::uint32_t gamma = 0;
    FlatKind kind = FlatKind::first;
    static constexpr auto compatibilityFields() {
        return std::tuple{compatibilityField("slot10", &Flat::slot10), compatibilityField("slot9", &Flat::slot9),
                          compatibilityField("Beta", &Flat::Beta), compatibilityField("alpha", &Flat::alpha),
                          compatibilityField("gamma", &Flat::gamma), compatibilityField("kind", &Flat::kind)};
    }
};

TEST(TrustedCompatibilityMigrationCanonical, FlatRecordsWriteTheSameBytesWithoutAJsonValue) {
    // The rows cover the integer extremes, quotes and reverse solidus, control characters, DEL, an
    // accented letter and the line separator U+2028. These are the places where two separate
    // quoting routines are most likely to disagree.
    const std::vector<Flat> cases{
        {"a/b", "plain", INT64_MIN, UINT64_MAX, UINT32_MAX, FlatKind::first},
        {"quote \" and \\ reverse solidus", "tab\tnew\nline \x01 del \x7F", -1, 0, 0, FlatKind::second},
        {"caf\xC3\xA9 \xE2\x80\xA8", "", 0, 1, 2, FlatKind::first},
    };
    for (const auto& flat : cases) {
        // Starting from a non-empty string shows that appendFlat adds to its output and does not
        // clear what the caller has already collected.
        std::string written = "prefix";
        Canonical::appendFlat(flat, written);
        EXPECT_EQ(written, "prefix" + Canonical::data(flat));
    }
    // The loop only proves that the two writers agree with each other. This literal ties them to
    // fixed bytes, so both drifting in the same way would still be noticed.
    EXPECT_EQ(Canonical::data(cases[0]), R"({"alpha":18446744073709551615,"Beta":-9223372036854775808,)"
                                         R"("gamma":4294967295,"kind":"first/kind","slot9":"plain","slot10":"a/b"})");
    // The byte FF cannot occur in UTF-8, so the text has no JSON form and the writer must throw
    // instead of emitting a damaged string. What the output holds after the throw is not checked.
    std::string refused;
    EXPECT_THROW(Canonical::appendFlat(Flat{"\xFF", "", 0, 0, 0, FlatKind::first}, refused), platform::json::JsonError);
}

TEST(TrustedCompatibilityMigrationCanonical, IsOneEncoderForTheProcess) {
    const auto& encoder = Canonical::encoder();
    // Comparing addresses, not contents, is what proves that repeated calls hand out the same
    // encoder object.
    EXPECT_EQ(&encoder, &Canonical::encoder());
    EXPECT_EQ(encoder.options().keyOrder, platform::json::KeyOrder::platformSorted);
    // With slash escaping on, a/b would be written as a\/b. That is equally valid JSON but
    // different bytes, and so a different digest.
    EXPECT_FALSE(encoder.options().escapeSlash);
}

TEST(TrustedCompatibilityMigrationCanonical, DigestIsBareLowercaseSha256) {
    // The result is the 64 hex digits alone, with no algorithm name in front. Code comparing
    // digests as text relies on that form and on the lower case.
    EXPECT_EQ(Canonical::digest("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
    EXPECT_EQ(Canonical::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TrustedCompatibilityMigrationCanonical, DecodingChecksShapeOnly) {
    // This text is valid and also carries a key that Outer does not list, so unknown members are
    // skipped. It serves as the baseline from which most cases below differ in one spot.
    const std::string good =
        R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p","signature":"","extra":null})";
    EXPECT_EQ(Canonical::decode<Outer>(good).large, 5u);
    struct Case {
        const char* name;
        std::string text;
        platform::json::JsonError::Case expected;
    };
    // The integer limits are probed one step outside: 18446744073709551616 is 2^64 and
    // 9223372036854775808 is 2^63. The Base64 rows insist on one spelling per byte string. AQJ=
    // ends in J, 001001, whose last two bits belong to no byte; a lenient decoder would read it as
    // the same bytes as AQI=.
    const std::vector<Case> cases{
        {"missing key", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p"})",
         platform::json::JsonError::Case::missingKey},
        {"null text", R"({"ids":[],"inner":{"Alpha":1,"zeta":null},"large":5,"path":"p","signature":""})",
         platform::json::JsonError::Case::wrongType},
        {"fraction", R"({"ids":[],"inner":{"Alpha":1.5,"zeta":""},"large":5,"path":"p","signature":""})",
         platform::json::JsonError::Case::fractional},
        {"negative unsigned", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":-1,"path":"p","signature":""})",
         platform::json::JsonError::Case::outOfRange},
        {"unsigned beyond 64 bits",
         R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":18446744073709551616,"path":"p","signature":""})",
         platform::json::JsonError::Case::outOfRange},
        {"unpadded Base64", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p","signature":"AQI"})",
         platform::json::JsonError::Case::wrongType},
        {"Base64 padding beyond what is needed",
         R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p","signature":"A==="})",
         platform::json::JsonError::Case::wrongType},
        {"Base64 with unused bits set", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p","signature":"AQJ="})",
         platform::json::JsonError::Case::wrongType},
        {"Base64 with a line break",
         R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p","signature":"AQID\nBA=="})",
         platform::json::JsonError::Case::wrongType},
        {"URL-safe Base64 alphabet", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p","signature":"-_8="})",
         platform::json::JsonError::Case::wrongType},
        {"Base64 as a number", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"path":"p","signature":4})",
         platform::json::JsonError::Case::wrongType},
        {"signed beyond 64 bits",
         R"({"ids":[],"inner":{"Alpha":9223372036854775808,"zeta":""},"large":5,"path":"p","signature":""})",
         platform::json::JsonError::Case::outOfRange},
        {"null number", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":null,"path":"p","signature":""})",
         platform::json::JsonError::Case::wrongType},
        {"repeated key", R"({"ids":[],"inner":{"Alpha":1,"zeta":""},"large":5,"large":6,"path":"p","signature":""})",
         platform::json::JsonError::Case::duplicateKey},
        {"array for object", R"([])", platform::json::JsonError::Case::wrongType},
    };
    // Each case runs to the end even if an earlier one failed, because ADD_FAILURE records the
    // problem without leaving the loop. An exception of another type is not caught here and fails
    // the whole test.
    for (const auto& c : cases) {
        try {
            (void)Canonical::decode<Outer>(c.text);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const platform::json::JsonError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.name << ": " << error.what();
        }
    }
}

TEST(TrustedCompatibilityMigrationCanonical, TextsCompareByCanonicalEquivalence) {
    // Both texts show the same word: C3 A9 is the single code point U+00E9, while 65 CC 81 is the
    // letter e followed by the combining acute U+0301.
    Outer precomposed{"caf\xC3\xA9", {}, {}, {}, 0};
    Outer decomposed{"cafe\xCC\x81", {}, {}, {}, 0};
    EXPECT_EQ(precomposed, decomposed);
    // Equal records may therefore have different canonical bytes and different digests. Equality
    // of records must not be used as proof that their digests match, nor the other way round for
    // inequality.
    EXPECT_NE(Canonical::data(precomposed), Canonical::data(decomposed));
    // Dropping the accent altogether gives a different text, so the comparison is not simply
    // ignoring marks.
    decomposed.path = "cafe";
    EXPECT_FALSE(precomposed == decomposed);
}

// The version a record type writes, and that decoding a record takes any
// version it is given without comparing it with that constant.
template <typename Record>
void checkSchemaVersion(const Record& sample, std::int64_t expected, const char* name) {
    EXPECT_EQ(Record::schemaVersion, expected) << name;
    EXPECT_EQ(sample.version, expected) << name;
    // Zero, a negative number and the next version up stand for values a reader might be expected
    // to refuse. Decoding keeps each as written, so a caller that cares about the version has to
    // compare it itself.
    for (const std::int64_t written : {std::int64_t{0}, expected + 1, std::int64_t{-1}}) {
        const auto decoded = Canonical::decode<Record>(
            compatibility_test_support::withMember(sample, "schemaVersion", CompatibilityJson(written)));
        EXPECT_EQ(decoded.version, written) << name;
    }
}

TEST(TrustedCompatibilityMigrationCanonical, SchemaVersionConstantsAreWrittenAndNotCheckedOnDecode) {
    using namespace compatibility_test_support;
    // One relationship supplies two samples, itself and the enrolment nested inside it, so the
    // derived versions are checked on records produced by the basis.
    const auto relationship = sampleBasis().relationship(hex64('0'));
    const TrustedCompatibilityOfflineFreezeReceipt freeze{TrustedCompatibilityOfflineFreezeReceipt::schemaVersion,
                                                          "txn", "boot", 501, hex64('1'),
                                                          TrustedCompatibilityFreezeKind::offlineNextBoot, hex64('2'),
                                                          hex64('3')};
    const TrustedCompatibilityFrozenCaptureReceipt capture{
        TrustedCompatibilityFrozenCaptureReceipt::schemaVersion, hex64('4'), freeze, sampleInventory(), hex64('5'),
        hex64('6'), 0, hex64('7'), 0, 0, 0, 0, hex64('8'), hex64('9')};
    // The versions are repeated here as literals on purpose. Changing a schemaVersion constant
    // makes this test fail until the new number is entered here as well.
    checkSchemaVersion(sampleInventory(), 7, "inventory");
    checkSchemaVersion(TrustedCompatibilitySourceSnapshot{TrustedCompatibilitySourceSnapshot::schemaVersion,
                                                          sampleInventory(), {}, {}, {}},
                       4, "snapshot");
    checkSchemaVersion(sampleProfile(), 3, "profile");
    checkSchemaVersion(relationship.targetEnrollment, 1, "enrollment");
    checkSchemaVersion(relationship, 4, "relationship");
    checkSchemaVersion(freeze, 1, "offline freeze receipt");
    checkSchemaVersion(capture, 3, "frozen capture receipt");
}

TEST(TrustedCompatibilityMigrationError, EqualityIsCaseAndPayload) {
    EXPECT_EQ(Error::invalidSource("r"), Error::invalidSource("r"));
    EXPECT_FALSE(Error::invalidSource("r") == Error::limitExceeded("r"));
    // The same case with another reason is a different error, so callers comparing errors must
    // supply the exact reason too.
    EXPECT_FALSE(Error::invalidSource("r") == Error::invalidSource("s"));
    // Reasons are texts: two spellings of one text are one reason.
    EXPECT_EQ(Error::limitExceeded("caf\xC3\xA9"), Error::limitExceeded("cafe\xCC\x81"));
    EXPECT_EQ(Error::ioFailure(ENOENT), Error::ioFailure(ENOENT));
    EXPECT_FALSE(Error::ioFailure(ENOENT) == Error::ioFailure(EACCES));
    // Two numbers travel with this case and both take part in equality; the next two checks change
    // one at a time.
    EXPECT_EQ(Error::legacyTransactionRequiresOperatorRollback(3, 6),
              Error::legacyTransactionRequiresOperatorRollback(3, 6));
    EXPECT_FALSE(Error::legacyTransactionRequiresOperatorRollback(3, 6) ==
                 Error::legacyTransactionRequiresOperatorRollback(3, 7));
    EXPECT_FALSE(Error::legacyTransactionRequiresOperatorRollback(3, 6) ==
                 Error::legacyTransactionRequiresOperatorRollback(4, 6));
    EXPECT_EQ(Error::of(Error::Case::stagingCorrupt), Error::of(Error::Case::stagingCorrupt));
    EXPECT_FALSE(Error::of(Error::Case::stagingCorrupt) == Error::of(Error::Case::targetMismatch));
    // ioFailure carries an error number, so of(), which takes only a case, has nothing to fill it
    // with and throws. Cases with a payload are made through their own factories.
    EXPECT_THROW((void)Error::of(Error::Case::ioFailure), std::invalid_argument);
    // A text payload is rendered in quotes and a numeric one bare, as the ioFailure line below
    // shows.
    EXPECT_EQ(Error::invalidSource("timestamp fidelity coverage").rendered(),
              "invalidSource(\"timestamp fidelity coverage\")");
    EXPECT_EQ(Error::ioFailure(2).rendered(), "ioFailure(2)");
}

TEST(TrustedCompatibilityMigrationLimits, CeilingsAndFieldwiseEquality) {
    // The shifts come to 8,796,093,022,208 bytes (8 TiB) and 268,435,456 bytes (256 MiB). The ULL
    // suffix matters, since shifting a 32-bit value by 43 places would be undefined.
    EXPECT_EQ(TrustedCompatibilityMigrationLimits::maximumAggregateBytes, 1ULL << 43);
    EXPECT_EQ(TrustedCompatibilityMigrationLimits::maximumAggregateRetainedBytes, 1ULL << 28);
    // The ten values differ from one another, and 11 below is not among them, so changing a single
    // ceiling is enough to make the copies unequal.
    const TrustedCompatibilityMigrationLimits a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto b = a;
    EXPECT_EQ(a, b);
    b.maximumSidecarBytes = 11;
    EXPECT_FALSE(a == b);
}

}  // namespace orvel::trusted_core_service::compatibility_conventions_tests
