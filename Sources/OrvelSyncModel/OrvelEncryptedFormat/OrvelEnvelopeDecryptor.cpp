/*
 * Opens an encrypted envelope for one recipient and returns the stored text together with the file
 * bytes decoded from it. The recipient's private key selects a stanza; key agreement and HKDF then
 * give the key that unwraps the data key, which in turn opens the body. The shredded and
 * ciphertext id checks run before any key is used, and the plaintext is returned only if its own
 * content id equals the requested logical id.
 */
#include "OrvelSyncModel/OrvelEncryptedFormat/OrvelEnvelopeDecryptor.hpp"

#include <algorithm>

#include "OrvelSyncModel/ContentDigests.hpp"
#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "Platform/Crypto/AesGcm.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Hkdf.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

namespace x25519 = platform::crypto::x25519;
namespace aes_gcm = platform::crypto::aes_gcm;
using platform::crypto::Bytes;
using platform::crypto::ByteView;
using platform::crypto::CryptoError;

// Zeroes key material held in `bytes` when the scope is left, however it is
// left; the container is read then, so it may be filled after the guard.
template <typename Container>
class WipeOnExit {
public:
    explicit WipeOnExit(Container& bytes) : bytes_(bytes) {}
    ~WipeOnExit() {
        // Writes through a volatile pointer may not be optimised away, as plain stores to a buffer
        // about to be destroyed could be.
        volatile std::uint8_t* p = bytes_.data();
        for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    // Held by reference, so the container must be declared before its guard; it is then destroyed
    // after the guard has zeroed it.
    Container& bytes_;
};

Bytes concat(ByteView first, ByteView second) {
    Bytes out;
    out.reserve(first.size() + second.size());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// The body's nonce and tag go to AES-GCM as they are; the primitive takes
// only 12-byte nonces and 16-byte tags, and refuses others as its own failure.
void requireCipherShapes(ByteView nonce, ByteView tag) {
    if (nonce.size() != aes_gcm::nonceSize) {
        throw CryptoError(CryptoError::Case::invalidNonce,
                          "AES-GCM nonce must be 12 bytes, got " + std::to_string(nonce.size()));
    }
    if (tag.size() != aes_gcm::tagSize) {
        throw CryptoError(CryptoError::Case::authenticationFailed,
                          "AES-GCM tag must be 16 bytes, got " + std::to_string(tag.size()));
    }
}

}  // namespace

std::string OrvelEnvelopeDecryptor::recipientKeyId(ByteView privateRaw) {
    x25519::PrivateKey privateKey = x25519::privateKeyFromBytes(privateRaw);
    const WipeOnExit wipePrivate(privateKey);
    const x25519::PublicKey publicKey = x25519::publicKeyFor(privateKey);
    return orvelKeyId(OrvelSPKI::x25519SPKIDerBase64(publicKey));
}

OrvelDecryptedObject OrvelEnvelopeDecryptor::decrypt(const OrvelSecretEnvelope& envelope,
                                                     const std::optional<std::string>& expectedCtId,
                                                     std::string_view logicalId, std::string_view scopeId,
                                                     ByteView recipientPrivateRaw) {
    // An empty recipient list counts as shredded too, since no wrapped copy of the data key is
    // left. Coming first, this is the error reported even when the ciphertext id would not match
    // either.
    if (envelope.shredded.value_or(false) || envelope.recipients.empty()) throw OrvelE2EEError::cryptoShredded();

    // Without an expected id this comparison is skipped; the logical id check at the end still
    // applies.
    if (expectedCtId) {
        std::string computed = envelope.ciphertextId();
        if (computed != *expectedCtId) throw OrvelE2EEError::contentIdMismatch(*expectedCtId, std::move(computed));
    }

    std::string ownKeyId = recipientKeyId(recipientPrivateRaw);
    // If several stanzas carry the same key id, the first is used and the others are not tried,
    // even when its unwrap fails.
    const auto stanza = std::find_if(envelope.recipients.begin(), envelope.recipients.end(),
                                     [&](const OrvelRecipientStanza& s) { return s.recipientKeyId == ownKeyId; });
    if (stanza == envelope.recipients.end()) throw OrvelE2EEError::notRecipient(std::move(ownKeyId));

    // Key agreement and the key that wraps the data key.
    x25519::PrivateKey privateKey = x25519::privateKeyFromBytes(recipientPrivateRaw);
    const WipeOnExit wipePrivate(privateKey);
    const x25519::PublicKey ephemeral = x25519::publicKeyFromBytes(OrvelSPKI::x25519RawPublic(stanza->ephemeralPubDer));
    x25519::SharedSecret shared = x25519::sharedSecret(privateKey, ephemeral);
    const WipeOnExit wipeShared(shared);
    // The shared secret is not used as a key itself. HKDF turns it into 32 bytes, the AES-256 key
    // size, and a sender that used another info text would have a different key, so the unwrap
    // would fail.
    Bytes kek = platform::crypto::hkdfSha256(shared, {}, platform::crypto::bytesOf(hkdfInfo), 32);
    const WipeOnExit wipeKek(kek);

    // The data key: nonce (12) | tag (16) | ciphertext.
    const auto wrapped = platform::encoding::tryBase64Decode(stanza->wrappedDek);
    // The minimum is 12 + 16 = 28 bytes, which keeps the three slices below in range. A 60-byte
    // value leaves 32 bytes of ciphertext.
    if (!wrapped || wrapped->size() < aes_gcm::nonceSize + aes_gcm::tagSize) {
        throw OrvelE2EEError::malformed("wrappedDek is not base64 nonce|tag|ct");
    }
    const ByteView wrappedView(*wrapped);
    const ByteView wrapNonce = wrappedView.first(aes_gcm::nonceSize);
    const ByteView wrapTag = wrappedView.subspan(aes_gcm::nonceSize, aes_gcm::tagSize);
    const ByteView wrapCiphertext = wrappedView.subspan(aes_gcm::nonceSize + aes_gcm::tagSize);
    Bytes dataKey;
    const WipeOnExit wipeDataKey(dataKey);
    try {
        // The tag is stored before the ciphertext but the cipher takes it after, so the two parts
        // are joined in the opposite order.
        dataKey = aes_gcm::open(kek, wrapNonce, concat(wrapCiphertext, wrapTag));
    } catch (const CryptoError&) {
        throw OrvelE2EEError::decryptFailed("DEK unwrap failed");
    }

    // The body. Objects may be large: each buffer is let go as soon as the
    // next form of the content exists.
    const auto nonce = platform::encoding::tryBase64Decode(envelope.nonce);
    // Each field is decoded only if the one before succeeded. A present ciphertext therefore
    // implies a present nonce and tag, and the single check below covers all three dereferences.
    const auto tag = nonce ? platform::encoding::tryBase64Decode(envelope.tag) : std::nullopt;
    auto ciphertext = tag ? platform::encoding::tryBase64Decode(envelope.ciphertext) : std::nullopt;
    if (!ciphertext) throw OrvelE2EEError::malformed("envelope body fields are not base64");
    // Binds the body to its id and scope: the same ciphertext presented under another scope fails
    // to open. The bytes must equal those used when sealing, for example
    // {"logicalId":"a","scopeId":"b"}.
    const Bytes associatedData = OrvelCanonicalJSON::canonicalData(
        platform::json::Json{{"logicalId", std::string(logicalId)}, {"scopeId", std::string(scopeId)}});
    // Stands outside the try block below, so a wrong length leaves as CryptoError and not as
    // decryptFailed.
    requireCipherShapes(*nonce, *tag);
    Bytes sealedBody = std::move(*ciphertext);  // ciphertext | tag, as the cipher takes it
    sealedBody.insert(sealedBody.end(), tag->begin(), tag->end());
    Bytes plaintext;
    try {
        plaintext = aes_gcm::open(dataKey, *nonce, sealedBody, associatedData);
    } catch (const CryptoError&) {
        throw OrvelE2EEError::decryptFailed("body open failed");
    }
    // Swapping with an empty temporary releases the memory at once; clear() would keep the
    // capacity.
    Bytes().swap(sealedBody);

    std::string storedString = platform::crypto::toString(plaintext);
    Bytes().swap(plaintext);
    if (!platform::unicode::isValidUtf8(storedString)) {
        throw OrvelE2EEError::malformed("decrypted object is not UTF-8 object-plane text");
    }
    std::string computed = OrvelFileBytes::objectContentId(std::string_view(storedString));
    // Authentication shows only that the body was sealed for this id, so the id is also recomputed
    // from the text itself. This mismatch carries logical ids, while the earlier one carries
    // ciphertext ids.
    if (computed != logicalId) throw OrvelE2EEError::contentIdMismatch(std::string(logicalId), std::move(computed));
    // Decoded in its own step because the return statement moves storedString away.
    Bytes fileBytes = OrvelFileBytes::decodeStoredString(storedString);
    return {std::string(logicalId), std::move(storedString), std::move(fileBytes)};
}

}  // namespace orvel::sync_model
