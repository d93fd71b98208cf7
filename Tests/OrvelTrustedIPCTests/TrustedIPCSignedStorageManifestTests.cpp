/*
 * Tests two parts of reading signed storage manifests: getting a raw Ed25519 key out of its Base64
 * SubjectPublicKeyInfo text, and turning manifests into canonical JSON and back. The key reader
 * accepts one exact form, a fixed 12-byte header followed by 32 key bytes in unbroken standard
 * Base64, and the tests alter good input piece by piece to prove it. Manifests go through
 * jsonObject() and canonicalData() to bytes, and decodeJSON() brings them back. Decoding is more
 * lenient than encoding, so a successful decode does not mean the input was canonical; comparing
 * the re-encoded bytes shows that.
 */
#include <gtest/gtest.h>

#include <map>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSPKI.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSignedStorageManifest.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TrustedSyncAgentTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_ipc_signed_storage_manifest_tests {
namespace {

using namespace testing;
using platform::encoding::base64Encode;

// Turns bytes into a string so that canonical output can be compared with a literal and is
// readable when a test fails.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(TrustedIPCSPKI, PrefixIsTheEd25519SubjectPublicKeyInfoHeader) {
    // The header is constant because an Ed25519 key has a fixed size: its length bytes already
    // count the 32 key bytes, 12 + 32 = 44 in total. A reader can therefore compare these bytes
    // directly instead of parsing the structure.
    EXPECT_EQ(platform::encoding::hexLower(Bytes(TrustedIPCSPKI::ed25519Prefix.begin(), TrustedIPCSPKI::ed25519Prefix.end())),
              "302a300506032b6570032100");
}

