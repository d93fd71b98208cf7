/*
 * Checks the byte-exact building blocks that digests and keys rest on: canonical JSON text, the
 * base64 SPKI form of public keys, and SHA-256 content identifiers. File content may be stored as
 * raw text or as a marker followed by base64, and the digest is taken over the logical bytes,
 * meaning the decoded payload when the marker form is strictly valid and the text itself
 * otherwise. The ContentDigests tests share two digest constants and use "aGk=", the base64 of
 * "hi", to show that both forms of one file have one digest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model::canonical_json_and_digests_tests {
namespace {

using Json = OrvelCanonicalJSON::Json;
using platform::crypto::Bytes;
using platform::crypto::toBytes;

TEST(OrvelCanonicalJSON, WritesItsOwnExamples) {
    struct Case {
        Json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json{{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})"},
        {Json{{"scopeId", 1}, {"schema_version", 2}, {"commit_object", 3}, {"commit_id", 4}},
         R"({"commit_id":4,"commit_object":3,"schema_version":2,"scopeId":1})"},
        {Json(1), "1"},
        {Json(1.0), "1"},
        {Json(-0.0), "0"},
        {Json(0.1), "0.1"},
        {Json(-12.25), "-12.25"},
        {Json(0.0001), "0.0001"},
        {Json(0.00001), "1e-05"},
        {Json(2.5e-07), "2.5e-07"},
        {Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json::array({1, true, 2.0}), "[1,true,2]"},
        {Json(""), R"("")"},
        {Json(nullptr), "null"},
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json("\t\x0b/\u00e9\x7f\"\\\b\f\n\r"), "\"\\t\\u000b/\u00e9\x7f\\\"\\\\\\b\\f\\n\\r\""},
        {Json{{"z", Json{{"y", Json::array({Json{{"b", 1}, {"a", nullptr}}})}}}}, R"({"z":{"y":[{"a":null,"b":1}]}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrvelCanonicalJSON::canonicalString(c.value), c.text) << c.value.dump();
        // The byte form must be exactly the UTF-8 of the string form, since a digest over one has
        // to match a digest over the other.
        EXPECT_EQ(OrvelCanonicalJSON::canonicalData(c.value), toBytes(c.text));
    }
}

TEST(OrvelCanonicalJSON, OrdersKeysByTheirNormalisedForm) {
    // "e" + combining acute normalises to U+00E9, which sorts after "f".
    const Json value{{"e\u0301", 1}, {"f", 2}};
    // Only the ordering uses the normalised key; the output keeps the two original code points.
    // Sorted by its raw bytes, "e" (0x65) would have come before "f" (0x66).
    EXPECT_EQ(OrvelCanonicalJSON::canonicalString(value), "{\"f\":2,\"e\u0301\":1}");
}

TEST(OrvelCanonicalJSON, FailsWholeOnUnwritableValues) {
    // The NaN sits in an array inside an object: one unwritable value at any depth makes the whole
    // call throw, and no partial text is returned.
    const std::vector<std::pair<Json, OrvelE2EEError>> cases = {
        {Json(std::numeric_limits<double>::infinity()), OrvelE2EEError::malformed("non-finite JSON number")},
        {Json{{"a", Json::array({1, std::nan("")})}}, OrvelE2EEError::malformed("non-finite JSON number")},
        {Json::binary({1, 2}), OrvelE2EEError::malformed("unsupported JSON value binary")},
        {Json(std::string("\xff")), OrvelE2EEError::malformed("JSON text is not valid UTF-8")},
    };
    for (const auto& [value, error] : cases) {
        try {
            (void)OrvelCanonicalJSON::canonicalString(value);
            // Without this, a call that throws nothing would pass unnoticed.
            ADD_FAILURE() << "no error for " << error.what();
        } catch (const OrvelE2EEError& e) {
            EXPECT_EQ(e, error);
        }
    }
}

// Joins the 12-byte prefix and keyLength copies of fill, then encodes the result as base64. The
// array-reference parameter makes the compiler insist on a prefix of exactly 12 bytes. A keyLength
// other than 32 builds a key of the wrong size.
std::string spki(const std::uint8_t (&prefix)[12], std::uint8_t fill, std::size_t keyLength = 32) {
    Bytes der(std::begin(prefix), std::end(prefix));
    der.insert(der.end(), keyLength, fill);
    return platform::encoding::base64Encode(der);
}

TEST(OrvelSPKI, ReadsAndWritesKeys) {
    const Bytes raw(32, 0x42);
    const std::string text = OrvelSPKI::x25519SPKIDerBase64(raw);
    // 12 prefix bytes and 32 key bytes make 44, and base64 writes each started group of 3 as 4
    // characters: 15 groups, 60 characters.
    EXPECT_EQ(text.size(), 60u);
    EXPECT_EQ(OrvelSPKI::x25519RawPublic(text), raw);
    EXPECT_EQ(OrvelSPKI::ed25519RawPublic(spki(OrvelSPKI::ed25519Prefix, 7)), Bytes(32, 7));

    // The calls are wrapped so that they run, and throw, inside the loop's try block and not while
    // the table is being built.
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // A key of 31 or 33 bytes gets the same message as a foreign prefix. A single trailing newline
    // already makes the text invalid base64, and the message names the key type that was asked
    // for.
    const std::vector<Case> cases = {
        {[] { OrvelSPKI::x25519RawPublic(spki(OrvelSPKI::ed25519Prefix, 1)); },
         "X25519 public DER has unexpected SPKI prefix"},
        {[] { OrvelSPKI::x25519RawPublic(spki(OrvelSPKI::x25519Prefix, 1, 31)); },
         "X25519 public DER has unexpected SPKI prefix"},
        {[] { OrvelSPKI::x25519RawPublic(spki(OrvelSPKI::x25519Prefix, 1, 33)); },
         "X25519 public DER has unexpected SPKI prefix"},
        {[] { OrvelSPKI::x25519RawPublic(spki(OrvelSPKI::x25519Prefix, 1) + "\n"); }, "X25519 public DER is not base64"},
        {[] { OrvelSPKI::ed25519RawPublic("***"); }, "Ed25519 public DER is not base64"},
        {[] { OrvelSPKI::x25519SPKIDerBase64(Bytes(31, 0)); }, "X25519 raw public key is not 32 bytes"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const OrvelE2EEError& e) {
            EXPECT_EQ(e, OrvelE2EEError::malformed(c.text));
        }
    }
}

// The digest of zero bytes, confirmed against Sha256::hex in the next test.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string hiDigest = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";  // "hi"

TEST(ContentDigests, NormalisesAdvertisedIdentifiers) {
    std::string upper = hiDigest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string advertised;
        std::optional<std::string> normalised;
    };
    // Prefix and hex digits are accepted in either letter case, and the result is bare lowercase
    // hex. Both prefixes may appear together, but only with "sha256:" first; the other order gives
    // nullopt. What remains must be exactly 64 hex digits: the rows try 63, 65, and 64 with a "g"
    // among them.
    const std::vector<Case> cases = {
        {hiDigest, hiDigest},
        {"SHA-256:" + upper, hiDigest},
        {"sha256:sha-256:" + hiDigest, hiDigest},
        {"sha-256:sha256:" + hiDigest, std::nullopt},
        {hiDigest.substr(1), std::nullopt},
        {hiDigest + "0", std::nullopt},
        {hiDigest.substr(1) + "g", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Sha256::normalizedHexDigest(c.advertised), c.normalised) << c.advertised;
    EXPECT_EQ(Sha256::hex({}), emptyDigest);
}

TEST(ContentDigests, VerifiesFetchedBytes) {
    using R = ContentFetchVerifier::Result;
    const std::string marker(OrvelFileBytes::binaryPrefix);
    struct Case {
        std::string bytes;
        std::string advertised;
        R result;
    };
    // A mismatch carries the advertised text exactly as it was given, even "nonsense", followed by
    // the digest computed from the bytes. With a line break after the base64, the payload no
    // longer decodes strictly, so the digest covers the marker text itself.
    const std::vector<Case> cases = {
        {"hi", hiDigest, R::verified()},
        {"hi", "sha256:" + hiDigest, R::verified()},
        {marker + "aGk=", hiDigest, R::verified()},  // the decoded payload, not the text
        {marker + "aGk=\n", hiDigest, R::mismatch(hiDigest, Sha256::hex(platform::crypto::bytesOf(marker + "aGk=\n")))},
        {"hi", "nonsense", R::mismatch("nonsense", hiDigest)},
        {"", hiDigest, R::mismatch(hiDigest, emptyDigest)},
        {std::string("\xff") + marker, emptyDigest,
         R::mismatch(emptyDigest, Sha256::hex(platform::crypto::bytesOf(std::string("\xff") + marker)))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContentFetchVerifier::verify(platform::crypto::bytesOf(c.bytes), c.advertised), c.result) << c.bytes;
    }
}

TEST(ContentDigests, FetchedBytesCarryTheirLogicalBytes) {
    // The logical bytes are what a content client hands on, and their digest
    // is the one the verifier computes for the same fetched bytes.
    const std::string marker(OrvelFileBytes::binaryPrefix);
    // The explicit length is needed because the first byte is zero; without it the string would
    // end there and be empty.
    const std::string binary("\x00\x01\xfe\xff", 4);
    struct Case {
        std::string fetched;
        std::string logical;
    };
    // The marker counts only at the very start, and what follows must be strict base64, otherwise
    // the input comes back unchanged. In "aGk=" the last letter has the value 36 (100100), whose
    // low two bits carry no data; "l" is 37 (100101), which sets one of them, so "aGl=" is
    // refused.
    const std::vector<Case> cases = {
        {marker + platform::encoding::base64Encode(platform::crypto::bytesOf(binary)), binary},
        {marker + "aGk=", "hi"},
        {marker, ""},                            // the bare marker: the empty file
        {marker + "aGk=\n", marker + "aGk=\n"},  // a line break: not base64, the bytes as they are
        {marker + "aGk", marker + "aGk"},        // padding missing
        {marker + "aGl=", marker + "aGl="},      // unused bits set: not strict
        {"__orvel_binary_v1__:aGk=", "__orvel_binary_v1__:aGk="},
        {" " + marker + "aGk=", " " + marker + "aGk="},
        {"aGk=", "aGk="},  // looks like base64, but no marker
        {std::string("\xff") + marker + "aGk=", std::string("\xff") + marker + "aGk="},
        {"", ""},
    };
    for (const auto& c : cases) {
        const Bytes fetched = toBytes(c.fetched);
        const Bytes logical = OrvelFileBytes::logicalBytes(fetched);
        EXPECT_EQ(logical, toBytes(c.logical)) << c.fetched;
        // Ties three paths together: the object's content id, the hash of its logical bytes and
        // the verifier's verdict must agree for each row, whether or not the payload was decoded.
        EXPECT_EQ(OrvelFileBytes::objectContentId(platform::crypto::ByteView(fetched)), Sha256::hex(logical))
            << c.fetched;
        EXPECT_TRUE(ContentFetchVerifier::verify(fetched, Sha256::hex(logical)).isVerified()) << c.fetched;
    }
}

TEST(ContentDigests, VerdictOnAKnownDigest) {
    using R = ContentFetchVerifier::Result;
    EXPECT_EQ(ContentFetchVerifier::verifyDigest(hiDigest, "SHA-256:" + hiDigest), R::verified());
    // The arguments change places: verifyDigest takes the computed digest first, while mismatch
    // lists the advertised one first. Swapping them would report the two the wrong way round.
    EXPECT_EQ(ContentFetchVerifier::verifyDigest(hiDigest, emptyDigest), R::mismatch(emptyDigest, hiDigest));
    EXPECT_EQ(ContentFetchVerifier::verifyDigest(hiDigest, "SHA256:" + hiDigest.substr(1)),
              R::mismatch("SHA256:" + hiDigest.substr(1), hiDigest));
}

TEST(ContentDigests, StoredStrings) {
    const std::string marker(OrvelFileBytes::binaryPrefix);
    EXPECT_EQ(OrvelFileBytes::decodeStoredString("aGk="), toBytes("aGk="));
    EXPECT_EQ(OrvelFileBytes::decodeStoredString(marker), Bytes{});
    EXPECT_EQ(OrvelFileBytes::decodeStoredString(marker + "aGk="), toBytes("hi"));
    // decodeStoredString is the strict reader: text that has the marker but bad base64 throws,
    // where logicalBytes hands such input back unchanged.
    EXPECT_THROW(OrvelFileBytes::decodeStoredString(marker + "a Gk="), OrvelFileBytesError);
    EXPECT_EQ(OrvelFileBytes::objectContentId(std::string_view(marker + "aGk=")), hiDigest);
    // objectContentId does not throw for the same kind of damage; it hashes the whole stored text,
    // marker included.
    EXPECT_EQ(OrvelFileBytes::objectContentId(std::string_view(marker + "!")),
              Sha256::hex(platform::crypto::bytesOf(marker + "!")));
}

}  // namespace
}  // namespace orvel::sync_model::canonical_json_and_digests_tests
