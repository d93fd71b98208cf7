/*
 * Checks X25519 key derivation and key agreement against the published RFC 7748 example, then
 * checks inputs that must be refused. The hex constants hold a key pair for each side and the one
 * secret both must reach. Derivation takes its private key through privateKeyFromBytes, while
 * sharedSecret is given 32-byte arrays.
 */
#include <gtest/gtest.h>

#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "PlatformCryptoTests/TestBytes.hpp"

namespace orvel::platform::crypto {
namespace {

using testing::arrayFromHex;
using testing::fromHex;
using testing::toHex;

// RFC 7748 section 6.1.
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519, DerivesPublishedPublicKeys) {
    EXPECT_EQ(toHex(x25519::publicKeyFor(x25519::privateKeyFromBytes(fromHex(kAlicePrivate)))), kAlicePublic);
    EXPECT_EQ(toHex(x25519::publicKeyFor(x25519::privateKeyFromBytes(fromHex(kBobPrivate)))), kBobPublic);
}

TEST(X25519, BothSidesReachPublishedSharedSecret) {
    // Each side combines its own private key with the other's public key, so the two calls use
    // crossed halves of the pairs and must still agree.
    auto alice = x25519::sharedSecret(arrayFromHex<32>(kAlicePrivate), arrayFromHex<32>(kBobPublic));
    auto bob = x25519::sharedSecret(arrayFromHex<32>(kBobPrivate), arrayFromHex<32>(kAlicePublic));
    EXPECT_EQ(toHex(alice), kShared);
    EXPECT_EQ(toHex(bob), kShared);
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
    // u = 0 and u = 1 are points of small order; the shared secret would be zero.
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
    };
    for (const char* peer : lowOrder) {
        // EXPECT_THROW would check the exception's type alone; catching it here lets the test also
        // require the invalidKey case.
        try {
            (void)x25519::sharedSecret(arrayFromHex<32>(kAlicePrivate), arrayFromHex<32>(peer));
            ADD_FAILURE() << "accepted low-order point " << peer;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.errorCase(), CryptoError::Case::invalidKey) << peer;
        }
    }
}

TEST(X25519, KeyParsingRequiresExactly32Bytes) {
    // 31 and 33 sit on either side of the one accepted length, and 0 covers empty input.
    for (std::size_t length : {0u, 31u, 33u}) {
        Bytes raw(length, 0x09);
        EXPECT_THROW(x25519::publicKeyFromBytes(raw), CryptoError) << length;
        EXPECT_THROW(x25519::privateKeyFromBytes(raw), CryptoError) << length;
    }
}

}  // namespace
}  // namespace orvel::platform::crypto
