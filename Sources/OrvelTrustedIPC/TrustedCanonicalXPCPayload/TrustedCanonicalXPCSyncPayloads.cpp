// Sync-agent payloads: the evidence, outbox and receipt requests, the one
// reply, and the request envelope, signature and outbox entry records.
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/CanonicalPayloadRules.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {

using Error = TrustedBoundedXPCFrameError;
using Codec = TrustedCanonicalXPCPayloadCodec;

using canonical_payload_rules::identifierMax;
using canonical_payload_rules::hashMax;
// These limits are upper bounds in bytes, not characters or exact lengths, so a shorter or empty
// field passes them. A 32-byte text can hold 32 ASCII characters but no more than 10 three-byte
// ones.
constexpr std::size_t repositoryMax = 2048;
constexpr std::size_t shortTextMax = 32;
constexpr std::size_t signatureMax = 64;
constexpr std::size_t remoteReferenceMax = 1024;
constexpr std::size_t messageMax = 1024;
constexpr std::size_t signedManifestMax = 65536;
// Bounds a single outbox entry. The reply as a whole is held to maximumSyncReplySealedBytes,
// 524288, so two entries of this size use it up.
constexpr std::size_t sealedPayloadMax = 262144;
constexpr std::size_t encryptedResultMax = 65536;

using canonical_payload_rules::nonCanonical;

// Leftover bytes, then the canonical check against the message written again,
// compared as it is written.
template <typename Message, typename Writer>
void requireCanonical(const TrustedCanonicalXPCDecoder& decoder, ByteView payload, const Message& message,
                      Writer write) {
    // Checked apart from the rewrite so that leftover bytes are refused before anything is written
    // again.
    decoder.finish();
    auto verifier = TrustedCanonicalXPCEncoder::verifying(payload);
    write(message, verifier);
    // Fails on a differing byte and also when the rewritten message is shorter or longer than the
    // payload. This catches a value that was changed while the message was built, even if each
    // field passed its own checks.
    if (!verifier.matchesExpected()) nonCanonical();
}

}  // namespace

std::size_t TrustedCanonicalXPCPayloadCodec::maximumSyncReplyBytes(TrustedSyncAgentOperation operation) noexcept {
    // The limit is looked up through the frame operation, so there is no second table here to keep
    // in step.
    return static_cast<std::size_t>(maximumReplyBytes(frameOperation(operation)));
}

// Records.

void TrustedCanonicalXPCPayloadCodec::encodeSyncEnvelope(const TrustedSyncXPCRequestEnvelope& envelope,
                                                         TrustedCanonicalXPCEncoder& encoder) {
    // Every sync request starts with these four fields, and decodeSyncEnvelope reads them in this
    // same order. A change to one needs the same change in the other.
    encoder.string(envelope.sessionID);
    encoder.string(envelope.peerSessionBindingHash);
    encoder.string(envelope.requestID);
    encoder.int64(envelope.sequence);
}

TrustedSyncXPCRequestEnvelope TrustedCanonicalXPCPayloadCodec::decodeSyncEnvelope(TrustedCanonicalXPCDecoder& decoder) {
    TrustedSyncXPCRequestEnvelope envelope;
    envelope.sessionID = decoder.string(identifierMax);
    envelope.peerSessionBindingHash = decoder.string(hashMax);
    envelope.requestID = decoder.string(identifierMax);
    // Any 64-bit pattern is accepted, negative values included: eight 0xff bytes become -1, and
    // the encoder writes the same eight bytes back.
    envelope.sequence = decoder.int64();
    return envelope;
}

void TrustedCanonicalXPCPayloadCodec::encodeSyncSignature(const TrustedSyncEd25519Envelope& envelope,
                                                          TrustedCanonicalXPCEncoder& encoder) {
    // A negative version is written as its bit pattern, which every decoder
    // refuses as a uint63 with the top bit set.
    encoder.int64(envelope.version);
    encoder.string(envelope.signatureAlgorithm);
    encoder.string(envelope.signerKeyID);
    encoder.bytes(envelope.canonicalPayload);
    encoder.bytes(envelope.signature);
    encoder.string(envelope.keyringDigest);
    encoder.string(envelope.revocationSetDigest);
    encoder.int64(envelope.revocationEpoch);
}

