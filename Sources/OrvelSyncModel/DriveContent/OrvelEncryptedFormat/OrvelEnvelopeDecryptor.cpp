#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEnvelopeDecryptor.hpp"

#include <algorithm>
#include <functional>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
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
        volatile std::uint8_t* p = bytes_.data();
        for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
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

namespace {

// Steps 1 to 8 of opening an envelope whose ciphertext is `ciphertext`
// (base64) and whose other fields are `fields`: the plaintext bytes.
// `letGoOfCiphertext` is called once the ciphertext is decoded, so that its
// text and its bytes are never held beside the plaintext.
Bytes openBody(const OrvelSecretEnvelope& fields, std::string_view ciphertext,
               const std::function<std::string()>& ciphertextId, const std::function<void()>& letGoOfCiphertext,
               const std::optional<std::string>& expectedCtId, std::string_view logicalId, std::string_view scopeId,
               ByteView recipientPrivateRaw) {
    if (fields.shredded.value_or(false) || fields.recipients.empty()) throw OrvelE2EEError::cryptoShredded();

    if (expectedCtId) {
        std::string computed = ciphertextId();
        if (computed != *expectedCtId) throw OrvelE2EEError::contentIdMismatch(*expectedCtId, std::move(computed));
    }

    std::string ownKeyId = OrvelEnvelopeDecryptor::recipientKeyId(recipientPrivateRaw);
    const auto stanza = std::find_if(fields.recipients.begin(), fields.recipients.end(),
                                     [&](const OrvelRecipientStanza& s) { return s.recipientKeyId == ownKeyId; });
    if (stanza == fields.recipients.end()) throw OrvelE2EEError::notRecipient(std::move(ownKeyId));

    // Key agreement and the key that wraps the data key.
    x25519::PrivateKey privateKey = x25519::privateKeyFromBytes(recipientPrivateRaw);
    const WipeOnExit wipePrivate(privateKey);
    const x25519::PublicKey ephemeral = x25519::publicKeyFromBytes(OrvelSPKI::x25519RawPublic(stanza->ephemeralPubDer));
    x25519::SharedSecret shared = x25519::sharedSecret(privateKey, ephemeral);
    const WipeOnExit wipeShared(shared);
    Bytes kek = platform::crypto::hkdfSha256(shared, {}, platform::crypto::bytesOf(OrvelEnvelopeDecryptor::hkdfInfo), 32);
    const WipeOnExit wipeKek(kek);

    // The data key: nonce (12) | tag (16) | ciphertext.
    const auto wrapped = platform::encoding::tryBase64Decode(stanza->wrappedDek);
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
        dataKey = aes_gcm::open(kek, wrapNonce, concat(wrapCiphertext, wrapTag));
    } catch (const CryptoError&) {
        throw OrvelE2EEError::decryptFailed("DEK unwrap failed");
    }

    // The body, decrypted where its decoded bytes lie: the ciphertext text
    // goes as soon as its bytes exist, so at most two forms of the object are
    // ever held at once.
    const auto nonce = platform::encoding::tryBase64Decode(fields.nonce);
    const auto tag = nonce ? platform::encoding::tryBase64Decode(fields.tag) : std::nullopt;
    auto body = tag ? platform::encoding::tryBase64Decode(ciphertext) : std::nullopt;
    if (!body) throw OrvelE2EEError::malformed("envelope body fields are not base64");
    letGoOfCiphertext();
    const Bytes associatedData = OrvelCanonicalJSON::canonicalData(
        platform::json::Json{{"logicalId", std::string(logicalId)}, {"scopeId", std::string(scopeId)}});
    requireCipherShapes(*nonce, *tag);
    try {
        aes_gcm::openInPlace(dataKey, *nonce, *body, *tag, associatedData);
    } catch (const CryptoError&) {
        throw OrvelE2EEError::decryptFailed("body open failed");
    }
    return std::move(*body);
}

// Steps 9 and 10: the plaintext is UTF-8 text whose content id is the
// logical id.
void proveText(std::string_view text, std::string_view logicalId) {
    if (!platform::unicode::isValidUtf8(text)) {
        throw OrvelE2EEError::malformed("decrypted object is not UTF-8 object-plane text");
    }
    std::string computed = OrvelFileBytes::objectContentId(text);
    if (computed != logicalId) throw OrvelE2EEError::contentIdMismatch(std::string(logicalId), std::move(computed));
}

}  // namespace

OrvelDecryptedObject OrvelEnvelopeDecryptor::decrypt(const OrvelSecretEnvelope& envelope,
                                                     const std::optional<std::string>& expectedCtId,
                                                     std::string_view logicalId, std::string_view scopeId,
                                                     ByteView recipientPrivateRaw) {
    Bytes plaintext = openBody(
        envelope, envelope.ciphertext, [&] { return envelope.ciphertextId(); }, [] {}, expectedCtId, logicalId,
        scopeId, recipientPrivateRaw);
    std::string storedString = platform::crypto::toString(plaintext);
    Bytes().swap(plaintext);
    proveText(storedString, logicalId);
    Bytes fileBytes = OrvelFileBytes::decodeStoredString(storedString);
    return {std::string(logicalId), std::move(storedString), std::move(fileBytes)};
}

Bytes OrvelEnvelopeDecryptor::decryptFileBytes(OrvelEnvelopeBody& envelope,
                                               const std::optional<std::string>& expectedCtId,
                                               std::string_view logicalId, std::string_view scopeId,
                                               ByteView recipientPrivateRaw) {
    Bytes plaintext = openBody(
        envelope.fields(), envelope.ciphertext(), [&] { return envelope.ciphertextId(); },
        [&] { envelope.release(); }, expectedCtId, logicalId, scopeId, recipientPrivateRaw);
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    proveText(text, logicalId);
    // A text file's bytes are its text; a binary file's are decoded beside
    // it, and the text goes then.
    if (!text.starts_with(OrvelFileBytes::binaryPrefix)) return plaintext;
    return OrvelFileBytes::decodeStoredString(text);
}

}  // namespace orvel::sync_model
