/*
 * Checks the test writer of encrypted drives from the bottom up: its fixed keys, the wrapping of a
 * data key, a whole built drive, and then the reading of that drive by the sync model's own
 * verifier and decryptor. The earlier tests recompute results with the platform crypto functions,
 * so a mistake shared by writer and reader can still show. The last test walks a reader's path:
 * signed authority, commit object, commit tree, then one file's envelope.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEnvelopeDecryptor.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelManifestVerifier.hpp"
#include "Platform/Crypto/AesGcm.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/EncryptedDriveFixtures.hpp"

// The test writer of the encrypted format stands on the published test
// vectors; these checks keep it honest, since every encrypted-format test
// trusts what it writes.
namespace orvel::test_support::encrypted_drive {
namespace {

namespace ed25519 = platform::crypto::ed25519;
namespace x25519 = platform::crypto::x25519;
using platform::encoding::base64Decode;

TEST(EncryptedDriveFixtures, KeysAreThePublishedVectors) {
    const auto alice = x25519::privateKeyFromBytes(recipientPrivateRaw());
    const auto bob = x25519::privateKeyFromBytes(ephemeralPrivateRaw());
    const auto alicePublic = x25519::publicKeyFor(alice);
    EXPECT_EQ(Bytes(alicePublic.begin(), alicePublic.end()), recipientPublicRaw());
    // Bob's private key combined with Alice's public key must give the published secret, which
    // ties both fixture private keys to the same pair of vectors.
    const auto shared = x25519::sharedSecret(bob, x25519::publicKeyFor(alice));
    EXPECT_EQ(Bytes(shared.begin(), shared.end()),
              fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

    // RFC 8032 test 1 signs the empty message.
    EXPECT_EQ(
        base64Decode(signatureBase64({})),
        fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd"
                "25bf5f0595bbe24655141438e7a100b"));
    // The signer's key is used as raw bytes, as SPKI text and as an id computed over that text,
    // and the forms must agree.
    EXPECT_EQ(sync_model::OrvelSPKI::ed25519RawPublic(signerSpki()), signerPublicKey());
    EXPECT_EQ(signerKeyId(), sync_model::orvelKeyId(signerSpki()));
    // Sixteen base64 characters carry exactly 12 bytes, so this prefix ends on a byte boundary and
    // does not depend on the bytes after it.
    EXPECT_EQ(recipientSpki().substr(0, 16), "MCowBQYDK2VuAyEA");
}

TEST(EncryptedDriveFixtures, WrappedDataKeyIsNonceTagCiphertext) {
    const OrvelRecipientStanza stanza =
        wrapDataKey(defaultDataKey(), recipientPublicRaw(), ephemeralPrivateRaw(), defaultWrapNonce());
    EXPECT_EQ(stanza.recipientKeyId, recipientKeyId());
    const Bytes wrapped = base64Decode(stanza.wrappedDek);
    // A fatal check, because the iterators below reach to offset 28 and would run past the end of
    // a shorter buffer.
    ASSERT_EQ(wrapped.size(), 12u + 16u + 32u);
    EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 12), defaultWrapNonce());
    // The wrapped form is nonce (0 to 11), tag (12 to 27), ciphertext (28 to 59), while open takes
    // the ciphertext with the tag behind it, so the two parts are swapped back here.
    Bytes ciphertextAndTag(wrapped.begin() + 28, wrapped.end());
    ciphertextAndTag.insert(ciphertextAndTag.end(), wrapped.begin() + 12, wrapped.begin() + 28);
    const Bytes kek = keyEncryptionKey(recipientPublicRaw(), ephemeralPrivateRaw());
    EXPECT_EQ(platform::crypto::aes_gcm::open(kek, defaultWrapNonce(), ciphertextAndTag), defaultDataKey());
}

TEST(EncryptedDriveFixtures, DriveIsSignedAndAddressed) {
    const EncryptedDrive drive = buildDrive({{"a/b.txt", "hello"}, {"top.bin", "__ORVEL_BINARY_V1__:AAE="}});
    // A logical id is the hash of the file's real bytes: the marked base64 text of top.bin counts
    // as the bytes 0 and 1, not as its characters.
    EXPECT_EQ(drive.files.at("a/b.txt").logicalId, sync_model::Sha256::hex(platform::crypto::bytesOf("hello")));
    EXPECT_EQ(drive.files.at("top.bin").logicalId, sync_model::Sha256::hex(Bytes{0, 1}));
    EXPECT_EQ(drive.commit.id, drive.commit.logicalContentId());
    // Two files plus the commit object, which is listed under its own logical id like a file.
    EXPECT_EQ(drive.entries.size(), 3u);
    EXPECT_EQ(drive.entries.at(drive.commitObject.logicalId), drive.commitObject.ctId);
    // Compares addresses, not contents: the lookup hands out a pointer into the drive itself, and
    // null for an unknown ciphertext id.
    EXPECT_EQ(drive.envelopeFor(drive.files.at("a/b.txt").ctId), &drive.files.at("a/b.txt").envelope);
    EXPECT_EQ(drive.envelopeFor("nothing"), nullptr);

    const auto key = ed25519::VerificationKey(ed25519::publicKeyFromBytes(signerPublicKey()));
    // The signature covers the canonical JSON of the inner record, so any change in key order or
    // spacing would break it.
    EXPECT_TRUE(key.verify(sync_model::OrvelCanonicalJSON::canonicalData(drive.authority.authority.jsonObject()),
                           base64Decode(drive.authority.sig)));
    EXPECT_TRUE(key.verify(sync_model::OrvelCanonicalJSON::canonicalData(drive.manifest.manifest.jsonObject()),
                           base64Decode(drive.manifest.sig)));
}

TEST(EncryptedDriveFixtures, DriveReadsBackThroughTheVerifierAndDecryptor) {
    using sync_model::OrvelEnvelopeDecryptor;
    using sync_model::OrvelManifestVerifier;
    const EncryptedDrive drive = buildDrive({{"a/b.txt", "hello"}, {"top.bin", "__ORVEL_BINARY_V1__:AAE="}});

    const auto body = OrvelManifestVerifier::verifyAuthority(drive.authority, signerSpki());
    // One file's logical id is passed in, yet the full entry map comes back.
    EXPECT_EQ(OrvelManifestVerifier::verify(drive.manifest, signerSpki(), drive.commit.id, drive.scopeId,
                                            {drive.files.at("a/b.txt").logicalId}),
              drive.entries);
    const auto opened =
        OrvelEnvelopeDecryptor::decrypt(drive.commitObject.envelope, body.commit_object.ct_id,
                                        body.commit_object.logical_id, body.scopeId, recipientPrivateRaw());
    const OrvelCommit commit = OrvelCommit::decodeText(opened.storedString);
    EXPECT_EQ(commit, drive.commit);
    EXPECT_EQ(commit.logicalContentId(), body.commit_id);

    // A path leads to its envelope in three steps: the tree gives the logical id, the entries give
    // the ciphertext id, and that id finds the envelope.
    const std::string binaryId = commit.tree.at("top.bin");
    const auto binary = OrvelEnvelopeDecryptor::decrypt(*drive.envelopeFor(body.entries.at(binaryId)),
                                                        body.entries.at(binaryId), binaryId, body.scopeId,
                                                        recipientPrivateRaw());
    EXPECT_EQ(binary.fileBytes, (Bytes{0, 1}));
}

}  // namespace
}  // namespace orvel::test_support::encrypted_drive