// The payload limit comes from the caller because the messages differ: 65536 bytes for evidence,
// 16384 for a receipt.
TrustedSyncEd25519Envelope TrustedCanonicalXPCPayloadCodec::decodeSyncSignature(TrustedCanonicalXPCDecoder& decoder,
                                                                                std::size_t maximumPayloadBytes) {
    TrustedSyncEd25519Envelope envelope;
    // uint63() keeps the cast within the signed range. revocationEpoch below goes through int64()
    // instead and may come out negative.
    envelope.version = static_cast<std::int64_t>(decoder.uint63());
    envelope.signatureAlgorithm = decoder.string(shortTextMax);
    envelope.signerKeyID = decoder.string(shortTextMax);
    envelope.canonicalPayload = decoder.bytes(maximumPayloadBytes);
    envelope.signature = decoder.bytes(signatureMax);
    envelope.keyringDigest = decoder.string(hashMax);
    envelope.revocationSetDigest = decoder.string(hashMax);
    envelope.revocationEpoch = decoder.int64();
    return envelope;
}

void TrustedCanonicalXPCPayloadCodec::encodeSyncOutboxEntry(const TrustedSyncPublicationOutboxEntry& entry,
                                                            TrustedCanonicalXPCEncoder& encoder) {
    // The order of these nine fields is the format, and decodeSyncOutboxEntry repeats it. If two
    // texts were swapped on one side alone, a payload in which they differ would fail the
    // canonical check when decoded.
    encoder.string(entry.entryID);
    encoder.string(entry.repositoryID);
    encoder.string(entry.generationID);
    encoder.string(entry.semanticCommitHash);
    encoder.string(entry.uploadIdempotencyKey);
    encoder.int64(entry.sequence);
    encoder.string(entry.cipherSuite);
    encoder.bytes(entry.sealedPayload);
    encoder.string(entry.sealedPayloadHash);
}

TrustedSyncPublicationOutboxEntry TrustedCanonicalXPCPayloadCodec::decodeSyncOutboxEntry(
    TrustedCanonicalXPCDecoder& decoder) {
    TrustedSyncPublicationOutboxEntry entry;
    entry.entryID = decoder.string(identifierMax);
    entry.repositoryID = decoder.string(repositoryMax);
    entry.generationID = decoder.string(hashMax);
    entry.semanticCommitHash = decoder.string(hashMax);
    entry.uploadIdempotencyKey = decoder.string(identifierMax);
    entry.sequence = decoder.int64();
    entry.cipherSuite = decoder.string(shortTextMax);
    // Copied out of the payload, so the entry stays valid after the payload is gone.
    entry.sealedPayload = decoder.bytes(sealedPayloadMax);
    entry.sealedPayloadHash = decoder.string(hashMax);
    return entry;
}

// Message writers, shared by the encoders and the decoders' canonical check.

void TrustedCanonicalXPCPayloadCodec::writeSyncEvidence(const TrustedSyncRemoteGenerationEvidenceRequest& r,
                                                        TrustedCanonicalXPCEncoder& encoder) {
    // No field maximum is applied while writing. A repositoryID of 3000 bytes is encoded without
    // complaint and then refused by the decoder, whose limit is 2048.
    encodeSyncEnvelope(r.envelope, encoder);
    encoder.string(r.repositoryID);
    encoder.string(r.semanticCommitHash);
    encoder.string(r.ciphertextInventoryHash);
    encoder.bytes(r.signedManifestData);
    encoder.string(r.signedManifestHash);
    encodeSyncSignature(r.signedEnvelope, encoder);
}

void TrustedCanonicalXPCPayloadCodec::writeSyncOutbox(const TrustedSyncPublicationOutboxRequest& r,
                                                      TrustedCanonicalXPCEncoder& encoder) {
    encodeSyncEnvelope(r.envelope, encoder);
    encoder.string(r.repositoryID);
    // An absent cursor is the single byte 0. A present but empty one is the byte 1 and a zero
    // length, five bytes in all, so the two stay distinct.
    encoder.optionalString(r.cursor);
    // A negative number is written as its bit pattern, which decodeSyncOutbox refuses because the
    // top bit is set.
    encoder.int64(r.maximumEntries);
    encoder.int64(r.maximumSealedBytes);
}

void TrustedCanonicalXPCPayloadCodec::writeSyncReceipt(const TrustedSyncReceiptRequest& r,
                                                       TrustedCanonicalXPCEncoder& encoder) {
    encodeSyncEnvelope(r.envelope, encoder);
    // The operation goes before the receipt, which lets the decoder reject an unknown one before
    // it copies any receipt field.
    encoder.string(r.operation);
    const TrustedSyncAuthorityReceipt& receipt = r.receipt;
    encoder.string(receipt.receiptType);
    encoder.string(receipt.receiptID);
    encoder.string(receipt.repositoryID);
    encoder.string(receipt.generationID);
    encoder.string(receipt.semanticCommitHash);
    encoder.string(receipt.subjectHash);
    encoder.string(receipt.remoteReference);
    encoder.int64(receipt.authorityEpoch);
    encoder.int64(receipt.issuedAtMilliseconds);
    encoder.int64(receipt.expiresAtMilliseconds);
    encodeSyncSignature(receipt.signedEnvelope, encoder);
}

