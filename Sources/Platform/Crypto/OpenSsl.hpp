#pragma once

// Internal to the crypto layer: owning handles for libcrypto objects and the
// checks that turn an OpenSSL failure into a CryptoError. Nothing outside
// Sources/Platform/Crypto includes this header.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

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

}  // namespace orvel::platform::crypto::detail
