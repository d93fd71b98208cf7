#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

struct OrvelDecryptedObject {
    std::string logicalId;
    std::string storedString;
    platform::crypto::Bytes fileBytes;
    bool operator==(const OrvelDecryptedObject&) const = default;
};

// Opens one envelope for the holder of one X25519 private key and proves the
// plaintext against its logical id. Throws OrvelE2EEError,
// OrvelFileBytesError or a refusal of a primitive (CryptoError).
struct OrvelEnvelopeDecryptor {
    OrvelEnvelopeDecryptor() = delete;

    static constexpr std::string_view hkdfInfo = "orvel-secret-v1";

    static std::string recipientKeyId(platform::crypto::ByteView privateRaw);
    static OrvelDecryptedObject decrypt(const OrvelSecretEnvelope& envelope,
                                        const std::optional<std::string>& expectedCtId, std::string_view logicalId,
                                        std::string_view scopeId, platform::crypto::ByteView recipientPrivateRaw);
    // The same opening and proof for a file object read from its body,
    // giving only the file's bytes. The body is let go of as soon as the
    // ciphertext is decoded (`envelope` is released then), so no more than
    // two forms of the object (ciphertext text and bytes, then plaintext and
    // file bytes) are ever held at once.
    static platform::crypto::Bytes decryptFileBytes(OrvelEnvelopeBody& envelope,
                                                    const std::optional<std::string>& expectedCtId,
                                                    std::string_view logicalId, std::string_view scopeId,
                                                    platform::crypto::ByteView recipientPrivateRaw);
};

}  // namespace orvel::sync_model
