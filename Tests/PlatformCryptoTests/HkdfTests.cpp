/*
 * Checks HKDF with SHA-256 against published vectors, then its prefix property, its default salt
 * and its length limits. The parameterized tests decode one table entry and compare the output as
 * hex; the others build their own input. Refused lengths are expected as a CryptoError, not as a
 * short result.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Hkdf.hpp"
#include "PlatformCryptoTests/TestBytes.hpp"

namespace orvel::platform::crypto {
namespace {

using testing::fromHex;
using testing::toHex;

struct HkdfCase {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t length;
    const char* okm;
};

void PrintTo(const HkdfCase& c, std::ostream* os) { *os << c.name; }

// RFC 5869 appendix A, test cases 1 and 3 (3 has an empty salt and info).
const HkdfCase kHkdfCases[] = {
    {"case1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"case3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

class HkdfVectors : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfVectors, ProducesPublishedOutput) {
    const HkdfCase& c = GetParam();
    Bytes okm = hkdfSha256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), c.length);
    EXPECT_EQ(okm.size(), c.length);
    EXPECT_EQ(toHex(okm), c.okm);
}

TEST_P(HkdfVectors, ShorterOutputIsAPrefix) {
    const HkdfCase& c = GetParam();
    // HKDF builds its output from 32-byte hash blocks and the requested length only cuts the last
    // one, so 33 forces a second block. Each byte is two hex digits, hence 66 characters compared
    // at 33.
    for (std::size_t length : {1u, 16u, 32u, 33u}) {
        Bytes okm = hkdfSha256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), length);
        EXPECT_EQ(toHex(okm), std::string(c.okm).substr(0, 2 * length)) << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc5869, HkdfVectors, ::testing::ValuesIn(kHkdfCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hkdf, EmptySaltEqualsThirtyTwoZeroBytes) {
    Bytes ikm = fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    // HMAC pads a short key with zeros up to its block size, so both salts lead to the same key.
    EXPECT_EQ(hkdfSha256(ikm, {}, bytesOf("context"), 64), hkdfSha256(ikm, Bytes(32, 0), bytesOf("context"), 64));
}

TEST(Hkdf, LengthBoundsAreEnforced) {
    Bytes ikm(32, 0x0b);
    // 8160 is 255 blocks of 32 bytes, the most a one-byte block counter allows.
    EXPECT_EQ(hkdfSha256(ikm, {}, {}, 8160).size(), 8160u);
    for (std::size_t length : {std::size_t{0}, std::size_t{8161}, std::size_t{1} << 40}) {
        try {
            (void)hkdfSha256(ikm, {}, {}, length);
            ADD_FAILURE() << "accepted length " << length;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.errorCase(), CryptoError::Case::invalidLength) << length;
        }
    }
}

}  // namespace
}  // namespace orvel::platform::crypto
