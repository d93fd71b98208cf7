#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"

namespace orvel::trusted_ipc {

// The sync-agent messages. Constructing or decoding one checks nothing; the
// receiving side calls the message's validation afterwards, which reports
// the first bad field as TrustedXPCError::invalidRequest(field).
//
// Each has a keyed-archive form (`archive`, `unarchive`) recorded under its
// runtime class name. Decoding yields nothing when a required object is
// missing or of another class; integers read as 0 when missing.

// The largest keyed archive of a sync-agent message that is opened: above
// the largest valid message (a full outbox page).
inline constexpr std::size_t trustedSyncMaximumArchiveBytes = 1u << 20;

// The session fields of every sync-agent request; the session authorizer
// judges them.
struct TrustedSyncXPCRequestEnvelope {
    static constexpr std::string_view className = "OrvelTrustedSyncXPCRequestEnvelope";

    std::string sessionID;
    std::string peerSessionBindingHash;
    std::string requestID;
    std::int64_t sequence = 0;

    TrustedXPCAuthenticatedRequest authenticated() const {
        return TrustedXPCAuthenticatedRequest{sessionID, peerSessionBindingHash, requestID, sequence};
    }
    Bytes archive() const;
    static std::optional<TrustedSyncXPCRequestEnvelope> unarchive(ByteView bytes);
    friend bool operator==(const TrustedSyncXPCRequestEnvelope&, const TrustedSyncXPCRequestEnvelope&) = default;
};

// A detached Ed25519 signature over a canonical payload.
struct TrustedSyncEd25519Envelope {
    static constexpr std::string_view className = "OrvelTrustedSyncEd25519Envelope";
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
    Bytes archive() const;
    static std::optional<TrustedSyncEd25519Envelope> unarchive(ByteView bytes);
    friend bool operator==(const TrustedSyncEd25519Envelope&, const TrustedSyncEd25519Envelope&) = default;
};

// Signed evidence that a generation of a repository exists remotely: the
// signed storage manifest exactly as published, and an envelope signing the
// manifest's canonical form.
struct TrustedSyncRemoteGenerationEvidenceRequest {
    static constexpr std::string_view className = "OrvelTrustedSyncRemoteGenerationEvidenceRequest";

    TrustedSyncXPCRequestEnvelope envelope;
    std::string repositoryID;
    std::string semanticCommitHash;
    std::string ciphertextInventoryHash;
    Bytes signedManifestData;
    std::string signedManifestHash;
    TrustedSyncEd25519Envelope signedEnvelope;

    // The authenticated-request members, read from the envelope.
    const std::string& sessionID() const noexcept { return envelope.sessionID; }
    const std::string& peerSessionBindingHash() const noexcept { return envelope.peerSessionBindingHash; }
    const std::string& requestID() const noexcept { return envelope.requestID; }
    std::int64_t sequence() const noexcept { return envelope.sequence; }
    TrustedXPCAuthenticatedRequest authenticated() const { return envelope.authenticated(); }
    // Proves that the fields, the signed manifest and the envelope describe
    // one and the same generation.
    void validate() const;
    Bytes archive() const;
    static std::optional<TrustedSyncRemoteGenerationEvidenceRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedSyncRemoteGenerationEvidenceRequest&,
                           const TrustedSyncRemoteGenerationEvidenceRequest&) = default;
};

// The binding rules between a signed storage manifest, its envelope and the
// evidence request that carries both.
struct TrustedSyncAgentManifestBinding {
    static void validate(const TrustedSyncRemoteGenerationEvidenceRequest& request,
                         const TrustedSyncEd25519Envelope& signedEnvelope);
};

struct TrustedSyncPublicationOutboxRequest {
    static constexpr std::string_view className = "OrvelTrustedSyncPublicationOutboxRequest";

    TrustedSyncXPCRequestEnvelope envelope;
    std::string repositoryID;
    std::optional<std::string> cursor;
    std::int64_t maximumEntries = 0;
    std::int64_t maximumSealedBytes = 0;

