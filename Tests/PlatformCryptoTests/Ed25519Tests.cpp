/*
 * Checks Ed25519 key derivation, signing and verification against published vectors, then checks
 * that altered input is refused. Each vector starts as hex text, is decoded by the helpers in
 * TestBytes.hpp and passes through the library; results that are bytes are turned back into hex
 * for the comparison. The parameterized tests run once for each entry of kSignCases, while some
 * plain tests pair the first two entries as two different signers. Refusal takes two forms:
 * verification returns false, whereas key parsing throws CryptoError.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "PlatformCryptoTests/TestBytes.hpp"

namespace orvel::platform::crypto {
namespace {

using testing::arrayFromHex;
using testing::fromHex;
using testing::toHex;

// All fields but the name are lowercase hex, so the text compares directly with toHex output. The
// message may be empty, as in test1, which tests must allow for before touching its last byte.
struct SignCase {
    const char* name;
    const char* secretKey;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SignCase. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

// RFC 8032 section 7.1, TEST 1, 2 and 3.
const SignCase kSignCases[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

class Ed25519Vectors : public ::testing::TestWithParam<SignCase> {};

TEST_P(Ed25519Vectors, DerivesPublishedPublicKey) {
    const SignCase& c = GetParam();
    auto secret = ed25519::privateKeyFromBytes(fromHex(c.secretKey));
    EXPECT_EQ(toHex(ed25519::publicKeyFor(secret)), c.publicKey);
}

TEST_P(Ed25519Vectors, SignsToPublishedSignature) {
    const SignCase& c = GetParam();
    auto secret = ed25519::privateKeyFromBytes(fromHex(c.secretKey));
    // Ed25519 derives its nonce from the key and the message instead of drawing a random one, so
    // equal inputs give an equal signature and an exact comparison is possible.
    EXPECT_EQ(toHex(ed25519::sign(secret, fromHex(c.message))), c.signature);
}

TEST_P(Ed25519Vectors, VerifiesPublishedSignature) {
    const SignCase& c = GetParam();
    Bytes message = fromHex(c.message);
    EXPECT_TRUE(ed25519::verify(fromHex(c.publicKey), message, fromHex(c.signature)));
    EXPECT_TRUE(ed25519::verify(arrayFromHex<32>(c.publicKey), message, arrayFromHex<64>(c.signature)));
}

TEST_P(Ed25519Vectors, RejectsAnyFlippedBit) {
    const SignCase& c = GetParam();
    const Bytes publicKey = fromHex(c.publicKey);
    const Bytes message = fromHex(c.message);
    const Bytes signature = fromHex(c.signature);

    // One bit in each byte of the signature, in turn.
    for (std::size_t i = 0; i < signature.size(); ++i) {
        Bytes tampered = signature;
        // The bit moves with the byte index: byte 0 flips 0x01, byte 9 flips 0x02 and byte 63
        // flips 0x80, so all eight bit positions are covered over the 64 bytes.
        tampered[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        EXPECT_FALSE(ed25519::verify(publicKey, message, tampered)) << "signature byte " << i;
    }
    for (std::size_t i = 0; i < publicKey.size(); ++i) {
        Bytes tampered = publicKey;
        // Some altered keys may no longer decode to a curve point; that too must come back as
        // false, since an exception would fail the test.
        tampered[i] ^= 0x01;
        EXPECT_FALSE(ed25519::verify(tampered, message, signature)) << "public key byte " << i;
    }
    Bytes longer = message;
    longer.push_back(0x00);
    EXPECT_FALSE(ed25519::verify(publicKey, longer, signature));
    // Calling back() on an empty vector is undefined, so test1 gets only the appended byte above.
    if (!message.empty()) {
        Bytes tampered = message;
        tampered.back() ^= 0x80;
        EXPECT_FALSE(ed25519::verify(publicKey, tampered, signature));
    }
}

TEST_P(Ed25519Vectors, RejectsWrongLengths) {
    const SignCase& c = GetParam();
    const Bytes publicKey = fromHex(c.publicKey);
    const Bytes message = fromHex(c.message);
    const Bytes signature = fromHex(c.signature);

    EXPECT_FALSE(ed25519::verify(publicKey, message, ByteView(signature).first(63)));
    Bytes longSignature = signature;
    longSignature.push_back(0x00);
    EXPECT_FALSE(ed25519::verify(publicKey, message, longSignature));
    EXPECT_FALSE(ed25519::verify(publicKey, message, Bytes{}));
    EXPECT_FALSE(ed25519::verify(ByteView(publicKey).first(31), message, signature));
    Bytes longKey = publicKey;
    longKey.push_back(0x00);
    EXPECT_FALSE(ed25519::verify(longKey, message, signature));
}

// A key decoded once answers exactly as the call that decodes it each time,
// for good and tampered inputs alike, through copies and repeated use.
TEST_P(Ed25519Vectors, DecodedKeyAnswersAsTheRawKeyCall) {
    const SignCase& c = GetParam();
    const Bytes publicKey = fromHex(c.publicKey);
    const Bytes message = fromHex(c.message);
    const Bytes signature = fromHex(c.signature);
    const ed25519::VerificationKey key(arrayFromHex<32>(c.publicKey));
    EXPECT_EQ(toHex(key.publicKey()), c.publicKey);

    std::vector<std::pair<Bytes, Bytes>> inputs{{message, signature}};  // (message, signature)
    // A stride of 9 picks bytes 0, 9, 18 and so on to 63, four in each 32-byte half of the
    // signature.
    for (std::size_t i = 0; i < signature.size(); i += 9) {
        Bytes tampered = signature;
        tampered[i] ^= 0x04;
        inputs.emplace_back(message, tampered);
    }
    Bytes longer = message;
    longer.push_back(0x00);
    inputs.emplace_back(longer, signature);
    inputs.emplace_back(message, Bytes(signature.begin(), signature.end() - 1));
    inputs.emplace_back(message, Bytes{});
    Bytes longSignature = signature;
    longSignature.push_back(0x00);
    inputs.emplace_back(message, longSignature);

    // The copy is made before any verification, and the second round repeats every input, so a
    // verdict that depended on earlier calls would show up as a mismatch.
    const ed25519::VerificationKey copy = key;
    for (int round = 0; round < 2; ++round) {
        for (const auto& [m, s] : inputs) {
            const bool expected = ed25519::verify(publicKey, m, s);
            EXPECT_EQ(key.verify(m, s), expected);
            EXPECT_EQ(copy.verify(m, s), expected);
        }
    }
    // Agreement alone would also hold if every call returned false, so the good signature is
    // pinned to true.
    EXPECT_TRUE(key.verify(message, signature));
}

TEST(Ed25519, DecodedKeyOfAnotherSignerRefuses) {
    const auto& one = kSignCases[0];
    const auto& two = kSignCases[1];
    const ed25519::VerificationKey key(arrayFromHex<32>(one.publicKey));
    EXPECT_FALSE(key.verify(fromHex(two.message), fromHex(two.signature)));
    EXPECT_TRUE(key.verify(fromHex(one.message), fromHex(one.signature)));
}

INSTANTIATE_TEST_SUITE_P(Rfc8032, Ed25519Vectors, ::testing::ValuesIn(kSignCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ed25519, SignatureFromAnotherKeyIsRejected) {
    const auto& one = kSignCases[0];
    const auto& two = kSignCases[1];
    auto secret = ed25519::privateKeyFromBytes(fromHex(one.secretKey));
    // This signature is valid for the first key over this message, so the mismatched public key
    // alone causes the refusal.
    auto signature = ed25519::sign(secret, fromHex(two.message));
    EXPECT_FALSE(ed25519::verify(arrayFromHex<32>(two.publicKey), fromHex(two.message), signature));
}

TEST(Ed25519, KeyParsingRequiresExactly32Bytes) {
    for (std::size_t length : {0u, 1u, 31u, 33u, 64u}) {
        Bytes raw(length, 0x42);
        // The braced list deduces a single pointer type, so both parsers must keep the same
        // signature.
        for (auto parse : {&ed25519::publicKeyFromBytes, &ed25519::privateKeyFromBytes}) {
            try {
                (void)parse(raw);
                ADD_FAILURE() << "accepted " << length << " bytes";
            } catch (const CryptoError& error) {
                EXPECT_EQ(error.errorCase(), CryptoError::Case::invalidKey);
            }
        }
    }
    Bytes raw = fromHex(kSignCases[0].publicKey);
    EXPECT_EQ(toHex(ed25519::publicKeyFromBytes(raw)), kSignCases[0].publicKey);
}

}  // namespace
}  // namespace orvel::platform::crypto