// The Ed25519 public key of RFC 8410's example: its PEM body is the Base64
// of 30 2a 30 05 06 03 2b 65 70 03 21 00 and the 32 key bytes.
TEST(TrustedIPCSPKI, ReadsTheEd25519KeyOfRFC8410) {
    const std::string pemBody = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
    const auto key = TrustedIPCSPKI::ed25519RawPublic(pemBody);
    EXPECT_EQ(platform::encoding::hexLower(Bytes(key.begin(), key.end())),
              "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
    const Bytes der = platform::encoding::base64Decode(pemBody);
    EXPECT_EQ(platform::encoding::hexLower(Bytes(der.begin(), der.begin() + 12)), "302a300506032b6570032100");
    // The same key bytes behind the X25519 identifier 1.3.101.110 (2b 65 6e).
    Bytes x25519 = der;
    // Index 8 is the last byte of the object identifier, 70 for Ed25519. The length and the key
    // bytes stay as they were, so the header alone gives the wrong algorithm away.
    x25519[8] = 0x6e;
    EXPECT_THROW(TrustedIPCSPKI::ed25519RawPublic(base64Encode(x25519)), TrustedIPCValidationError);
    // Even a single line break after otherwise valid text is refused, so a caller has to pass the
    // PEM body already joined and trimmed.
    EXPECT_THROW(TrustedIPCSPKI::ed25519RawPublic(pemBody + "\n"), TrustedIPCValidationError);
    EXPECT_THROW(TrustedIPCSPKI::ed25519RawPublic(pemBody.substr(0, 40) + "\r\n" + pemBody.substr(40)),
                 TrustedIPCValidationError);
}

TEST(TrustedIPCSPKI, YieldsTheRawKeyOfAGeneratedKey) {
    // The key comes from a fixed seed, and spkiDER() wraps its public half. Reading it back must
    // give the same raw bytes as deriving the public key directly.
    const auto key = signerKey(evidenceSeed);
    const auto publicKey = ed25519::publicKeyFor(key);
    EXPECT_EQ(TrustedIPCSPKI::ed25519RawPublic(base64Encode(spkiDER(key))), publicKey);
    // The raw key verifies what the private key signed, and nothing else.
    const Bytes message = bytesOf("{\"a\":1}");
    const Bytes signature = signatureOver(key, message);
    const auto raw = TrustedIPCSPKI::ed25519RawPublic(base64Encode(spkiDER(key)));
    EXPECT_TRUE(ed25519::verify(ByteView(raw), message, signature));
    // Same key and signature, with one character of the message changed from 1 to 2.
    EXPECT_FALSE(ed25519::verify(ByteView(raw), bytesOf("{\"a\":2}"), signature));
}

TEST(TrustedIPCSPKI, RefusesEveryOtherForm) {
    // Known good input. The cases below that derive from it each change one thing, so a refusal
    // can be traced to that change.
    const Bytes good = spkiDER(signerKey(evidenceSeed));
    const std::string goodText = base64Encode(good);
    struct Case {
        std::string name;
        std::string text;
    };
    // The first entries damage only the text around or inside valid Base64. The later ones are
    // valid Base64 of the wrong bytes: one byte short of 44, one too many, only the 12-byte
    // header, or only the 32-byte key.
    std::vector<Case> cases{
        {"trailing line break", goodText + "\n"},
        {"leading space", " " + goodText},
        {"line break inside", goodText.substr(0, 20) + "\n" + goodText.substr(20)},
        {"not base64", "not base64!"},
        {"empty", ""},
        {"43 bytes", base64Encode(Bytes(good.begin(), good.end() - 1))},
        {"45 bytes", base64Encode([&] {
             Bytes longer = good;
             longer.push_back(0);
             return longer;
         }())},
        {"prefix alone", base64Encode(Bytes(good.begin(), good.begin() + 12))},
        {"raw key alone", base64Encode(Bytes(good.begin() + 12, good.end()))},
    };
    {
        Bytes x25519 = good;  // object identifier 1.3.101.110
        x25519[8] = 0x6e;
        cases.push_back({"X25519 key", base64Encode(x25519)});
    }
    // Flips the lowest bit of one header byte at a time, for example 70 to 71 at index 8, so a
    // reader that skips some header byte fails the case with that index.
    for (std::size_t at = 0; at < TrustedIPCSPKI::ed25519Prefix.size(); ++at) {
        Bytes changed = good;
        changed[at] ^= 0x01;
        cases.push_back({"prefix byte " + std::to_string(at), base64Encode(changed)});
    }
    {
        std::string urlSafe = goodText;  // the URL-safe alphabet is not standard Base64
        for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
        // The case is added only if the text contains a plus sign or a slash. Without either, the
        // replacement changes nothing, and the still valid text would be accepted and fail the
        // loop below.
        if (urlSafe != goodText) cases.push_back({"url-safe alphabet", urlSafe});
    }
    for (const auto& c : cases) {
        EXPECT_THROW(TrustedIPCSPKI::ed25519RawPublic(c.text), TrustedIPCValidationError) << c.name;
    }
}

TEST(TrustedIPCStorageManifest, CanonicalBytesSortKeysAndEntries) {
    // Entries are given as b, a and come out as a, b. The manifest's own keys are sorted too, so
    // entries is written before scopeId although the initializer has the scope second and the
    // entries last.
    TrustedIPCStorageManifest manifest{"c1", "repo/x", {{"b", "2"}, {"a", "1"}}};
    EXPECT_EQ(text(TrustedIPCCanonicalJSON::canonicalData(manifest.jsonObject())),
              R"({"commit_id":"c1","entries":{"a":"1","b":"2"},"scopeId":"repo/x"})");
    // The signature and key id sit beside the manifest, not inside it, so the manifest's own JSON
    // is the same with or without them. In the sorted output sig precedes signer_key_id, being a
    // prefix of it.
    const TrustedIPCSignedStorageManifest signedManifest{manifest, "c2ln", "key-1"};
    EXPECT_EQ(text(TrustedIPCCanonicalJSON::canonicalData(signedManifest.jsonObject())),
              R"({"manifest":{"commit_id":"c1","entries":{"a":"1","b":"2"},"scopeId":"repo/x"},"sig":"c2ln","signer_key_id":"key-1"})");
    // The round trip has to give an equal value for the signed wrapper and for the manifest alone.
    EXPECT_EQ(TrustedIPCSignedStorageManifest::decodeJSON(signedManifest.encodedJSON()), signedManifest);
    EXPECT_EQ(TrustedIPCStorageManifest::decodeJSON(manifest.encodedJSON()), manifest);
}

// Calling jsonObject() on an rvalue may use up the object's contents, yet the result must equal
// the one from an untouched object.
TEST(TrustedIPCStorageManifest, MovedIntoItsObjectAsCopied) {
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 40; ++i) entries["logical-" + std::to_string(i)] = "ciphertext-" + std::to_string(i);
    const TrustedIPCSignedStorageManifest signedManifest{{std::string(64, 'c'), "repo-1", entries}, "c2ln", "key-1"};
    // A separate copy is given up, so signedManifest stays intact as the reference for both
    // comparisons.
    TrustedIPCSignedStorageManifest moved = signedManifest;
    EXPECT_EQ(std::move(moved).jsonObject(), signedManifest.jsonObject());
    TrustedIPCStorageManifest manifest = signedManifest.manifest;
    EXPECT_EQ(std::move(manifest).jsonObject(), signedManifest.manifest.jsonObject());
}

