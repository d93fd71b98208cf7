/*
 * Checks the form of sync-agent messages and the links between their fields, stopping at the first
 * failure with an exception. Requests and receipts validate their own fields first, then the
 * Ed25519 envelope they carry, and last compare that envelope with the content it is meant to
 * sign. Receipt requests enter through validatedOperation(), which picks the receipt type from the
 * operation. Nothing is stored or changed.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {

[[noreturn]] void refuseMessageField(std::string_view field) { throw TrustedXPCError::invalidRequest(std::string(field)); }

void requireHash(std::string_view value, std::string_view field) {
    if (!TrustedWirePatterns::hash(value)) refuseMessageField(field);
}

// Uppercase digits are refused, so a value has one accepted spelling and can be compared as text.
bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Judges the envelope alone; callers compare the payload with their own content afterwards. The
// limit is inclusive: with 16384, a payload of 16384 bytes passes and one of 16385 is refused.
void TrustedSyncEd25519Envelope::validate(std::int64_t maximumPayloadBytes) const {
    if (version != envelopeVersion) refuseMessageField("signedEnvelope.version");
    if (signatureAlgorithm != algorithm) refuseMessageField("signedEnvelope.signatureAlgorithm");
    if (!isLowerHex(signerKeyID, 32)) refuseMessageField("signedEnvelope.signerKeyID");
    // The negative test must precede the cast: -1 would become the largest 64-bit unsigned value
    // and let a payload of any size through.
    if (canonicalPayload.empty() || maximumPayloadBytes < 0 ||
        canonicalPayload.size() > static_cast<std::uint64_t>(maximumPayloadBytes) ||
        !TrustedCanonicalXPCDecoder::isWellFormedUtf8(canonicalPayload)) {
        refuseMessageField("signedEnvelope.canonicalPayload");
    }
    // An Ed25519 signature is exactly 64 bytes.
    if (signature.size() != 64) refuseMessageField("signedEnvelope.signature");
    requireHash(keyringDigest, "signedEnvelope.keyringDigest");
    requireHash(revocationSetDigest, "signedEnvelope.revocationSetDigest");
    // Also refuses the 0 that a missing integer decodes to.
    if (revocationEpoch <= 0) refuseMessageField("signedEnvelope.revocationEpoch");
}

void TrustedSyncRemoteGenerationEvidenceRequest::validate() const {
    TrustedSyncAgentWireValidation::scopeID(repositoryID, "repositoryID");
    requireHash(semanticCommitHash, "semanticCommitHash");
    requireHash(ciphertextInventoryHash, "ciphertextInventoryHash");
    if (signedManifestData.empty() ||
        signedManifestData.size() > static_cast<std::size_t>(TrustedSyncAgentXPC::maximumSignedManifestBytes)) {
        refuseMessageField("signedManifestData");
    }
    // A malformed hash is refused before any hashing, and the size check above bounds how much
    // data is hashed.
    if (!TrustedWirePatterns::hash(signedManifestHash) || signedManifestHash != trustedSyncSHA256(signedManifestData)) {
        refuseMessageField("signedManifestHash");
    }
    signedEnvelope.validate(TrustedSyncAgentXPC::maximumSignedManifestBytes);
    // Comes last because it decodes and re-encodes the manifest, which costs more than the field
    // checks before it.
    TrustedSyncAgentManifestBinding::validate(*this, signedEnvelope);
}

void TrustedSyncPublicationOutboxRequest::validate() const {
    TrustedSyncAgentWireValidation::scopeID(repositoryID, "repositoryID");
    // An absent cursor is valid; a present one must be a well-formed identifier.
    if (cursor) validateIdentifier(*cursor, "cursor");
    if (maximumEntries < 1 || maximumEntries > TrustedSyncAgentXPC::maximumOutboxEntries) refuseMessageField("maximumEntries");
    if (maximumSealedBytes < 1 || maximumSealedBytes > TrustedSyncAgentXPC::maximumOutboxPageBytes) {
        refuseMessageField("maximumSealedBytes");
    }
}

void TrustedSyncPublicationOutboxEntry::validate(const std::optional<std::string>& expectedRepositoryID) const {
    validateIdentifier(entryID, "entry.entryID");
    TrustedSyncAgentWireValidation::scopeID(repositoryID, "entry.repositoryID");
    // Without an expected repository, any well-formed repository ID passes; with one, an entry
    // from another repository is refused.
    if (expectedRepositoryID && !TrustedSyncAgentWireValidation::sameText(*expectedRepositoryID, repositoryID)) {
        refuseMessageField("entry.repositoryID");
    }
    requireHash(generationID, "entry.generationID");
    requireHash(semanticCommitHash, "entry.semanticCommitHash");
    validateIdentifier(uploadIdempotencyKey, "entry.uploadIdempotencyKey");
    if (sequence < 1) refuseMessageField("entry.sequence");
    if (cipherSuite != TrustedSyncAgentXPC::cipherSuite) refuseMessageField("entry.cipherSuite");
    if (sealedPayload.size() < 28 ||
        sealedPayload.size() > static_cast<std::size_t>(TrustedSyncAgentXPC::maximumSealedPublicationBytes)) {
        refuseMessageField("entry.sealedPayload");
    }
    // Ties the stated hash to the actual sealed bytes, so an entry whose payload and hash disagree
    // is refused.
    if (!TrustedWirePatterns::hash(sealedPayloadHash) || sealedPayloadHash != trustedSyncSHA256(sealedPayload)) {
        refuseMessageField("entry.sealedPayloadHash");
    }
}

// Rebuilds the statement from the current fields. The key names are part of the signed bytes, so
// renaming one makes validate() refuse receipts signed under the old name. The assignment order is
// irrelevant, because nlohmann's default object keeps its keys sorted.
Bytes TrustedSyncAuthorityReceipt::canonicalPayload() const {
    nlohmann::json object = nlohmann::json::object();
    object["authority_epoch"] = authorityEpoch;
    object["expires_at_ms"] = expiresAtMilliseconds;
    object["generation_id"] = generationID;
    object["issued_at_ms"] = issuedAtMilliseconds;
    object["receipt_id"] = receiptID;
    object["receipt_type"] = receiptType;
    object["remote_reference"] = remoteReference;
    object["repository_id"] = repositoryID;
    object["semantic_commit_hash"] = semanticCommitHash;
    object["subject_hash"] = subjectHash;
    return TrustedIPCCanonicalJSON::canonicalData(object);
}

void TrustedSyncAuthorityReceipt::validate(TrustedSyncAuthorityReceiptType expectedType) const {
    if (receiptType != wireText(expectedType)) refuseMessageField("receiptType");
    validateIdentifier(receiptID, "receiptID");
    TrustedSyncAgentWireValidation::scopeID(repositoryID, "repositoryID");
    requireHash(generationID, "generationID");
    requireHash(semanticCommitHash, "semanticCommitHash");
    requireHash(subjectHash, "subjectHash");
    TrustedSyncAgentWireValidation::opaqueReference(remoteReference, "remoteReference");
    if (authorityEpoch < 1) refuseMessageField("authorityEpoch");
    // The order keeps the subtraction from overflowing: once issue time is at least 1 and expiry
    // is later, the difference is positive and fits. Issued at 1000, an expiry of 1000 is refused,
    // while 1001 gives a lifetime of 1 ms.
    if (issuedAtMilliseconds < 1 || expiresAtMilliseconds <= issuedAtMilliseconds ||
        expiresAtMilliseconds - issuedAtMilliseconds >
            TrustedSyncAgentXPC::maximumAuthorityReceiptLifetimeMilliseconds) {
        refuseMessageField("receiptValidity");
    }
    signedEnvelope.validate(16384);
    // Without this comparison, a well-formed envelope for one statement could accompany a receipt
    // whose fields say something else.
    if (canonicalPayload() != signedEnvelope.canonicalPayload) refuseMessageField("signedEnvelope.payloadBinding");
}

// Gives out the parsed operation only after the receipt passes, so callers need not read the raw
// text.
TrustedSyncAgentOperation TrustedSyncReceiptRequest::validatedOperation() const {
    const auto parsed = parseTrustedSyncAgentOperation(operation);
    if (!parsed) refuseMessageField("operation");
    const auto type = requiredReceiptType(*parsed);
    // A known operation that takes no receipt is reported as a denied role, unlike unknown text,
    // which is an invalid field.
    if (!type) throw TrustedXPCError(TrustedXPCError::Case::roleDenied);
    // Passing the type this operation demands stops a receipt of one type from being used for an
    // operation that needs another.
    receipt.validate(*type);
    return *parsed;
}

}  // namespace orvel::trusted_ipc
