/*
 * Fixes the 4096-byte cartridge header, the digest that binds its fields together, and the keyed
 * JSON form. `sample` supplies one sound descriptor, and the tests compare it with constants or
 * damage its encoded header. Two digests protect the header: the checksum covers all its bytes,
 * while the binding covers the UUID, namespace and view. After a change `reseal` renews the
 * checksum alone, so a refusal that remains must come from another check. Values built through
 * `keyed` skip the constructor's checks, which is how `encode` gets to see unsound fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc::trusted_cartridge_descriptor_tests {
namespace {

using platform::crypto::Bytes;
using platform::crypto::Sha256;
using platform::crypto::Uuid;
using platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;
using Case = TrustedCartridgeError::Case;

// SHA-256 of "namespace" and of "view".
const std::string namespaceDigest = "9359f3bb2efa7aabd0264fb67fb1d99f91871778e9b887179d6b2debaa251ec6";
const std::string viewHash = "2bcb43cbc8f6b7ef66331532881143fcbae60a879db3a8fb853f645bb24c2b3c";
// Worked by hand over the 205-byte preimage of the descriptor below.
const std::string expectedBinding = "630067c5136acac0f33da8e78fe49cecacdd1f16aa35b43d880e556f11145cf0";

// The identifier contains letters, so upper and lower case give different texts. The tests depend
// on that, since the JSON form and the binding use different cases.
Uuid volumeUUID() { return *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"); }

// No binding is passed, so the constructor computes it from the other three values.
TrustedCartridgeDescriptor sample() { return TrustedCartridgeDescriptor(volumeUUID(), namespaceDigest, viewHash); }

// No value means that the action finished without an error. Exceptions of another type are not
// caught here and fail the test, so they cannot pass for a refusal.
std::optional<Case> failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TrustedCartridgeError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

void putLittleEndian(Bytes& header, std::size_t offset, std::uint32_t value) {
    // The lowest byte goes first, the reverse of the big-endian words in the sync payloads: 8192
    // is stored as 00 20 00 00.
    for (std::size_t i = 0; i < 4; ++i) header[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Recomputes the checksum at 128 over the header as it stands.
void reseal(Bytes& header) {
    // The checksum is defined over a header whose own 32 checksum bytes are zero. They must be
    // cleared before hashing, or the old value would enter the new digest and decoding would
    // refuse the result.
    std::fill_n(header.begin() + 128, 32, std::uint8_t{0});
    const auto digest = Sha256::hash(header);
    std::copy(digest.bytes.begin(), digest.bytes.end(), header.begin() + 128);
}

// Decoding from JSON takes the three texts as they are, so this builds descriptors that the
// constructor would refuse.
TrustedCartridgeDescriptor keyed(const std::string& ns, const std::string& view, const std::string& binding) {
    const Json json{{"volumeUUID", volumeUUID().uppercase()},
                    {"namespaceDigest", ns},
                    {"expectedViewHash", view},
                    {"bindingDigest", binding}};
    return TrustedCartridgeDescriptor::fromJson(JsonView(json));
}

TEST(TrustedCartridgeDescriptor, ConstantsAndErrorTexts) {
    EXPECT_EQ(std::string(TrustedCartridgeDescriptor::magic.begin(), TrustedCartridgeDescriptor::magic.end()),
              "QLBKFS01");
    EXPECT_EQ(TrustedCartridgeDescriptor::version, 1u);
    EXPECT_EQ(TrustedCartridgeDescriptor::headerBytes, 4096u);
    const std::vector<std::pair<Case, std::string>> texts{
        {Case::notBlockResource, "notBlockResource"}, {Case::invalidGeometry, "invalidGeometry"},
        {Case::shortRead, "shortRead"},               {Case::badMagic, "badMagic"},
        {Case::unsupportedVersion, "unsupportedVersion"}, {Case::invalidUUID, "invalidUUID"},
        {Case::invalidNamespace, "invalidNamespace"}, {Case::invalidView, "invalidView"},
        {Case::checksumMismatch, "checksumMismatch"}};
    // The position in the table must equal the numeric value of the case, so inserting or
    // reordering cases fails here even when their texts are right.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(texts[i].first), i);
        EXPECT_EQ(TrustedCartridgeError::text(texts[i].first), texts[i].second);
        EXPECT_STREQ(TrustedCartridgeError(texts[i].first).what(), texts[i].second.c_str());
    }
}

TEST(TrustedCartridgeDescriptor, BindingPreimageIs205BytesWithALowerCaseUUID) {
    const Bytes preimage = TrustedCartridgeDescriptor::bindingPreimage(volumeUUID(), namespaceDigest, viewHash);
    // The sum is 38 bytes of label, 36 of UUID and 64 for each of the two digests, plus three zero
    // separators: 38 + 36 + 128 + 3 = 205.
    ASSERT_EQ(preimage.size(), 205u);
    std::string expected("quillbank-trusted-cartridge-binding-v1");
    // Separators are appended one by one because a zero byte within a literal would end the text
    // at that point.
    expected.push_back('\0');
    expected += "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    expected.push_back('\0');
    expected += namespaceDigest;
    expected.push_back('\0');
    expected += viewHash;
    EXPECT_EQ(std::string(preimage.begin(), preimage.end()), expected);
    EXPECT_EQ(TrustedCartridgeDescriptor::bindingHash(volumeUUID(), namespaceDigest, viewHash), expectedBinding);
    EXPECT_EQ(sample().bindingDigest(), expectedBinding);
    // The same UUID read from lower case binds identically.
    EXPECT_EQ(TrustedCartridgeDescriptor::bindingHash(*Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
                                                      namespaceDigest, viewHash),
              expectedBinding);
}

TEST(TrustedCartridgeDescriptor, BindingHashAcceptsAnyTexts) {
    // With both digests empty the label and its separator (39), the UUID (36) and the two other
    // separators (2) remain, 77 bytes in all. The separators stay even when a field is empty.
    EXPECT_EQ(TrustedCartridgeDescriptor::bindingPreimage(volumeUUID(), "", "").size(), 39u + 36u + 2u);
    // The static functions do not check their texts; the format rules belong to the constructor
    // and to `encode`. The result is 64 hex characters whatever goes in.
    EXPECT_EQ(TrustedCartridgeDescriptor::bindingHash(volumeUUID(), "NS", "").size(), 64u);
}

TEST(TrustedCartridgeDescriptor, ConstructorChecksInOrder) {
    // One hex digit is replaced by another valid one: position 10 holds '6' and becomes '0'.
    // Length and alphabet stay right, so only the comparison with the computed binding can refuse
    // it.
    std::string oneOff = expectedBinding;
    oneOff[10] = oneOff[10] == '0' ? '1' : '0';
    std::string upperNamespace = namespaceDigest;
    // The cast to unsigned char is required, because `toupper` is undefined for negative character
    // values.
    for (auto& c : upperNamespace) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string upperBinding = expectedBinding;
    for (auto& c : upperBinding) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        std::string ns;
        std::string view;
        // An absent binding and an empty one are different inputs: the first is computed, the
        // second is compared and refused.
        std::optional<std::string> binding;
        std::optional<Case> expected;
    };
    // Rows with several bad fields pin the order namespace, view, binding, as the first bad field
    // decides the error. Digests must be exactly 64 lower-case hex characters. A wrong binding has
    // no case of its own and is reported as `checksumMismatch`, whether it is empty, in upper case
    // or off by a digit.
    const std::vector<Row> rows{
        {"valid without binding", namespaceDigest, viewHash, std::nullopt, std::nullopt},
        {"valid with binding", namespaceDigest, viewHash, expectedBinding, std::nullopt},
        {"upper-case namespace", upperNamespace, viewHash, std::nullopt, Case::invalidNamespace},
        {"63-char namespace", namespaceDigest.substr(1), viewHash, std::nullopt, Case::invalidNamespace},
        {"65-char namespace", namespaceDigest + "0", viewHash, std::nullopt, Case::invalidNamespace},
        {"non-hex namespace", std::string(63, 'a') + "g", viewHash, std::nullopt, Case::invalidNamespace},
        {"63-char view", namespaceDigest, viewHash.substr(1), std::nullopt, Case::invalidView},
        {"empty view", namespaceDigest, "", std::nullopt, Case::invalidView},
        {"namespace before view", "x", "y", std::nullopt, Case::invalidNamespace},
        {"view before binding", namespaceDigest, "y", "z", Case::invalidView},
        {"binding off by one character", namespaceDigest, viewHash, oneOff, Case::checksumMismatch},
        {"binding in upper case", namespaceDigest, viewHash, upperBinding, Case::checksumMismatch},
        {"empty binding", namespaceDigest, viewHash, "", Case::checksumMismatch},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failureOf([&] { TrustedCartridgeDescriptor(volumeUUID(), row.ns, row.view, row.binding); }),
                  row.expected)
            << row.name;
    }
}

TEST(TrustedCartridgeDescriptor, EncodeLaysOutTheHeader) {
    const Bytes header = sample().encode();
    ASSERT_EQ(header.size(), 4096u);
    // The first 32 bytes are the eight magic letters, version 1 and header size 4096 as
    // little-endian words (0x1000 gives 00 10 00 00), and then the 16 raw bytes of the UUID in the
    // order of its text.
    const Bytes prefix{'Q', 'L', 'B', 'K', 'F', 'S', '0', '1', 1, 0, 0, 0, 0, 0x10, 0, 0,
                       0x3f, 0x25, 0x04, 0xe0, 0x4f, 0x89, 0x41, 0xd3, 0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01};
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 32), prefix);
    using platform::encoding::hexLower;
    // Digests are stored as 32 raw bytes and not as 64 characters, which places namespace, view,
    // binding and checksum at 32, 64, 96 and 128.
    EXPECT_EQ(hexLower(platform::crypto::ByteView(header).subspan(32, 32)), namespaceDigest);
    EXPECT_EQ(hexLower(platform::crypto::ByteView(header).subspan(64, 32)), viewHash);
    EXPECT_EQ(hexLower(platform::crypto::ByteView(header).subspan(96, 32)), expectedBinding);
    // Worked independently over the same layout.
    EXPECT_EQ(hexLower(platform::crypto::ByteView(header).subspan(128, 32)),
              "107809f0cad2cde5528cf30ddb94b3eaf69b0c3d721700a969a3b78ca9f489cc");
    // Everything from 160 on is reserved and written as zero.
    EXPECT_TRUE(std::all_of(header.begin() + 160, header.end(), [](std::uint8_t b) { return b == 0; }));
    // One digest over the complete header catches a change anywhere in it, including places that
    // the checks above do not name.
    EXPECT_EQ(Sha256::hex(platform::crypto::ByteView(header)),
              "0b062e524867ed10343a92c6cfbea843fbbb120838c7927065b8de2c94c44e53");
}

TEST(TrustedCartridgeDescriptor, DecodeGivesBackAnEqualDescriptor) {
    const Bytes header = sample().encode();
    EXPECT_EQ(TrustedCartridgeDescriptor::decode(header), sample());
    // Decoding looks at the first 4096 bytes and ignores what follows, so a caller may pass a
    // larger read. The extra byte is 0xff to show that its value does not matter.
    Bytes longer = header;
    longer.push_back(0xff);
    EXPECT_EQ(TrustedCartridgeDescriptor::decode(longer), sample());
    // With 4095 bytes the length is refused before any field is examined, and the empty buffer
    // gives the same error.
    Bytes shorter(header.begin(), header.end() - 1);
    EXPECT_EQ(failureOf([&] { TrustedCartridgeDescriptor::decode(shorter); }), Case::shortRead);
    EXPECT_EQ(failureOf([&] { TrustedCartridgeDescriptor::decode(Bytes{}); }), Case::shortRead);
}

TEST(TrustedCartridgeDescriptor, DecodeRefusalsInOrder) {
    struct Row {
        const char* name;
        // Works on a fresh copy of the header and decides for itself whether to reseal, since that
        // choice determines which check is reached.
        std::function<void(Bytes&)> damage;
        Case expected;
    };
    // The order pinned here is magic, then version and header size, then checksum, then binding.
    // Resealed rows have a matching checksum, so their error comes from the field itself. In the
    // last three rows, bytes 100, 40 and 20 lie in the binding, the namespace and the UUID: the
    // checksum agrees, but the binding computed from the fields no longer equals the stored one,
    // and that is also reported as `checksumMismatch`.
    const std::vector<Row> rows{
        {"version 2, resealed", [](Bytes& h) { putLittleEndian(h, 8, 2); reseal(h); }, Case::unsupportedVersion},
        {"version 0, resealed", [](Bytes& h) { putLittleEndian(h, 8, 0); reseal(h); }, Case::unsupportedVersion},
        {"header size 8192, resealed", [](Bytes& h) { putLittleEndian(h, 12, 8192); reseal(h); },
         Case::unsupportedVersion},
        {"header size 4095, resealed", [](Bytes& h) { putLittleEndian(h, 12, 4095); reseal(h); },
         Case::unsupportedVersion},
        {"magic checked before version", [](Bytes& h) { h[7] = '2'; putLittleEndian(h, 8, 2); reseal(h); },
         Case::badMagic},
        {"lower-case magic", [](Bytes& h) { h[0] = 'q'; reseal(h); }, Case::badMagic},
        {"version checked before checksum", [](Bytes& h) { putLittleEndian(h, 8, 2); h[200] ^= 1; },
         Case::unsupportedVersion},
        {"checksum byte damaged", [](Bytes& h) { h[128] ^= 0x80; }, Case::checksumMismatch},
        {"binding replaced, resealed", [](Bytes& h) { h[100] ^= 1; reseal(h); }, Case::checksumMismatch},
        {"namespace replaced, resealed", [](Bytes& h) { h[40] ^= 1; reseal(h); }, Case::checksumMismatch},
        {"uuid replaced, resealed", [](Bytes& h) { h[20] ^= 1; reseal(h); }, Case::checksumMismatch},
    };
    for (const auto& row : rows) {
        // Encoding again for each row keeps the damage of one row from reaching the next.
        Bytes header = sample().encode();
        row.damage(header);
        EXPECT_EQ(failureOf([&] { TrustedCartridgeDescriptor::decode(header); }), row.expected) << row.name;
    }
}

TEST(TrustedCartridgeDescriptor, ReservedBytesAreCoveredByTheChecksumOnly) {
    Bytes header = sample().encode();
    // These are the last and the first reserved bytes, so both ends of the range are covered.
    header[4095] = 0x5a;
    header[160] = 0x01;
    EXPECT_EQ(failureOf([&] { TrustedCartridgeDescriptor::decode(header); }), Case::checksumMismatch);
    // Once the checksum is renewed the header decodes although its reserved bytes are not zero.
    // They are not part of the descriptor, so the result still equals `sample()`, and encoding it
    // again would write zeros there.
    reseal(header);
    EXPECT_EQ(TrustedCartridgeDescriptor::decode(header), sample());
}

TEST(TrustedCartridgeDescriptor, EveryBitFlipInTheHeaderIsRefused) {
    const Bytes header = sample().encode();
    Bytes damaged = header;
    for (std::size_t byte = 0; byte < header.size(); ++byte) {
        // Bytes 0 to 7 are the magic and 8 to 15 the version and header size, both checked before
        // the checksum. A flip from byte 16 on is caught by the checksum, which is why damage to
        // the UUID is not reported as `invalidUUID`.
        const Case expected = byte < 8 ? Case::badMagic : byte < 16 ? Case::unsupportedVersion : Case::checksumMismatch;
        for (int bit = 0; bit < 8; ++bit) {
            damaged[byte] ^= static_cast<std::uint8_t>(1u << bit);
            const auto failure = failureOf([&] { TrustedCartridgeDescriptor::decode(damaged); });
            // The byte is restored before the assertion, so each of the 32768 attempts differs
            // from the sound header in exactly one bit.
            damaged[byte] = header[byte];
            ASSERT_EQ(failure, expected) << "byte " << byte << " bit " << bit;
        }
    }
}

TEST(TrustedCartridgeDescriptor, KeyedFormIsPinnedAndDecodingDoesNotValidate) {
    // The exact text is compared: keys in alphabetical order, no blanks, and the UUID in upper
    // case. The binding is computed over the lower-case form, so the two spellings must not be
    // exchanged.
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(sample().toJson()),
              "{\"bindingDigest\":\"" + expectedBinding + "\",\"expectedViewHash\":\"" + viewHash +
                  "\",\"namespaceDigest\":\"" + namespaceDigest +
                  "\",\"volumeUUID\":\"3F2504E0-4F89-41D3-9A0C-0305E82C3301\"}");
    const Json json = sample().toJson();
    EXPECT_EQ(TrustedCartridgeDescriptor::fromJson(JsonView(json)), sample());

    // None of these three texts is a digest, and they come back unchanged; checking is left to
    // `encode`.
    const TrustedCartridgeDescriptor odd = keyed("NS", "", "binding");
    EXPECT_EQ(odd.namespaceDigest(), "NS");
    EXPECT_EQ(odd.expectedViewHash(), "");
    EXPECT_EQ(odd.bindingDigest(), "binding");
    // All four keys are required and must hold texts. Each is removed and then replaced by a
    // number in turn, and both give a JSON error, not a cartridge error.
    for (const char* key : {"volumeUUID", "namespaceDigest", "expectedViewHash", "bindingDigest"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(TrustedCartridgeDescriptor::fromJson(JsonView(missing)), JsonError) << key;
        Json wrongType = json;
        wrongType[key] = 1;
        EXPECT_THROW(TrustedCartridgeDescriptor::fromJson(JsonView(wrongType)), JsonError) << key;
    }
}

// A keyed value holds any texts; encoding must refuse them before laying
// anything out, so a digest of the wrong length never shifts later fields.
TEST(TrustedCartridgeDescriptor, EncodeChecksAKeyedValueFirst) {
    struct Row {
        const char* name;
        std::string ns;
        std::string view;
        // Unlike the constructor's table this is a plain text, because the keyed form has no way
        // to leave the binding out.
        std::string binding;
        Case expected;
    };
    // Wrong lengths matter most here, because the layout relies on 32-byte digests: a 31-byte
    // namespace would move the view from offset 64 to 63 if fields were simply appended. With 4000
    // bytes the three digests alone would fill the header up to 4096 and leave no room for the
    // checksum. The errors follow the constructor's order and cases.
    const std::vector<Row> rows{
        {"namespace 31 bytes of hex", namespaceDigest.substr(2), viewHash, expectedBinding, Case::invalidNamespace},
        {"namespace 33 bytes of hex", namespaceDigest + "00", viewHash, expectedBinding, Case::invalidNamespace},
        {"namespace 4000 bytes of hex", std::string(8000, 'a'), viewHash, expectedBinding, Case::invalidNamespace},
        {"namespace odd length", namespaceDigest.substr(1), viewHash, expectedBinding, Case::invalidNamespace},
        {"namespace empty", "", viewHash, expectedBinding, Case::invalidNamespace},
        {"view 33 bytes of hex", namespaceDigest, viewHash + "ab", expectedBinding, Case::invalidView},
        {"view 0 bytes", namespaceDigest, "", expectedBinding, Case::invalidView},
        {"view not hex", namespaceDigest, std::string(64, 'z'), expectedBinding, Case::invalidView},
        {"binding 33 bytes of hex", namespaceDigest, viewHash, expectedBinding + "00", Case::checksumMismatch},
        {"binding of other fields", namespaceDigest, viewHash, std::string(64, '0'), Case::checksumMismatch},
        {"binding not hex", namespaceDigest, viewHash, "zz", Case::checksumMismatch},
    };
    for (const auto& row : rows) {
        // Built outside `failureOf`, so a refusal while reading the JSON would fail the test
        // instead of being taken for the one expected from `encode`.
        const TrustedCartridgeDescriptor descriptor = keyed(row.ns, row.view, row.binding);
        EXPECT_EQ(failureOf([&] { (void)descriptor.encode(); }), row.expected) << row.name;
    }
    // The keyed form of a sound descriptor encodes exactly as the original.
    EXPECT_EQ(keyed(namespaceDigest, viewHash, expectedBinding).encode(), sample().encode());
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_cartridge_descriptor_tests
