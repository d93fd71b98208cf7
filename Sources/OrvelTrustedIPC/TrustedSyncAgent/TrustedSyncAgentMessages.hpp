#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"

namespace orvel::trusted_ipc {

// The session fields of every sync-agent request.
struct TrustedSyncXPCRequestEnvelope {
    std::string sessionID;
    std::string peerSessionBindingHash;
    std::string requestID;
    std::int64_t sequence = 0;

    TrustedXPCAuthenticatedRequest authenticated() const {
        return TrustedXPCAuthenticatedRequest{sessionID, peerSessionBindingHash, requestID, sequence};
    }
    friend bool operator==(const TrustedSyncXPCRequestEnvelope&, const TrustedSyncXPCRequestEnvelope&) = default;
};

// A detached Ed25519 signature over a canonical payload.
struct TrustedSyncEd25519Envelope {
    static constexpr std::int64_t envelopeVersion = 1;
    static constexpr std::string_view algorithm = "Ed25519";

    std::int64_t version = 0;
    std::string signatureAlgorithm;
    std::string signerKeyID;
    Bytes canonicalPayload;
    Bytes signature;
    std::string keyringDigest;
    std::string revocationSetDigest;
    std::int64_t revocationEpoch = 0;

    // Field forms, "signedEnvelope.<field>" on failure.
    void validate(std::int64_t maximumPayloadBytes) const;
    friend bool operator==(const TrustedSyncEd25519Envelope&, const TrustedSyncEd25519Envelope&) = default;
};

// Signed evidence that a generation exists remotely. Its full validation ties
// the signed manifest to the envelope and comes with the storage-manifest
// types; this library carries and encodes it.
struct TrustedSyncRemoteGenerationEvidenceRequest {
    TrustedSyncXPCRequestEnvelope envelope;
    std::string repositoryID;
    std::string semanticCommitHash;
    std::string ciphertextInventoryHash;
    Bytes signedManifestData;
    std::string signedManifestHash;
    TrustedSyncEd25519Envelope signedEnvelope;

    TrustedXPCAuthenticatedRequest authenticated() const { return envelope.authenticated(); }
    friend bool operator==(const TrustedSyncRemoteGenerationEvidenceRequest&,
                           const TrustedSyncRemoteGenerationEvidenceRequest&) = default;
};

struct TrustedSyncPublicationOutboxRequest {
    TrustedSyncXPCRequestEnvelope envelope;
    std::string repositoryID;
    std::optional<std::string> cursor;
    std::int64_t maximumEntries = 0;
    std::int64_t maximumSealedBytes = 0;

    TrustedXPCAuthenticatedRequest authenticated() const { return envelope.authenticated(); }
    void validate() const;
    friend bool operator==(const TrustedSyncPublicationOutboxRequest&,
                           const TrustedSyncPublicationOutboxRequest&) = default;
};

struct TrustedSyncPublicationOutboxEntry {
    std::string entryID;
    std::string repositoryID;
    std::string generationID;
    std::string semanticCommitHash;
    std::string uploadIdempotencyKey;
    std::int64_t sequence = 0;
    std::string cipherSuite;
    Bytes sealedPayload;
    std::string sealedPayloadHash;

    void validate(const std::optional<std::string>& expectedRepositoryID) const;
    friend bool operator==(const TrustedSyncPublicationOutboxEntry&, const TrustedSyncPublicationOutboxEntry&) = default;
};

// The remote authority's signed statement about one sync operation.
struct TrustedSyncAuthorityReceipt {
    std::string receiptType;
    std::string receiptID;
    std::string repositoryID;
    std::string generationID;
    std::string semanticCommitHash;
    std::string subjectHash;
    std::string remoteReference;
    std::int64_t authorityEpoch = 0;
    std::int64_t issuedAtMilliseconds = 0;
    std::int64_t expiresAtMilliseconds = 0;
    TrustedSyncEd25519Envelope signedEnvelope;

    // The ten-member canonical JSON statement the envelope signs.
    Bytes canonicalPayload() const;
    void validate(TrustedSyncAuthorityReceiptType expectedType) const;
    friend bool operator==(const TrustedSyncAuthorityReceipt&, const TrustedSyncAuthorityReceipt&) = default;
};

struct TrustedSyncReceiptRequest {
    TrustedSyncXPCRequestEnvelope envelope;
    std::string operation;
    TrustedSyncAuthorityReceipt receipt;

    TrustedSyncReceiptRequest(TrustedSyncXPCRequestEnvelope envelope, TrustedSyncAgentOperation operation,
                              TrustedSyncAuthorityReceipt receipt)
        : envelope(std::move(envelope)), operation(wireText(operation)), receipt(std::move(receipt)) {}
    // A request holding whatever operation text the wire carried.
    TrustedSyncReceiptRequest(TrustedSyncXPCRequestEnvelope envelope, std::string operationText,
                              TrustedSyncAuthorityReceipt receipt)
        : envelope(std::move(envelope)), operation(std::move(operationText)), receipt(std::move(receipt)) {}

    TrustedXPCAuthenticatedRequest authenticated() const { return envelope.authenticated(); }
    TrustedSyncAgentOperation validatedOperation() const;
    friend bool operator==(const TrustedSyncReceiptRequest&, const TrustedSyncReceiptRequest&) = default;
};

}  // namespace orvel::trusted_ipc
