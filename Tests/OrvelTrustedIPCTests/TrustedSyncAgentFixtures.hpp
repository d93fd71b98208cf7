/*
 * Computes keys, hashes and signatures at run time instead of storing them as literals. A spec
 * holds the plain fields a test may change; its build() encodes them canonically, signs the bytes
 * with a SyncSigner and wraps the result through signedEnvelope(). PinnedState carries a policy's
 * digests and revocation epoch into that envelope, so it should come from the policy the message
 * is meant for. Passing another signer, state or signedBytes to build() gives a message that
 * differs in just that respect.
 */
#pragma once

// Signed sync-agent fixtures built in the test from fixed seeds: Ed25519
// keys, their SubjectPublicKeyInfo and key IDs, signed storage manifests with
// their evidence requests, and signed authority receipts.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TrustedSyncAgentReplyTestSupport.hpp"

namespace orvel::trusted_ipc::testing {

namespace ed25519 = platform::crypto::ed25519;

// The RFC 8410 SubjectPublicKeyInfo header of an Ed25519 key.
inline Bytes ed25519SPKIPrefix() { return Bytes{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00}; }

// The first 32 hex digits of SHA-256 over the Base64 text of the DER bytes.
inline std::string syncKeyID(const Bytes& spki) {
    return trustedSyncSHA256(platform::crypto::bytesOf(platform::encoding::base64Encode(spki))).substr(0, 32);
}

// An Ed25519 signer whose seed is 32 copies of one byte.
struct SyncSigner {
    ed25519::PrivateKey seed{};
    Bytes spki;
    std::string keyID;

    // spki and keyID are derived once, here. Changing the public seed member later leaves them as
    // they were, and sign() would no longer match key().
    explicit SyncSigner(std::uint8_t seedByte) {
        seed.fill(seedByte);
        const auto publicKey = ed25519::publicKeyFor(seed);
        spki = ed25519SPKIPrefix();
        // The header must come first: 12 header bytes and 32 key bytes make 44. The key ID is
        // computed over the whole, so this has to precede it.
        spki.insert(spki.end(), publicKey.begin(), publicKey.end());
        keyID = syncKeyID(spki);
    }

    // Ed25519 signing is deterministic: the same seed and message give the same bytes on each run.
    Bytes sign(ByteView message) const {
        const auto signature = ed25519::sign(seed, message);
        return Bytes(signature.begin(), signature.end());
    }

    // The purpose is chosen by the caller and isn't part of the key ID, so one signer can be
    // offered for either purpose under the same ID.
    TrustedSyncVerificationKey key(TrustedSyncVerificationKeyPurpose purpose) const {
        return TrustedSyncVerificationKey(keyID, purpose, spki);
    }
};

inline const SyncSigner& evidenceSigner() {
    // Built on first use and then shared, so the reference stays valid between calls. The seed
    // byte differs from the receipt signer's, which gives the two different keys.
    static const SyncSigner signer(0x11);
    return signer;
}

inline const SyncSigner& receiptSigner() {
    static const SyncSigner signer(0x22);
    return signer;
}

// The state an envelope names: keyring and revocation digests and epoch.
struct PinnedState {
    std::string keyringDigest;
    std::string revocationSetDigest;
    std::int64_t revocationEpoch = 1;

    // Takes a snapshot. Changing a member of the copy gives an envelope that names another state
    // than the policy's.
    static PinnedState of(const TrustedPinnedSyncAgentTrustPolicy& policy) {
        return PinnedState{policy.keyringDigest(), policy.revocationSetDigest(), policy.revocationEpoch()};
    }
};

inline std::vector<TrustedSyncVerificationKey> standardKeys() {
    return {evidenceSigner().key(TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence),
            receiptSigner().key(TrustedSyncVerificationKeyPurpose::remoteAuthorityReceipt)};
}

// Only assembles the parts: it neither signs nor checks that the signature belongs to the payload,
// so a caller can pair them at will. Values are passed by position and must follow the member
// order of the envelope type.
inline TrustedSyncEd25519Envelope signedEnvelope(const SyncSigner& signer, const PinnedState& state, Bytes payload,
                                                 Bytes signature) {
    return TrustedSyncEd25519Envelope{1,
                                      "Ed25519",
                                      signer.keyID,
                                      std::move(payload),
                                      std::move(signature),
                                      state.keyringDigest,
                                      state.revocationSetDigest,
                                      state.revocationEpoch};
}

// The pieces of an evidence request; `build` signs and binds them.
struct EvidenceSpec {
    std::string repositoryID = "repo-1";
    std::string commit = hashOf('c');
    std::map<std::string, std::string> entries{{hashOf('1'), hashOf('2')}, {hashOf('3'), hashOf('4')}};
    TrustedSyncXPCRequestEnvelope envelope{"session-1", bindingHash(), "request-1", 1};

