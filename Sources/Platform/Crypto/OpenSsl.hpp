#pragma once

// Internal to the crypto layer: owning handles for libcrypto objects and the
// checks that turn an OpenSSL failure into a CryptoError. Nothing outside
// Sources/Platform/Crypto includes this header.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/CryptoError.hpp"

namespace orvel::platform::crypto::detail {

template <auto Free>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<&EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<&EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<&EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, OpenSslDeleter<&EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OpenSslDeleter<&EVP_KDF_CTX_free>>;

// The most libcrypto is handed in one call; its lengths are `int`.
inline constexpr std::size_t maxChunk = std::size_t{1} << 30;

// The oldest queued OpenSSL error as text, and the queue emptied so that a
// failure never leaks into the next, unrelated call on this thread.
inline std::string drainErrors() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

[[noreturn]] inline void fail(CryptoError::Case c, const std::string& what) {
    std::string detail = what;
    std::string queued = drainErrors();
    if (!queued.empty()) {
        detail += " (" + queued + ")";
    }
    throw CryptoError(c, detail);
}

// `ok` is the result of an OpenSSL call that returns 1 on success.
inline void check(int ok, const char* what) {
    if (ok != 1) {
        fail(CryptoError::Case::backendFailure, what);
    }
}

template <typename T>
T* checkNotNull(T* object, const char* what) {
    if (object == nullptr) {
        fail(CryptoError::Case::backendFailure, what);
    }
    return object;
}

// libcrypto treats a null pointer with a zero length inconsistently across
// algorithms; an empty view is handed over as a pointer to a real byte.
inline const unsigned char* dataOrEmpty(ByteView bytes) {
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

// A raw 32-byte key from `raw`; CryptoError(invalidKey) for any other length.
template <typename Key>
Key rawKeyFromBytes(ByteView raw, const std::string& what) {
    Key key{};
    if (raw.size() != key.size()) {
        throw CryptoError(CryptoError::Case::invalidKey, what + " must be 32 bytes, got " + std::to_string(raw.size()));
    }
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

// A private key of `type` (EVP_PKEY_ED25519, EVP_PKEY_X25519) from its raw bytes.
inline PkeyPtr rawPrivatePkey(int type, const std::array<std::uint8_t, 32>& privateKey, const std::string& algorithm) {
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(type, nullptr, privateKey.data(), privateKey.size()));
    if (!pkey) {
        fail(CryptoError::Case::invalidKey, algorithm + " private key rejected");
    }
    return pkey;
}

// The raw 32-byte public half of a private key of `type`.
inline std::array<std::uint8_t, 32> rawPublicKeyFor(int type, const std::array<std::uint8_t, 32>& privateKey,
                                                    const std::string& algorithm) {
    PkeyPtr pkey = rawPrivatePkey(type, privateKey, algorithm);
    std::array<std::uint8_t, 32> publicKey{};
    std::size_t length = publicKey.size();
    check(EVP_PKEY_get_raw_public_key(pkey.get(), publicKey.data(), &length), "EVP_PKEY_get_raw_public_key");
    if (length != publicKey.size()) {
        fail(CryptoError::Case::backendFailure, "unexpected " + algorithm + " public key length");
    }
    return publicKey;
}

}  // namespace orvel::platform::crypto::detail
