#pragma once

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::crypto::aes_gcm {

inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t nonceSize = 12;

// AES-GCM with a 128-, 192- or 256-bit key and a 12-byte nonce.
// `seal` returns ciphertext followed by the 16-byte tag.
// `open` takes ciphertext followed by the tag and throws
// CryptoError(authenticationFailed) when the tag does not match; it never
// returns unauthenticated plaintext.
Bytes seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData = {});
Bytes open(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView additionalData = {});
// `open` on a ciphertext held apart from its tag, decrypted where it lies,
// so a large body is never held twice. On a tag mismatch `text` is wiped
// and CryptoError(authenticationFailed) thrown; on success it holds the
// plaintext.
void openInPlace(ByteView key, ByteView nonce, Bytes& text, ByteView tag, ByteView additionalData = {});

}  // namespace orvel::platform::crypto::aes_gcm