    nlohmann::json manifest() const {
        // The order written here doesn't reach the bytes: nlohmann::json sorts object keys, giving
        // commit_id, entries, scopeId. build() puts the same commit and repositoryID into the
        // request, so the two sides agree for whatever values a test sets.
        return nlohmann::json{{"commit_id", commit}, {"scopeId", repositoryID}, {"entries", entries}};
    }
    Bytes manifestBytes() const { return TrustedIPCCanonicalJSON::canonicalData(manifest()); }

    // Signs `signedBytes` (by default the canonical manifest) and carries the
    // signature both in the manifest's "sig" and in the envelope, so that
    // only the signature check can tell.
    TrustedSyncRemoteGenerationEvidenceRequest build(const PinnedState& state,
                                                     const SyncSigner& signer = evidenceSigner(),
                                                     std::optional<Bytes> signedBytes = std::nullopt) const {
        const Bytes payload = manifestBytes();
        const Bytes signature = signer.sign(signedBytes ? *signedBytes : payload);
        const nlohmann::json signedManifest{{"manifest", manifest()},
                                            {"sig", platform::encoding::base64Encode(signature)},
                                            {"signer_key_id", signer.keyID}};
        Bytes signedManifestData = TrustedIPCCanonicalJSON::canonicalData(signedManifest);
        // Hashes the bare map, without the "entries" key around it. An empty map converts to an
        // object, so its text is {}.
        const std::string inventory =
            trustedSyncSHA256(TrustedIPCCanonicalJSON::canonicalData(nlohmann::json(entries)));
        // Has to be computed before the return statement, which moves signedManifestData away.
        std::string manifestHash = trustedSyncSHA256(signedManifestData);
        return TrustedSyncRemoteGenerationEvidenceRequest{envelope,
                                                          repositoryID,
                                                          commit,
                                                          inventory,
                                                          std::move(signedManifestData),
                                                          std::move(manifestHash),
                                                          signedEnvelope(signer, state, payload, signature)};
    }
};

// The pieces of an authority receipt; `build` signs its canonical payload.
struct ReceiptSpec {
    TrustedSyncAuthorityReceiptType type = TrustedSyncAuthorityReceiptType::upload;
    std::string receiptID = "receipt-1";
    std::string repositoryID = "repo-1";
    std::string remoteReference = "s3://bucket/object-1";
    std::int64_t issuedAt = 1'700'000'000'000;
    // 60,000 ms after issuedAt, so the default receipt is valid for one minute.
    std::int64_t expiresAt = 1'700'000'060'000;

    // The trailing underscore avoids the C++ keyword. The envelope is left at its default, so the
    // result serves as input for canonicalPayload() and still needs signing.
    TrustedSyncAuthorityReceipt unsigned_() const {
        TrustedSyncAuthorityReceipt receipt;
        receipt.receiptType = std::string(wireText(type));
        receipt.receiptID = receiptID;
        receipt.repositoryID = repositoryID;
        receipt.generationID = hashOf('6');
        receipt.semanticCommitHash = hashOf('c');
        receipt.subjectHash = hashOf('7');
        receipt.remoteReference = remoteReference;
        receipt.authorityEpoch = 1;
        receipt.issuedAtMilliseconds = issuedAt;
        receipt.expiresAtMilliseconds = expiresAt;
        return receipt;
    }

    TrustedSyncAuthorityReceipt build(const PinnedState& state, const SyncSigner& signer = receiptSigner(),
                                      std::optional<Bytes> signedBytes = std::nullopt) const {
        TrustedSyncAuthorityReceipt receipt = unsigned_();
        // Fields must be final by now: a change to the receipt after this line would no longer be
        // covered by the signature.
        const Bytes payload = receipt.canonicalPayload();
        // The payload is copied, not moved, because sign() may read it in the same call and C++
        // doesn't fix the order in which arguments are evaluated. signedBytes replaces only what
        // is signed; the envelope still carries the real payload.
        receipt.signedEnvelope = signedEnvelope(signer, state, payload, signer.sign(signedBytes ? *signedBytes : payload));
        return receipt;
    }
};

}  // namespace orvel::trusted_ipc::testing
