/*
 * Builds protocol objects in layers: fixed seeds give keys, keys sign canonical bytes, and the
 * signed envelopes go into evidence and receipt requests. Hashes and signatures are computed from
 * the content they cover, so a test that alters a field afterwards gets an object whose proof no
 * longer matches. The inputs are constants, so the same call gives the same bytes on every run.
 */
#pragma once

// Fixtures of the sync-agent protocol: keys from fixed seeds, signed
// storage manifests, evidence and receipt requests, outbox entries and
// replies that pass every validation.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSPKI.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSignedStorageManifest.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::testing {

namespace ed25519 = platform::crypto::ed25519;

// A private key from a fixed seed: the bytes seed, seed+1, ... seed+31.
inline ed25519::PrivateKey signerKey(std::uint8_t seed) {
    ed25519::PrivateKey key{};
    // The cast wraps past 255, so any seed is usable. The two seeds below give the ranges 0x11 to
    // 0x30 and 0x51 to 0x70, which do not overlap.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

// The DER SubjectPublicKeyInfo of a key's public half.
inline Bytes spkiDER(const ed25519::PrivateKey& key) {
    // The encoding is a constant header followed by the raw 32-byte public key, so joining the two
    // is enough and no DER writer is needed.
    Bytes der(TrustedIPCSPKI::ed25519Prefix.begin(), TrustedIPCSPKI::ed25519Prefix.end());
    const auto publicKey = ed25519::publicKeyFor(key);
    der.insert(der.end(), publicKey.begin(), publicKey.end());
    return der;
}

inline Bytes signatureOver(const ed25519::PrivateKey& key, ByteView message) {
    const auto signature = ed25519::sign(key, message);
    return Bytes(signature.begin(), signature.end());
}

// The string is created on the first call and shared by every file that includes this header, so
// the returned reference stays valid until the program exits.
inline const std::string& evidenceKeyID() {
    static const std::string id = "0123456789abcdef0123456789abcdef";
    return id;
}
inline const std::string& receiptKeyID() {
    static const std::string id = "fedcba9876543210fedcba9876543210";
    return id;
}
// Evidence and receipts are signed with separate keys, so a signature made for one does not verify
// under the key of the other.
inline constexpr std::uint8_t evidenceSeed = 0x11;
inline constexpr std::uint8_t receiptSeed = 0x51;

inline TrustedSyncXPCRequestEnvelope requestEnvelope(std::string requestID = "request-1", std::int64_t sequence = 1) {
    return TrustedSyncXPCRequestEnvelope{"session-1", bindingHash(), std::move(requestID), sequence};
}

// An envelope signed over exactly `payload` by the key of `seed`.
inline TrustedSyncEd25519Envelope signedEnvelope(std::uint8_t seed, const std::string& keyID, Bytes payload) {
    // The payload has to be signed before it is moved into the envelope below, or the signature
    // would cover an empty buffer.
    Bytes signature = signatureOver(signerKey(seed), payload);
    return TrustedSyncEd25519Envelope{1,           "Ed25519",   keyID, std::move(payload), std::move(signature),
                                      hashOf('7'), hashOf('8'), 3};
}

// The commit ID and scope here become the generation and repository of evidenceRequest, which
// copies them from the manifest.
inline TrustedIPCStorageManifest storageManifest() {
    TrustedIPCStorageManifest manifest;
    manifest.commit_id = hashOf('c');
    manifest.scopeId = "repo-1";
    manifest.entries = {{hashOf('1'), hashOf('2')}, {hashOf('3'), hashOf('4')}};
    return manifest;
}

inline std::string inventoryHash(const TrustedIPCStorageManifest& manifest) {
    // Starting from an explicit object matters for a manifest without entries: it is hashed as an
    // empty object, where a default json value would be null. Only the entries are hashed, not the
    // commit ID or scope.
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, value] : manifest.entries) entries[key] = value;
    return trustedSyncSHA256(TrustedIPCCanonicalJSON::canonicalData(entries));
}