// The reply's fields only; its validation belongs to encode().
void TrustedCanonicalXPCPayloadCodec::writeSyncReply(const TrustedSyncAgentReply& reply,
                                                     TrustedCanonicalXPCEncoder& encoder) {
    const auto& f = reply.fields();
    encoder.flag(f.ok);
    encoder.string(f.code);
    encoder.string(f.message);
    encoder.string(f.operation);
    encoder.flag(f.replayed);
    encoder.optionalString(f.receiptHash);
    // Absent entries and an empty list are different values: the first is the byte 0, the second
    // the byte 1 followed by a count of zero.
    encoder.flag(f.entries.has_value());
    if (f.entries) {
        // By now the earlier fields are already in the encoder. In encode() that partial output is
        // dropped with the local encoder when this throws.
        if (f.entries->size() > maximumSyncReplyEntries) throw Error(Error::Case::overLimit);
        // The count takes eight bytes, unlike the four-byte length prefix of texts and byte
        // strings, and decodeSyncReply reads it with uint64().
        encoder.word(f.entries->size());
        for (const auto& entry : *f.entries) encodeSyncOutboxEntry(entry, encoder);
    }
    encoder.optionalString(f.nextCursor);
    encoder.optionalBytes(f.encryptedResult);
    encoder.optionalString(f.encryptedResultHash);
}

// Encoders.

Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedSyncRemoteGenerationEvidenceRequest& request) {
    TrustedCanonicalXPCEncoder encoder;
    writeSyncEvidence(request, encoder);
    return encoder.take();
}

Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedSyncPublicationOutboxRequest& request) {
    TrustedCanonicalXPCEncoder encoder;
    writeSyncOutbox(request, encoder);
    return encoder.take();
}

Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedSyncReceiptRequest& request) {
    TrustedCanonicalXPCEncoder encoder;
    writeSyncReceipt(request, encoder);
    return encoder.take();
}

Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedSyncAgentReply& reply,
                                              TrustedSyncAgentOperation expectedOperation) {
    // Runs before the encoder exists, so a reply that breaks the rules for this operation throws
    // without producing any bytes.
    TrustedSyncAgentWireValidation::reply(reply, expectedOperation);
    TrustedCanonicalXPCEncoder encoder;
    writeSyncReply(reply, encoder);
    return encoder.take();
}

// Decoders.

TrustedSyncRemoteGenerationEvidenceRequest TrustedCanonicalXPCPayloadCodec::decodeSyncEvidence(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedSyncRemoteGenerationEvidenceRequest r;
    r.envelope = decodeSyncEnvelope(decoder);
    r.repositoryID = decoder.string(repositoryMax);
    r.semanticCommitHash = decoder.string(hashMax);
    r.ciphertextInventoryHash = decoder.string(hashMax);
    r.signedManifestData = decoder.bytes(signedManifestMax);
    r.signedManifestHash = decoder.string(hashMax);
    // This limit is separate from that of signedManifestData, so a request may carry up to 65536
    // bytes in each of the two.
    r.signedEnvelope = decodeSyncSignature(decoder, maximumSyncEvidencePayloadBytes);
    // Needs the complete message, since it writes every field of r again; a field assigned after
    // this call would escape the comparison.
    requireCanonical(decoder, payload, r, writeSyncEvidence);
    return r;
}

TrustedSyncPublicationOutboxRequest TrustedCanonicalXPCPayloadCodec::decodeSyncOutbox(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedSyncPublicationOutboxRequest r;
    r.envelope = decodeSyncEnvelope(decoder);
    r.repositoryID = decoder.string(repositoryMax);
    r.cursor = decoder.optionalString(identifierMax);
    const std::uint64_t maximumEntries = decoder.uint64();
    const std::uint64_t maximumSealedBytes = decoder.uint64();
    // Keeps both casts below from turning negative: 0x7fffffffffffffff passes and
    // 0x8000000000000000 is refused. Zero passes too, and no tighter range is applied here.
    if ((maximumEntries >> 63) != 0 || (maximumSealedBytes >> 63) != 0) nonCanonical();
    r.maximumEntries = static_cast<std::int64_t>(maximumEntries);
    r.maximumSealedBytes = static_cast<std::int64_t>(maximumSealedBytes);
    requireCanonical(decoder, payload, r, writeSyncOutbox);
    return r;
}

