/*
 * Seals and opens AES-GCM messages through libcrypto's EVP interface. Both directions feed a fresh
 * context in the order GCM needs: key and nonce, then additional data, then the text, with the tag
 * read or checked at the end. Sealing lays out its result as ciphertext followed by tag; opening
 * splits at that point, copies the ciphertext and decrypts the copy in place. Keys, nonces and
 * tags of the wrong size are refused with a CryptoError before a context is created.
 */
#include "Platform/Crypto/AesGcm.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "Platform/Crypto/OpenSsl.hpp"

namespace orvel::platform::crypto::aes_gcm {

namespace {

using detail::check;
using detail::checkNotNull;

// The key's length alone selects the AES variant. The init calls receive only a pointer to the
// key, so this check is what keeps libcrypto from reading past a short one.
const EVP_CIPHER* cipherFor(ByteView key) {
    switch (key.size()) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        case 32:
            return EVP_aes_256_gcm();
        default:
            throw CryptoError(CryptoError::Case::invalidKey,
                              "AES-GCM key must be 16, 24 or 32 bytes, got " + std::to_string(key.size()));
    }
}

// The init calls are given no nonce length either and read GCM's default of 12 bytes, so this must
// run before them.
void checkNonce(ByteView nonce) {
    if (nonce.size() != nonceSize) {
        throw CryptoError(CryptoError::Case::invalidNonce,
                          "AES-GCM nonce must be 12 bytes, got " + std::to_string(nonce.size()));
    }
}

// Runs `input` through EVP_{En,De}cryptUpdate in int-sized chunks, writing to
// `out` (null for additional data). Returns the number of bytes written.
template <typename Update>
std::size_t feed(Update update, EVP_CIPHER_CTX* context, unsigned char* out, ByteView input, const char* what) {
    std::size_t written = 0;
    while (!input.empty()) {
        // Lengths are `int` in libcrypto, so a 2.5 GiB input goes through as chunks of 1, 1 and
        // 0.5 GiB. An empty input makes no call at all.
        ByteView chunk = input.first(std::min(input.size(), detail::maxChunk));
        int produced = 0;
        // `out` must stay null for every chunk of additional data: a null output is how libcrypto
        // tells additional data from text.
        check(update(context, out == nullptr ? nullptr : out + written, &produced, chunk.data(),
                     static_cast<int>(chunk.size())),
              what);
        written += static_cast<std::size_t>(produced);
        input = input.subspan(chunk.size());
    }
    return written;
}

}  // namespace

Bytes seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData) {
    const EVP_CIPHER* cipher = cipherFor(key);
    checkNonce(nonce);

    detail::CipherCtxPtr context(checkNotNull(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    check(EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), nonce.data()), "EVP_EncryptInit_ex");
    feed(EVP_EncryptUpdate, context.get(), nullptr, additionalData, "EVP_EncryptUpdate (additional data)");

    // Sized once for both parts: a 100-byte plaintext gives 116 bytes, with the tag at offset 100.
    Bytes output(plaintext.size() + tagSize);
    std::size_t written = feed(EVP_EncryptUpdate, context.get(), output.data(), plaintext, "EVP_EncryptUpdate");
    int finalLength = 0;
    check(EVP_EncryptFinal_ex(context.get(), output.data() + written, &finalLength), "EVP_EncryptFinal_ex");
    written += static_cast<std::size_t>(finalLength);
    // GCM ciphertext is as long as its plaintext, and the tag's place below relies on that.
    if (written != plaintext.size()) {
        detail::fail(CryptoError::Case::backendFailure, "AES-GCM produced an unexpected ciphertext length");
    }
    // The tag exists only once the final call has run.
    check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), output.data() + written),
          "EVP_CTRL_GCM_GET_TAG");
    return output;
}

void openInPlace(ByteView key, ByteView nonce, Bytes& text, ByteView tag, ByteView additionalData) {
    const EVP_CIPHER* cipher = cipherFor(key);
    checkNonce(nonce);
    // Refused before any decryption, so here `text` keeps its ciphertext and is not wiped.
    if (tag.size() != tagSize) {
        throw CryptoError(CryptoError::Case::authenticationFailed,
                          "AES-GCM tag must be 16 bytes, got " + std::to_string(tag.size()));
    }
    detail::CipherCtxPtr context(checkNotNull(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    check(EVP_DecryptInit_ex(context.get(), cipher, nullptr, key.data(), nonce.data()), "EVP_DecryptInit_ex");
    feed(EVP_DecryptUpdate, context.get(), nullptr, additionalData, "EVP_DecryptUpdate (additional data)");

    // GCM decrypts in place: each output block is written where its input
    // block was read.
    std::size_t written = feed(EVP_DecryptUpdate, context.get(), text.data(), text, "EVP_DecryptUpdate");
    // The control call takes a non-const pointer, hence the copy. The tag has to be set before the
    // final call, which does the comparison.
    Bytes expectedTag(tag.begin(), tag.end());
    check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), expectedTag.data()),
          "EVP_CTRL_GCM_SET_TAG");

    int finalLength = 0;
    // Not passed through `check`, because a mismatch is reported as its own case rather than as a
    // backend failure.
    if (EVP_DecryptFinal_ex(context.get(), text.data() + written, &finalLength) != 1) {
        // The plaintext is unauthenticated; wipe it before it is released.
        OPENSSL_cleanse(text.data(), text.size());
        ERR_clear_error();
        throw CryptoError(CryptoError::Case::authenticationFailed, "AES-GCM tag mismatch");
    }
    written += static_cast<std::size_t>(finalLength);
    if (written != text.size()) {
        OPENSSL_cleanse(text.data(), text.size());
        detail::fail(CryptoError::Case::backendFailure, "AES-GCM produced an unexpected plaintext length");
    }
}

Bytes open(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView additionalData) {
    // Called only for its exception: a bad key or nonce is reported ahead of a short input, and
    // before the ciphertext is copied.
    cipherFor(key);
    checkNonce(nonce);
    // Keeps the subtraction below in range. Exactly 16 bytes is accepted and stands for an empty
    // plaintext.
    if (ciphertextAndTag.size() < tagSize) {
        throw CryptoError(CryptoError::Case::authenticationFailed, "AES-GCM input is shorter than its tag");
    }
    Bytes text(ciphertextAndTag.begin(), ciphertextAndTag.end() - tagSize);
    openInPlace(key, nonce, text, ciphertextAndTag.last(tagSize), additionalData);
    return text;
}

}  // namespace orvel::platform::crypto::aes_gcm
