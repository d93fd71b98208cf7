/*
 * Builds drive objects from the inside out: a stored string gets its content id, is sealed with
 * that id and the scope bound in, and the ciphertext id is then taken from the envelope.
 * `buildDrive` does this for each file first, because the commit's tree needs their logical ids,
 * then for the commit, and signs last, over the finished entries. The fixed keys and nonces come
 * from small functions at the top, so a changed constant changes the ids and signatures derived
 * from it.
 */
#include "TestSupport/EncryptedDriveFixtures.hpp"

#include <set>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "Platform/Crypto/AesGcm.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Hkdf.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::test_support::encrypted_drive {

using platform::encoding::base64Encode;
using sync_model::OrvelCanonicalJSON;
using sync_model::OrvelSPKI;

Bytes fromHex(std::string_view hex) { return platform::encoding::hexDecode(hex); }

Bytes signerSecretKey() { return fromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"); }

// Written out, not derived from `signerSecretKey`: the two must change together, or signatures
// stop verifying under `signerSpki`.
Bytes signerPublicKey() { return fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"); }

std::string signerSpki() {
    // For Ed25519 the DER header is constant, so the SPKI is that prefix followed directly by the
    // raw 32-byte key.
    Bytes der(std::begin(OrvelSPKI::ed25519Prefix), std::end(OrvelSPKI::ed25519Prefix));
    const Bytes raw = signerPublicKey();
    der.insert(der.end(), raw.begin(), raw.end());
    return base64Encode(der);
}

std::string signerKeyId() { return sync_model::orvelKeyId(signerSpki()); }

Bytes recipientPrivateRaw() { return fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"); }

// A literal too, and it must stay the public half of `recipientPrivateRaw`; otherwise stanzas
// wrapped for it cannot be opened with that private key.
Bytes recipientPublicRaw() { return fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"); }

std::string recipientSpki() { return OrvelSPKI::x25519SPKIDerBase64(recipientPublicRaw()); }

std::string recipientKeyId() { return sync_model::orvelKeyId(recipientSpki()); }

Bytes ephemeralPrivateRaw() { return fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"); }

Bytes defaultDataKey() { return Bytes(32, 0x11); }

Bytes defaultBodyNonce() { return Bytes(12, 0x22); }

Bytes defaultWrapNonce() { return Bytes(12, 0x33); }

std::string bodyAssociatedData(std::string_view logicalId, std::string_view scopeId) {
    return OrvelCanonicalJSON::canonicalString(
        platform::json::Json{{"logicalId", std::string(logicalId)}, {"scopeId", std::string(scopeId)}});
}

Bytes keyEncryptionKey(ByteView recipientPublicRaw, ByteView ephemeralPrivateRaw) {
    namespace x25519 = platform::crypto::x25519;
    // X25519 gives the same secret from either side, so a reader reaches this key from the
    // recipient's private key and the ephemeral public key that the stanza carries.
    const auto secret = x25519::sharedSecret(x25519::privateKeyFromBytes(ephemeralPrivateRaw),
                                             x25519::publicKeyFromBytes(recipientPublicRaw));
    return platform::crypto::hkdfSha256(secret, {}, platform::crypto::bytesOf("orvel-secret-v1"), 32);
}

OrvelRecipientStanza wrapDataKey(ByteView dataKey, ByteView recipientPublicRaw, ByteView ephemeralPrivateRaw,
                                 ByteView wrapNonce) {
    namespace x25519 = platform::crypto::x25519;
    const Bytes kek = keyEncryptionKey(recipientPublicRaw, ephemeralPrivateRaw);
    const Bytes sealed = platform::crypto::aes_gcm::seal(kek, wrapNonce, dataKey);  // ciphertext | tag
    // The tag is the tail of what `seal` returns. For a 32-byte data key and a 16-byte tag,
    // `sealed` has 48 bytes and `tagAt` is 32.
    const std::size_t tagAt = sealed.size() - platform::crypto::aes_gcm::tagSize;
    Bytes wrapped(wrapNonce.begin(), wrapNonce.end());
    // The stanza layout wants the tag ahead of the ciphertext, so the two parts are copied in
    // swapped order. With a 12-byte nonce the result is 12 + 16 + 32 = 60 bytes.
    wrapped.insert(wrapped.end(), sealed.begin() + static_cast<std::ptrdiff_t>(tagAt), sealed.end());
    wrapped.insert(wrapped.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(tagAt));

    // The public half has to travel in the stanza, since the recipient cannot repeat the key
    // agreement without it.
    const auto ephemeralPublic = x25519::publicKeyFor(x25519::privateKeyFromBytes(ephemeralPrivateRaw));
    return {sync_model::orvelKeyId(OrvelSPKI::x25519SPKIDerBase64(recipientPublicRaw)),
            OrvelSPKI::x25519SPKIDerBase64(ephemeralPublic), base64Encode(wrapped)};
}

OrvelSecretEnvelope sealBody(ByteView plaintext, std::string_view logicalId, std::string_view scopeId,
                             std::vector<OrvelRecipientStanza> recipients, ByteView dataKey, ByteView bodyNonce) {
    // An envelope opens only with the same two ids: moving it to another logical id or scope
    // changes this text, and GCM authentication then fails.
    const std::string aad = bodyAssociatedData(logicalId, scopeId);
    const Bytes sealed = platform::crypto::aes_gcm::seal(dataKey, bodyNonce, plaintext, platform::crypto::bytesOf(aad));
    // Unlike a stanza, the envelope keeps nonce, tag and ciphertext as separate base64 fields. An
    // empty plaintext gives `tagAt` 0 and an empty ciphertext field, with the tag still present.
    const std::size_t tagAt = sealed.size() - platform::crypto::aes_gcm::tagSize;
    OrvelSecretEnvelope envelope;
    envelope.ciphertext = base64Encode(ByteView(sealed).first(tagAt));
    envelope.nonce = base64Encode(bodyNonce);
    envelope.tag = base64Encode(ByteView(sealed).subspan(tagAt));
    envelope.recipients = std::move(recipients);
    return envelope;
}

OrvelSecretEnvelope sealForRecipient(ByteView plaintext, std::string_view logicalId, std::string_view scopeId) {
    // The same key must be wrapped in the stanza and used for the body, or the recipient would
    // unwrap a key that does not open it.
    const Bytes dataKey = defaultDataKey();
    return sealBody(plaintext, logicalId, scopeId,
                    {wrapDataKey(dataKey, recipientPublicRaw(), ephemeralPrivateRaw(), defaultWrapNonce())}, dataKey);
}

OrvelSecretEnvelope sealForRecipient(std::string_view plaintext, std::string_view logicalId, std::string_view scopeId) {
    return sealForRecipient(platform::crypto::bytesOf(plaintext), logicalId, scopeId);
}

SealedObject sealStoredString(std::string_view storedString, std::string_view scopeId) {
    SealedObject object;
    object.storedString = std::string(storedString);
    // The order matters: the logical id is bound into the envelope, so it must exist before
    // sealing, and the ciphertext id can only be taken from the finished envelope.
    object.logicalId = sync_model::OrvelFileBytes::objectContentId(storedString);
    object.envelope = sealForRecipient(storedString, object.logicalId, scopeId);
    object.ctId = object.envelope.ciphertextId();
    return object;
}

std::string signatureBase64(ByteView message) {
    namespace ed25519 = platform::crypto::ed25519;
    const auto signature = ed25519::sign(ed25519::privateKeyFromBytes(signerSecretKey()), message);
    return base64Encode(signature);
}

OrvelSignedEncryptedHeadAuthority signAuthority(const OrvelEncryptedHeadAuthorityBody& body) {
    // The signature covers the canonical bytes of the body alone; the key id is added beside it
    // and is not signed. A verifier has to rebuild exactly these bytes from the body.
    const Bytes text = OrvelCanonicalJSON::canonicalData(body.jsonObject());
    return {body, signatureBase64(text), signerKeyId()};
}

OrvelSignedStorageManifest signManifest(const OrvelStorageManifest& manifest) {
    const Bytes text = OrvelCanonicalJSON::canonicalData(manifest.jsonObject());
    return {manifest, signatureBase64(text), signerKeyId()};
}

OrvelCommit makeCommit(TextMap tree, std::optional<std::string> parent, sync_model::OrvelHLC hlc,
                       std::optional<std::string> runId) {
    OrvelCommit commit;
    commit.tree = std::move(tree);
    commit.parent = std::move(parent);
    commit.hlc = hlc;
    commit.runId = std::move(runId);
    // Set last, because the id is computed from the commit's own content; any field changed
    // afterwards leaves it stale.
    commit.id = commit.logicalContentId();
    return commit;
}

const OrvelSecretEnvelope* EncryptedDrive::envelopeFor(std::string_view ctId) const {
    // The result points into this drive and must not outlive it. Files with equal contents share a
    // ciphertext id, in which case the first path in map order answers, with an identical
    // envelope.
    if (commitObject.ctId == ctId) return &commitObject.envelope;
    for (const auto& [path, object] : files) {
        if (object.ctId == ctId) return &object.envelope;
    }
    return nullptr;
}

EncryptedDrive buildDrive(const std::map<std::string, std::string>& files, std::string scopeId) {
    EncryptedDrive drive;
    drive.scopeId = std::move(scopeId);
    TextMap tree;
    for (const auto& [path, stored] : files) {
        SealedObject object = sealStoredString(stored, drive.scopeId);
        // Equal contents at two paths collapse in `entries` but not in `tree`: files a and b both
        // holding "x" give two tree entries, two sealed files and one entry, plus one for the
        // commit. Both ids are read here before `object` is moved away below.
        tree[path] = object.logicalId;
        drive.entries[object.logicalId] = object.ctId;
        drive.files.emplace(path, std::move(object));
    }
    drive.commit = makeCommit(std::move(tree));
    // The commit can be sealed only now that its tree is complete. Its object's logical id is
    // taken from this canonical text, while `commit.id` comes from `makeCommit`, so the authority
    // records both.
    drive.commitObject = sealStoredString(OrvelCanonicalJSON::canonicalString(drive.commit.encode()), drive.scopeId);
    drive.entries[drive.commitObject.logicalId] = drive.commitObject.ctId;

    OrvelEncryptedHeadAuthorityBody& body = drive.authorityBody;
    body.schema_version = 1;
    body.kind = OrvelEncryptedHeadAuthorityBody::expectedKind;
    body.commit_id = drive.commit.id;
    body.scopeId = drive.scopeId;
    body.commit_object = {drive.commitObject.logicalId, drive.commitObject.ctId};
    // Copied after the commit object was added, so the authority and the manifest below list the
    // same complete set.
    body.entries = drive.entries;
    drive.authority = signAuthority(body);
    drive.manifest = signManifest({drive.commit.id, drive.scopeId, drive.entries});
    return drive;
}

}  // namespace orvel::test_support::encrypted_drive