TEST(TrustedIPCStorageManifest, ReEncodingReproducesOnlyCanonicalBytes) {
    const std::string canonical =
        R"({"manifest":{"commit_id":"c1","entries":{"a":"1"},"scopeId":"s"},"sig":"c2ln","signer_key_id":"k"})";
    // All four inputs decode, but only the first is reproduced byte for byte. The others have sig
    // moved to the front, a space after a colon, and an extra key that is dropped on decoding.
    const std::vector<std::pair<std::string, bool>> cases{
        {canonical, true},
        {R"({"sig":"c2ln","manifest":{"commit_id":"c1","entries":{"a":"1"},"scopeId":"s"},"signer_key_id":"k"})", false},
        {R"({"manifest":{"commit_id":"c1","entries":{"a":"1"},"scopeId":"s"},"sig": "c2ln","signer_key_id":"k"})", false},
        {R"({"extra":1,"manifest":{"commit_id":"c1","entries":{"a":"1"},"scopeId":"s"},"sig":"c2ln","signer_key_id":"k"})", false},
    };
    for (const auto& [input, same] : cases) {
        const auto decoded = TrustedIPCSignedStorageManifest::decodeJSON(bytesOf(input));
        // The flag states whether re-encoding must equal the input, so an unexpected match fails
        // as well as an unexpected difference.
        EXPECT_EQ(text(TrustedIPCCanonicalJSON::canonicalData(decoded.jsonObject())) == input, same) << input;
    }
}

TEST(TrustedIPCStorageManifest, DecodingRequiresEveryKeyWithItsType) {
    // Covers a misspelled key, missing keys, wrong value types at each level, a key in the wrong
    // case, a top level that is not an object, and text that is not JSON. Empty entries are not
    // the reason for a refusal here, as the accepted input at the end has them too.
    const std::vector<std::string> refused{
        R"({"manifest":{"commit_id":"c1","entries":{},"scope_id":"s"},"sig":"c2ln","signer_key_id":"k"})",
        R"({"manifest":{"commit_id":"c1","entries":{},"scopeId":"s"},"signer_key_id":"k"})",
        R"({"manifest":{"commit_id":"c1","entries":{},"scopeId":"s"},"sig":"c2ln"})",
        R"({"manifest":{"commit_id":"c1","scopeId":"s"},"sig":"c2ln","signer_key_id":"k"})",
        R"({"manifest":{"commit_id":"c1","entries":{"a":1},"scopeId":"s"},"sig":"c2ln","signer_key_id":"k"})",
        R"({"manifest":{"commit_id":"c1","entries":[],"scopeId":"s"},"sig":"c2ln","signer_key_id":"k"})",
        R"({"manifest":{"commit_id":1,"entries":{},"scopeId":"s"},"sig":"c2ln","signer_key_id":"k"})",
        R"({"manifest":"x","sig":"c2ln","signer_key_id":"k"})",
        R"({"Manifest":{"commit_id":"c1","entries":{},"scopeId":"s"},"sig":"c2ln","signer_key_id":"k"})",
        R"([])",
        "not json",
    };
    for (const auto& input : refused) {
        // Malformed manifests raise the JSON library's error, while bad key text above raises
        // TrustedIPCValidationError; a caller that handles both needs to catch both.
        EXPECT_THROW(TrustedIPCSignedStorageManifest::decodeJSON(bytesOf(input)), platform::json::JsonError) << input;
    }
    // Other keys are ignored.
    const auto decoded = TrustedIPCSignedStorageManifest::decodeJSON(
        bytesOf(R"({"manifest":{"commit_id":"c1","entries":{},"extra":[1],"scopeId":"s"},"sig":"c2ln","signer_key_id":"k","z":null})"));
    // Unknown keys disappear at both levels, extra inside the manifest and z beside it, and an
    // empty entries object is valid.
    EXPECT_EQ(decoded, (TrustedIPCSignedStorageManifest{{"c1", "s", {}}, "c2ln", "k"}));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_ipc_signed_storage_manifest_tests
