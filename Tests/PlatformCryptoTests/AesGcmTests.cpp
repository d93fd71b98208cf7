#include <gtest/gtest.h>

#include <string>

#include "Platform/Crypto/AesGcm.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "PlatformCryptoTests/TestBytes.hpp"

namespace orvel::platform::crypto {
namespace {

using testing::fromHex;
using testing::toHex;

struct GcmCase {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    const char* tag;
};

void PrintTo(const GcmCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kPlaintext60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
    "637b39";
constexpr const char* kAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 4, 10,
// 13, 14 and 16: every key size with additional data, and the empty cases.
const GcmCase kGcmCases[] = {
    {"case4Aes128", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kPlaintext60, kAad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d"
     "58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"case10Aes192", "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888", kPlaintext60, kAad,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9cc"
     "da2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"case13Aes256Empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14Aes256", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case16Aes256", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     kPlaintext60, kAad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abc"
     "c9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

void expectAuthenticationFailure(ByteView key, ByteView nonce, ByteView sealed, ByteView aad, const std::string& what) {
    try {
        (void)aes_gcm::open(key, nonce, sealed, aad);
        ADD_FAILURE() << "opened after " << what;
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.errorCase(), CryptoError::Case::authenticationFailed) << what;
    }
}

class AesGcmVectors : public ::testing::TestWithParam<GcmCase> {};

TEST_P(AesGcmVectors, SealProducesPublishedCiphertextAndTag) {
    const GcmCase& c = GetParam();
    Bytes sealed = aes_gcm::seal(fromHex(c.key), fromHex(c.nonce), fromHex(c.plaintext), fromHex(c.aad));
    EXPECT_EQ(toHex(sealed), std::string(c.ciphertext) + c.tag);
}

TEST_P(AesGcmVectors, OpenRecoversPublishedPlaintext) {
    const GcmCase& c = GetParam();
    Bytes sealed = fromHex(std::string(c.ciphertext) + c.tag);
    EXPECT_EQ(toHex(aes_gcm::open(fromHex(c.key), fromHex(c.nonce), sealed, fromHex(c.aad))), c.plaintext);
}

TEST_P(AesGcmVectors, OpenRefusesAnyTampering) {
    const GcmCase& c = GetParam();
    const Bytes key = fromHex(c.key);
    const Bytes nonce = fromHex(c.nonce);
    const Bytes aad = fromHex(c.aad);
    const Bytes sealed = fromHex(std::string(c.ciphertext) + c.tag);

    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes tampered = sealed;
        tampered[i] ^= 0x01;
        expectAuthenticationFailure(key, nonce, tampered, aad,
                                    (i < sealed.size() - aes_gcm::tagSize ? "ciphertext byte " : "tag byte ") +
                                        std::to_string(i));
    }
    for (std::size_t i = 0; i < aad.size(); ++i) {
        Bytes tampered = aad;
        tampered[i] ^= 0x80;
        expectAuthenticationFailure(key, nonce, sealed, tampered, "additional data byte " + std::to_string(i));
    }
    Bytes extraAad = aad;
    extraAad.push_back(0x00);
    expectAuthenticationFailure(key, nonce, sealed, extraAad, "appended additional data");
    Bytes otherNonce = nonce;
    otherNonce[11] ^= 0x01;
    expectAuthenticationFailure(key, otherNonce, sealed, aad, "changed nonce");
    Bytes otherKey = key;
    otherKey[0] ^= 0x01;
    expectAuthenticationFailure(otherKey, nonce, sealed, aad, "changed key");
    expectAuthenticationFailure(key, nonce, ByteView(sealed).first(sealed.size() - 1), aad, "truncated input");
}

// Opening where the ciphertext lies gives the published plaintext in the
// same buffer; a tampered tag leaves that buffer wiped.
TEST_P(AesGcmVectors, OpenInPlaceRecoversPublishedPlaintextWhereItLies) {
    const GcmCase& c = GetParam();
    Bytes text = fromHex(c.ciphertext);
    const std::uint8_t* const where = text.data();
    aes_gcm::openInPlace(fromHex(c.key), fromHex(c.nonce), text, fromHex(c.tag), fromHex(c.aad));
    EXPECT_EQ(toHex(text), c.plaintext);
    if (!text.empty()) {
        EXPECT_EQ(text.data(), where);
    }

    Bytes tampered = fromHex(c.ciphertext);
    Bytes tag = fromHex(c.tag);
    tag[0] ^= 0x01;
    try {
        aes_gcm::openInPlace(fromHex(c.key), fromHex(c.nonce), tampered, tag, fromHex(c.aad));
        ADD_FAILURE() << "a tampered tag was accepted";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.errorCase(), CryptoError::Case::authenticationFailed);
    }
    EXPECT_EQ(tampered, Bytes(tampered.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(McGrewViega, AesGcmVectors, ::testing::ValuesIn(kGcmCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AesGcm, InputShorterThanTagIsAnAuthenticationFailure) {
    Bytes key(32, 0x01);
    Bytes nonce(aes_gcm::nonceSize, 0x02);
    for (std::size_t length : {0u, 1u, 15u}) {
        expectAuthenticationFailure(key, nonce, Bytes(length, 0x00), {}, std::to_string(length) + " bytes");
    }
}

TEST(AesGcm, RoundTripsAcrossLengths) {
    Bytes key(24, 0x5a);
    Bytes nonce(aes_gcm::nonceSize, 0xa5);
    for (std::size_t length : {1u, 15u, 16u, 17u, 1000u}) {
        Bytes plaintext(length);
        for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
        Bytes sealed = aes_gcm::seal(key, nonce, plaintext, bytesOf("header"));
        ASSERT_EQ(sealed.size(), length + aes_gcm::tagSize);
        EXPECT_EQ(aes_gcm::open(key, nonce, sealed, bytesOf("header")), plaintext) << length;
    }
}

TEST(AesGcm, RefusesBadKeyAndNonceSizes) {
    struct SizeCase {
        std::size_t keySize;
        std::size_t nonceSize;
        CryptoError::Case expected;
    };
    const SizeCase cases[] = {
        {0, 12, CryptoError::Case::invalidKey},    {15, 12, CryptoError::Case::invalidKey},
        {17, 12, CryptoError::Case::invalidKey},   {31, 12, CryptoError::Case::invalidKey},
        {33, 12, CryptoError::Case::invalidKey},   {64, 12, CryptoError::Case::invalidKey},
        {32, 0, CryptoError::Case::invalidNonce},  {32, 8, CryptoError::Case::invalidNonce},
        {32, 11, CryptoError::Case::invalidNonce}, {32, 13, CryptoError::Case::invalidNonce},
        {16, 16, CryptoError::Case::invalidNonce},
    };
    const Bytes plaintext = toBytes("payload");
    for (const SizeCase& c : cases) {
        Bytes key(c.keySize, 0x11);
        Bytes nonce(c.nonceSize, 0x22);
        for (bool sealing : {true, false}) {
            try {
                if (sealing) {
                    (void)aes_gcm::seal(key, nonce, plaintext);
                } else {
                    (void)aes_gcm::open(key, nonce, Bytes(32, 0));
                }
                ADD_FAILURE() << "accepted key " << c.keySize << " nonce " << c.nonceSize;
            } catch (const CryptoError& error) {
                EXPECT_EQ(error.errorCase(), c.expected) << "key " << c.keySize << " nonce " << c.nonceSize;
            }
        }
    }
}

}  // namespace
}  // namespace orvel::platform::crypto