TrustedSyncReceiptRequest TrustedCanonicalXPCPayloadCodec::decodeSyncReceipt(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedSyncXPCRequestEnvelope envelope = decodeSyncEnvelope(decoder);
    // The view serves the parse alone, so the text is not copied. An unknown operation is reported
    // as operationDenied and an unknown receipt type as nonCanonicalPayload; with both wrong, the
    // operation decides because it is tested first.
    const auto operation = parseTrustedSyncAgentOperation(decoder.stringView(identifierMax));
    if (!operation) throw Error(Error::Case::operationDenied);
    const auto type = parseTrustedSyncAuthorityReceiptType(decoder.stringView(identifierMax));
    if (!type) nonCanonical();
    TrustedSyncAuthorityReceipt receipt;
    // The stored text is rebuilt from the parsed type instead of kept from the payload. The
    // canonical check at the end then compares it with the bytes received, so a different spelling
    // could not get through.
    receipt.receiptType = std::string(wireText(*type));
    receipt.receiptID = decoder.string(identifierMax);
    receipt.repositoryID = decoder.string(repositoryMax);
    receipt.generationID = decoder.string(hashMax);
    receipt.semanticCommitHash = decoder.string(hashMax);
    receipt.subjectHash = decoder.string(hashMax);
    receipt.remoteReference = decoder.string(remoteReferenceMax);
    receipt.authorityEpoch = decoder.int64();
    receipt.issuedAtMilliseconds = decoder.int64();
    receipt.expiresAtMilliseconds = decoder.int64();
    receipt.signedEnvelope = decodeSyncSignature(decoder, maximumSyncReceiptPayloadBytes);
    // The envelope and receipt are moved from here, so later steps must use r.
    TrustedSyncReceiptRequest r(std::move(envelope), *operation, std::move(receipt));
    requireCanonical(decoder, payload, r, writeSyncReceipt);
    return r;
}

TrustedSyncAgentReply TrustedCanonicalXPCPayloadCodec::decodeSyncReply(ByteView payload,
                                                                       TrustedSyncAgentOperation expectedOperation) {
    // Tested on the whole payload before any field is copied. A payload of exactly the limit is
    // still read.
    if (payload.size() > maximumSyncReplyBytes(expectedOperation)) throw Error(Error::Case::overLimit);
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedSyncAgentReply::Fields f;
    f.ok = decoder.flag();
    f.code = decoder.string(identifierMax);
    f.message = decoder.string(messageMax);
    // Compared in place and ahead of the entries, so a reply to another operation is turned away
    // before any sealed payload is copied. Past this line the two texts are equal, which is why
    // the expected one can be stored.
    if (decoder.stringView(identifierMax) != wireText(expectedOperation)) throw Error(Error::Case::operationDenied);
    f.operation = std::string(wireText(expectedOperation));
    f.replayed = decoder.flag();
    f.receiptHash = decoder.optionalString(hashMax);
    if (decoder.flag()) {
        const std::uint64_t count = decoder.uint64();
        // Must come before the reserve: the count is read from the payload, and a value such as
        // 2^40 would otherwise be used as an allocation size. A count of 16 passes and 17 does
        // not.
        if (count > maximumSyncReplyEntries) throw Error(Error::Case::overLimit);
        std::vector<TrustedSyncPublicationOutboxEntry> entries;
        entries.reserve(static_cast<std::size_t>(count));
        std::size_t sealedBytes = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            entries.push_back(decodeSyncOutboxEntry(decoder));
            sealedBytes += entries.back().sealedPayload.size();
            // Checked after each entry, so decoding stops at the first one that goes over. Sizes
            // of 262144, 200000 and 70000 add up to 532144, which fails at the third entry without
            // reading a fourth. The sum cannot overflow, as it is at most 524288 before an entry
            // adds up to 262144.
            if (sealedBytes > maximumSyncReplySealedBytes) throw Error(Error::Case::overLimit);
        }
        // Assigned inside the branch, so a flag of 0 leaves f.entries without a value while a
        // count of zero gives it an empty list.
        f.entries = std::move(entries);
    }
    f.nextCursor = decoder.optionalString(identifierMax);
    f.encryptedResult = decoder.optionalBytes(encryptedResultMax);
    f.encryptedResultHash = decoder.optionalString(hashMax);
    // requireCanonical() makes this check again, but here it comes before the validation, so
    // leftover bytes are reported as nonCanonicalPayload and not as whatever rule the reply might
    // also break.
    decoder.finish();
    TrustedSyncAgentReply reply = TrustedSyncAgentReply::fromStoredFields(std::move(f));
    // The same rules that encode() applies before writing, so both ends accept the same shapes for
    // an operation.
    TrustedSyncAgentWireValidation::reply(reply, expectedOperation);
    // Uses the writer that encode() uses, so an accepted payload is byte for byte what encoding
    // this reply again would give.
    requireCanonical(decoder, payload, reply, writeSyncReply);
    return reply;
}

}  // namespace orvel::trusted_ipc
