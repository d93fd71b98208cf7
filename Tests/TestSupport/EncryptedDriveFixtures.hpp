#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"
#include "Platform/Crypto/Bytes.hpp"

// A writer of the encrypted drive format for tests: it seals objects for a
// recipient, signs head authorities and legacy manifests, and builds a whole
// small drive, all deterministically (fixed keys and nonces), so that every
// byte of what it writes can be pinned. The client code never writes this
// format; only tests do.
namespace orvel::test_support::encrypted_drive {

using platform::crypto::Bytes;
using platform::crypto::ByteView;
using sync_model::OrvelCommit;
using sync_model::OrvelEncryptedHeadAuthorityBody;
using sync_model::OrvelRecipientStanza;
using sync_model::OrvelSecretEnvelope;
using sync_model::OrvelSignedEncryptedHeadAuthority;
using sync_model::OrvelSignedStorageManifest;
using sync_model::OrvelStorageManifest;
using sync_model::TextMap;

Bytes fromHex(std::string_view hex);

// The signer: the key of RFC 8032 section 7.1, test 1.
Bytes signerSecretKey();
Bytes signerPublicKey();
// Its Ed25519 SPKI base64 text, and the key id of that text.
std::string signerSpki();
std::string signerKeyId();

// The recipient is Alice of RFC 7748 section 6.1; Bob's private key serves as
// the writer's ephemeral key.
Bytes recipientPrivateRaw();
Bytes recipientPublicRaw();
std::string recipientSpki();
std::string recipientKeyId();
Bytes ephemeralPrivateRaw();

// Fixed defaults of the writer.
Bytes defaultDataKey();    // 32 bytes 0x11
Bytes defaultBodyNonce();  // 12 bytes 0x22
Bytes defaultWrapNonce();  // 12 bytes 0x33

// The associated data of a body: the canonical text of {"logicalId", "scopeId"}.
std::string bodyAssociatedData(std::string_view logicalId, std::string_view scopeId);

// The key that wraps a data key for one recipient (X25519, then HKDF-SHA256
// with an empty salt and the info "orvel-secret-v1", 32 bytes).
Bytes keyEncryptionKey(ByteView recipientPublicRaw, ByteView ephemeralPrivateRaw);

// One stanza: `dataKey` sealed under the key above with `wrapNonce` and no
// associated data, written as nonce | tag | ciphertext.
OrvelRecipientStanza wrapDataKey(ByteView dataKey, ByteView recipientPublicRaw, ByteView ephemeralPrivateRaw,
                                 ByteView wrapNonce);

// An envelope of `plaintext` under `dataKey`, its body bound to the logical
// id and scope id, with the given stanzas.
OrvelSecretEnvelope sealBody(ByteView plaintext, std::string_view logicalId, std::string_view scopeId,
                             std::vector<OrvelRecipientStanza> recipients, ByteView dataKey = defaultDataKey(),
                             ByteView bodyNonce = defaultBodyNonce());

// An envelope of `plaintext` for the recipient above, with every default.
OrvelSecretEnvelope sealForRecipient(ByteView plaintext, std::string_view logicalId, std::string_view scopeId);
OrvelSecretEnvelope sealForRecipient(std::string_view plaintext, std::string_view logicalId, std::string_view scopeId);

// A stored string sealed under its own logical id (its content id).
struct SealedObject {
    std::string logicalId;
    std::string storedString;
    OrvelSecretEnvelope envelope;
    std::string ctId;
};
SealedObject sealStoredString(std::string_view storedString, std::string_view scopeId);

// The base64 of the signer's Ed25519 signature over `message`.
std::string signatureBase64(ByteView message);

// Signed with the signer above over the canonical text of the object form;
// `signer_key_id` is the signer's key id.
OrvelSignedEncryptedHeadAuthority signAuthority(const OrvelEncryptedHeadAuthorityBody& body);
OrvelSignedStorageManifest signManifest(const OrvelStorageManifest& manifest);

// A commit whose id is its logical content id.
OrvelCommit makeCommit(TextMap tree, std::optional<std::string> parent = std::nullopt,
                       sync_model::OrvelHLC hlc = {1700000000000, 0}, std::optional<std::string> runId = std::nullopt);

// A whole drive at one head: every file sealed under its content id, the
// commit (its plaintext the canonical text of its JSON) sealed under the
// plaintext's content id, a head authority over all entries and the same
// entries as a legacy manifest, both signed.
struct EncryptedDrive {
    std::string scopeId;
    OrvelCommit commit;
    SealedObject commitObject;
    std::map<std::string, SealedObject> files;  // by path
    TextMap entries;                            // logical id -> ct id, commit object included
    OrvelEncryptedHeadAuthorityBody authorityBody;
    OrvelSignedEncryptedHeadAuthority authority;
    OrvelSignedStorageManifest manifest;

    // The envelope whose ct id is `ctId`, if any.
    const OrvelSecretEnvelope* envelopeFor(std::string_view ctId) const;
};
// `files`: path -> stored string.
EncryptedDrive buildDrive(const std::map<std::string, std::string>& files, std::string scopeId = "scope-1");

}  // namespace orvel::test_support::encrypted_drive