// A complete, valid evidence request for `manifest`, signed by the evidence key.
inline TrustedSyncRemoteGenerationEvidenceRequest evidenceRequest(
    const TrustedIPCStorageManifest& manifest = storageManifest()) {
    // The envelope signs the bare manifest. The same signature, in Base64, then goes into the
    // signed manifest, whose canonical bytes are hashed and sent. A different manifest argument
    // flows through all of these steps, so the parts stay consistent.
    Bytes manifestBytes = TrustedIPCCanonicalJSON::canonicalData(manifest.jsonObject());
    TrustedSyncEd25519Envelope envelope = signedEnvelope(evidenceSeed, evidenceKeyID(), manifestBytes);
    const TrustedIPCSignedStorageManifest signedManifest{manifest, platform::encoding::base64Encode(envelope.signature),
                                                         evidenceKeyID()};
    Bytes signedBytes = TrustedIPCCanonicalJSON::canonicalData(signedManifest.jsonObject());
    // Taken before signedBytes is moved into the request in the return statement.
    const std::string signedHash = trustedSyncSHA256(signedBytes);
    return TrustedSyncRemoteGenerationEvidenceRequest{requestEnvelope(), manifest.scopeId,       manifest.commit_id,
                                                      inventoryHash(manifest), std::move(signedBytes), signedHash,
                                                      std::move(envelope)};
}

// A valid receipt of `type`, its envelope signed over its canonical payload.
inline TrustedSyncAuthorityReceipt authorityReceipt(TrustedSyncAuthorityReceiptType type) {
    TrustedSyncAuthorityReceipt receipt;
    receipt.receiptType = std::string(wireText(type));
    receipt.receiptID = "receipt-1";
    receipt.repositoryID = "repo-1";
    receipt.generationID = hashOf('1');
    receipt.semanticCommitHash = hashOf('2');
    receipt.subjectHash = hashOf('3');
    receipt.remoteReference = "s3://bucket/key";
    receipt.authorityEpoch = 2;
    receipt.issuedAtMilliseconds = 1'700'000'000'000;
    // One minute after the issue time: the two values differ by 60,000 milliseconds.
    receipt.expiresAtMilliseconds = 1'700'000'060'000;
    // Signing comes last because canonicalPayload is built from the fields set above. A test that
    // edits a field of the finished receipt must sign it again if the signature is meant to hold.
    receipt.signedEnvelope = signedEnvelope(receiptSeed, receiptKeyID(), receipt.canonicalPayload());
    return receipt;
}

// Usable only for operations that requiredReceiptType maps to a receipt type; the request and its
// receipt then agree by construction.
inline TrustedSyncReceiptRequest receiptRequest(TrustedSyncAgentOperation operation) {
    return TrustedSyncReceiptRequest(requestEnvelope(), operation,
                                     authorityReceipt(requiredReceiptType(operation).value()));
}

inline TrustedSyncPublicationOutboxRequest outboxRequest() {
    return TrustedSyncPublicationOutboxRequest{requestEnvelope(), "repo-1", std::string("cursor-1"), 16, 524288};
}

inline TrustedSyncPublicationOutboxEntry outboxEntry(std::int64_t sequence, std::size_t sealedBytes,
                                                     std::string repositoryID = "repo-1") {
    // The fill byte follows the sequence, so entries get different payloads and hashes: sequence 1
    // is filled with 0x41 and sequence 12 with 0x4c. The cast keeps the low 8 bits, so sequences
    // 256 apart share a fill byte.
    Bytes sealed(sealedBytes, static_cast<std::uint8_t>(0x40 + sequence));
    // Hashed before the payload is moved into the entry.
    std::string hash = trustedSyncSHA256(sealed);
    return TrustedSyncPublicationOutboxEntry{"entry-" + std::to_string(sequence),
                                             std::move(repositoryID),
                                             hashOf('1'),
                                             hashOf('2'),
                                             "upload-" + std::to_string(sequence),
                                             sequence,
                                             "aes-256-gcm",
                                             std::move(sealed),
                                             std::move(hash)};
}

// A success reply of the shape `operation` demands.
inline TrustedSyncAgentReply successReply(TrustedSyncAgentOperation operation) {
    using Op = TrustedSyncAgentOperation;
    // The shapes exclude each other: a page carries entries and a cursor but no receipt hash, a
    // control reply has a receipt hash plus a result with its hash, and the default case has the
    // receipt hash alone. A new operation falls into the default case until it gets its own.
    switch (operation) {
        case Op::fetchPublicationOutbox:
            return TrustedSyncAgentReply(true, "ok", "page", operation, false, std::nullopt,
                                         std::vector{outboxEntry(1, 28), outboxEntry(2, 40)}, std::string("cursor-2"),
                                         std::nullopt, std::nullopt);
        case Op::integrityAttest:
        case Op::historyQuery:
        case Op::restore: {
            Bytes result(64, 0x5a);
            std::string hash = trustedSyncSHA256(result);
            return TrustedSyncAgentReply(true, "ok", "", operation, false, hashOf('9'), std::nullopt, std::nullopt,
                                         std::move(result), std::move(hash));
        }
        default:
            return TrustedSyncAgentReply(true, "ok", "accepted", operation, false, hashOf('9'), std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt);
    }
}

}  // namespace orvel::trusted_ipc::testing