    // The authenticated-request members, read from the envelope.
    const std::string& sessionID() const noexcept { return envelope.sessionID; }
    const std::string& peerSessionBindingHash() const noexcept { return envelope.peerSessionBindingHash; }
    const std::string& requestID() const noexcept { return envelope.requestID; }
    std::int64_t sequence() const noexcept { return envelope.sequence; }
    TrustedXPCAuthenticatedRequest authenticated() const { return envelope.authenticated(); }
    void validate() const;
    Bytes archive() const;
    static std::optional<TrustedSyncPublicationOutboxRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedSyncPublicationOutboxRequest&,
                           const TrustedSyncPublicationOutboxRequest&) = default;
};

struct TrustedSyncPublicationOutboxEntry {
    static constexpr std::string_view className = "OrvelTrustedSyncPublicationOutboxEntry";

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
    Bytes archive() const;
    static std::optional<TrustedSyncPublicationOutboxEntry> unarchive(ByteView bytes);
    friend bool operator==(const TrustedSyncPublicationOutboxEntry&, const TrustedSyncPublicationOutboxEntry&) = default;
};

// The remote authority's signed statement about one sync operation.
struct TrustedSyncAuthorityReceipt {
    static constexpr std::string_view className = "OrvelTrustedSyncAuthorityReceipt";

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

    TrustedSyncAuthorityReceipt() = default;
    // Stores the type's wire text; a decoded receipt holds whatever text the
    // archive or the wire carried.
    TrustedSyncAuthorityReceipt(TrustedSyncAuthorityReceiptType receiptType, std::string receiptID,
                                std::string repositoryID, std::string generationID, std::string semanticCommitHash,
                                std::string subjectHash, std::string remoteReference, std::int64_t authorityEpoch,
                                std::int64_t issuedAtMilliseconds, std::int64_t expiresAtMilliseconds,
                                TrustedSyncEd25519Envelope signedEnvelope)
        : receiptType(wireText(receiptType)),
          receiptID(std::move(receiptID)),
          repositoryID(std::move(repositoryID)),
          generationID(std::move(generationID)),
          semanticCommitHash(std::move(semanticCommitHash)),
          subjectHash(std::move(subjectHash)),
          remoteReference(std::move(remoteReference)),
          authorityEpoch(authorityEpoch),
          issuedAtMilliseconds(issuedAtMilliseconds),
          expiresAtMilliseconds(expiresAtMilliseconds),
          signedEnvelope(std::move(signedEnvelope)) {}

    // The ten-member canonical JSON statement the envelope signs.
    Bytes canonicalPayload() const;
    void validate(TrustedSyncAuthorityReceiptType expectedType) const;
    Bytes archive() const;
    static std::optional<TrustedSyncAuthorityReceipt> unarchive(ByteView bytes);
    friend bool operator==(const TrustedSyncAuthorityReceipt&, const TrustedSyncAuthorityReceipt&) = default;
};

struct TrustedSyncReceiptRequest {
    static constexpr std::string_view className = "OrvelTrustedSyncReceiptRequest";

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

    // The authenticated-request members, read from the envelope.
    const std::string& sessionID() const noexcept { return envelope.sessionID; }
    const std::string& peerSessionBindingHash() const noexcept { return envelope.peerSessionBindingHash; }
    const std::string& requestID() const noexcept { return envelope.requestID; }
    std::int64_t sequence() const noexcept { return envelope.sequence; }
    TrustedXPCAuthenticatedRequest authenticated() const { return envelope.authenticated(); }
    // The operation, after the receipt was validated for the type it demands.
    TrustedSyncAgentOperation validatedOperation() const;
    Bytes archive() const;
    static std::optional<TrustedSyncReceiptRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedSyncReceiptRequest&, const TrustedSyncReceiptRequest&) = default;
};

}  // namespace orvel::trusted_ipc
