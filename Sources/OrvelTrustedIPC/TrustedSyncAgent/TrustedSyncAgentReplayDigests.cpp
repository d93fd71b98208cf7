/*
 * Builds the byte strings that stand for a request's content and hashes them. Each digest starts
 * from its own domain text, then takes the fields in a fixed order, with the signed envelope
 * appended by one shared routine. Reordering, adding or dropping a field changes the digest, so a
 * repeat would no longer match what was recorded for the first request.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayDigests.hpp"

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {

using platform::crypto::bytesOf;

// Writes the most significant byte first: 258 becomes six zero bytes, then 1 and 2. The cast to
// unsigned makes the shifts well defined for negative values, which come out in two's complement.
void appendWord(std::int64_t value, Bytes& buffer) {
    const auto word = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<std::uint8_t>(word >> shift));
}

void appendText(std::string_view text, Bytes& buffer) { trustedSyncAppend(bytesOf(text), buffer); }

// The domain goes in without a length prefix. The expected size only reserves memory, so a wrong
// estimate costs a reallocation and leaves the digest unchanged.
Bytes startWith(std::string_view domain, std::size_t expectedBytes) {
    Bytes buffer;
    buffer.reserve(domain.size() + expectedBytes);
    buffer.insert(buffer.end(), domain.begin(), domain.end());
    return buffer;
}

std::size_t envelopeBytes(const TrustedSyncEd25519Envelope& envelope) {
    // The 64 fixed bytes are eight units of 8: the two words for version and revocation epoch, and
    // a length prefix for each of the six variable fields.
    return 8 * 8 + envelope.signatureAlgorithm.size() + envelope.signerKeyID.size() +
           envelope.canonicalPayload.size() + envelope.signature.size() + envelope.keyringDigest.size() +
           envelope.revocationSetDigest.size();
}

}  // namespace

void TrustedSyncAgentReplayDigests::append(const TrustedSyncEd25519Envelope& envelope, Bytes& buffer) {
    appendWord(envelope.version, buffer);
    appendText(envelope.signatureAlgorithm, buffer);
    appendText(envelope.signerKeyID, buffer);
    trustedSyncAppend(envelope.canonicalPayload, buffer);
    trustedSyncAppend(envelope.signature, buffer);
    appendText(envelope.keyringDigest, buffer);
    appendText(envelope.revocationSetDigest, buffer);
    appendWord(envelope.revocationEpoch, buffer);
}

std::string TrustedSyncAgentReplayDigests::evidence(const TrustedSyncRemoteGenerationEvidenceRequest& request) {
    Bytes buffer = startWith("quillbank-sync-evidence-replay-v1",
                             5 * 8 + request.repositoryID.size() + request.semanticCommitHash.size() +
                                 request.ciphertextInventoryHash.size() + request.signedManifestData.size() +
                                 request.signedManifestHash.size() + envelopeBytes(request.signedEnvelope));
    appendText(request.repositoryID, buffer);
    appendText(request.semanticCommitHash, buffer);
    appendText(request.ciphertextInventoryHash, buffer);
    trustedSyncAppend(request.signedManifestData, buffer);
    appendText(request.signedManifestHash, buffer);
    append(request.signedEnvelope, buffer);
    return trustedSyncSHA256(buffer);
}

std::string TrustedSyncAgentReplayDigests::receipt(const TrustedSyncReceiptRequest& request,
                                                    TrustedSyncAgentOperation operation) {
    // The operation text is part of the digest, so one signed envelope presented for "restore" and
    // for "history-query" gives two different digests.
    const std::string_view operationText = wireText(operation);
    Bytes buffer = startWith("quillbank-sync-receipt-replay-v1",
                             8 + operationText.size() + envelopeBytes(request.receipt.signedEnvelope));
    appendText(operationText, buffer);
    append(request.receipt.signedEnvelope, buffer);
    return trustedSyncSHA256(buffer);
}

std::string TrustedSyncAgentReplayDigests::outboxFetch(const TrustedSyncPublicationOutboxRequest& request) {
    const std::string_view cursor = request.cursor ? std::string_view(*request.cursor) : std::string_view();
    // The four 8-byte units are the length prefixes of repository and cursor and the two limits.
    // Since the limits are hashed, asking for the same page with another limit counts as a
    // different request.
    Bytes buffer = startWith("quillbank-publication-outbox-fetch-v1",
                             4 * 8 + request.repositoryID.size() + cursor.size());
    appendText(request.repositoryID, buffer);
    appendText(cursor, buffer);
    appendWord(request.maximumEntries, buffer);
    appendWord(request.maximumSealedBytes, buffer);
    return trustedSyncSHA256(buffer);
}

}  // namespace orvel::trusted_ipc
