// Keyed-archive forms of the sync-agent messages.
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedKeyedArchive.hpp"

namespace orvel::trusted_ipc {

namespace {

// The unarchive methods below start here, nested messages included, so the expected class name and
// the common size limit go into each open and a new message type gets both by calling this. A
// refused archive comes back as nullopt, which the callers test before reading from it.
std::optional<TrustedKeyedUnarchiver> openArchive(ByteView bytes, std::string_view className) {
    return TrustedKeyedUnarchiver::open(bytes, className, trustedSyncMaximumArchiveBytes);
}

// Reads required string objects in order into the given fields; false at the
// first one missing or of another class.
bool readStrings(const TrustedKeyedUnarchiver& archive,
                 std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
    // Fields are written as they are read, so after a false return the earlier targets already
    // hold new values: with three fields and the second missing, the first is filled. Callers
    // therefore read into a local message and drop it on failure.
    for (const auto& [key, target] : fields) {
        auto value = archive.string(key);
        if (!value) return false;
        *target = std::move(*value);
    }
    return true;
}

// A required nested object of class Message.
template <typename Message>
std::optional<Message> readObject(const TrustedKeyedUnarchiver& archive, std::string_view key) {
    // A nested object comes out as the bytes of its own archive, so Message::unarchive checks its
    // class and fields in turn. A missing object and one that fails to decode both give nullopt,
    // and the caller then rejects the outer message.
    const auto nested = archive.object(key);
    if (!nested) return std::nullopt;
    return Message::unarchive(*nested);
}

}  // namespace

// The key texts are the contract with unarchive() below, which looks values up by the same names;
// renaming one on this side alone would make decoding fail or lose the value.
Bytes TrustedSyncXPCRequestEnvelope::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeString("sessionID", sessionID);
    archiver.encodeString("peerSessionBindingHash", peerSessionBindingHash);
    archiver.encodeString("requestID", requestID);
    archiver.encodeInt64("sequence", sequence);
    return archiver.finish();
}

std::optional<TrustedSyncXPCRequestEnvelope> TrustedSyncXPCRequestEnvelope::unarchive(ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    TrustedSyncXPCRequestEnvelope envelope;
    if (!readStrings(*archive, {{"sessionID", &envelope.sessionID},
                                {"peerSessionBindingHash", &envelope.peerSessionBindingHash},
                                {"requestID", &envelope.requestID}})) {
        return std::nullopt;
    }
    envelope.sequence = archive->int64("sequence");
    return envelope;
}

Bytes TrustedSyncEd25519Envelope::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeInteger("version", version);
    archiver.encodeString("signatureAlgorithm", signatureAlgorithm);
    archiver.encodeString("signerKeyID", signerKeyID);
    // Payload and signature are carried as raw bytes, so decoding gives back the same bytes and
    // nothing is re-serialized that a signature might cover.
    archiver.encodeData("canonicalPayload", canonicalPayload);
    archiver.encodeData("signature", signature);
    archiver.encodeString("keyringDigest", keyringDigest);
    archiver.encodeString("revocationSetDigest", revocationSetDigest);
    archiver.encodeInt64("revocationEpoch", revocationEpoch);
    return archiver.finish();
}

// Unpacks only: success means that the required strings and byte fields could be read. The
// signature is not verified at this step, and the digests and the epoch are handed on as read.
std::optional<TrustedSyncEd25519Envelope> TrustedSyncEd25519Envelope::unarchive(ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    TrustedSyncEd25519Envelope envelope;
    if (!readStrings(*archive, {{"signatureAlgorithm", &envelope.signatureAlgorithm},
                                {"signerKeyID", &envelope.signerKeyID}})) {
        return std::nullopt;
    }
    auto payload = archive->data("canonicalPayload");
    auto signature = archive->data("signature");
    // Both optionals are tested before either is moved from, since dereferencing an empty optional
    // is undefined behaviour.
    if (!payload || !signature) return std::nullopt;
    envelope.canonicalPayload = std::move(*payload);
    envelope.signature = std::move(*signature);
    if (!readStrings(*archive, {{"keyringDigest", &envelope.keyringDigest},
                                {"revocationSetDigest", &envelope.revocationSetDigest}})) {
        return std::nullopt;
    }
    envelope.version = archive->integer("version");
    envelope.revocationEpoch = archive->int64("revocationEpoch");
    return envelope;
}

Bytes TrustedSyncRemoteGenerationEvidenceRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    // Nesting goes through the child's own archive(), so the child's layout is defined in one
    // place and its own decoder can read it back. The two nested envelopes differ in type: this
    // one holds the session and sequence, signedEnvelope below holds the signature.
    archiver.encodeObject("envelope", envelope.archive());
    archiver.encodeString("repositoryID", repositoryID);
    archiver.encodeString("semanticCommitHash", semanticCommitHash);
    archiver.encodeString("ciphertextInventoryHash", ciphertextInventoryHash);
    archiver.encodeData("signedManifestData", signedManifestData);
    archiver.encodeString("signedManifestHash", signedManifestHash);
    archiver.encodeObject("signedEnvelope", signedEnvelope.archive());
    return archiver.finish();
}

// Reads in stages and stops at the first missing part. The request is built in a local and
// returned only when both envelopes, the four strings and the manifest bytes are there, so callers
// get a whole message or nullopt.
std::optional<TrustedSyncRemoteGenerationEvidenceRequest> TrustedSyncRemoteGenerationEvidenceRequest::unarchive(
    ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    TrustedSyncRemoteGenerationEvidenceRequest request;
    auto envelope = readObject<TrustedSyncXPCRequestEnvelope>(*archive, "envelope");
    if (!envelope) return std::nullopt;
    request.envelope = std::move(*envelope);
    if (!readStrings(*archive, {{"repositoryID", &request.repositoryID},
                                {"semanticCommitHash", &request.semanticCommitHash},
                                {"ciphertextInventoryHash", &request.ciphertextInventoryHash}})) {
        return std::nullopt;
    }
    auto manifest = archive->data("signedManifestData");
    if (!manifest) return std::nullopt;
    request.signedManifestData = std::move(*manifest);
    if (!readStrings(*archive, {{"signedManifestHash", &request.signedManifestHash}})) return std::nullopt;
    auto signedEnvelope = readObject<TrustedSyncEd25519Envelope>(*archive, "signedEnvelope");
    if (!signedEnvelope) return std::nullopt;
    request.signedEnvelope = std::move(*signedEnvelope);
    return request;
}

Bytes TrustedSyncPublicationOutboxRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeObject("envelope", envelope.archive());
    archiver.encodeString("repositoryID", repositoryID);
    archiver.encodeOptionalString("cursor", cursor);
    archiver.encodeInteger("maximumEntries", maximumEntries);
    archiver.encodeInteger("maximumSealedBytes", maximumSealedBytes);
    return archiver.finish();
}

std::optional<TrustedSyncPublicationOutboxRequest> TrustedSyncPublicationOutboxRequest::unarchive(ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    TrustedSyncPublicationOutboxRequest request;
    auto envelope = readObject<TrustedSyncXPCRequestEnvelope>(*archive, "envelope");
    // The || stops at a missing envelope, so readStrings runs only when there is one; the envelope
    // is moved after both tests have passed.
    if (!envelope || !readStrings(*archive, {{"repositoryID", &request.repositoryID}})) return std::nullopt;
    request.envelope = std::move(*envelope);
    auto cursor = archive->optionalString("cursor");
    // There are two layers of optional here. An empty outer one means that the stored value could
    // not be read and rejects the request, while a filled outer one may hold an empty inner one,
    // which means that no cursor was given and is accepted.
    if (!cursor) return std::nullopt;
    request.cursor = std::move(*cursor);
    request.maximumEntries = archive->integer("maximumEntries");
    request.maximumSealedBytes = archive->integer("maximumSealedBytes");
    return request;
}

Bytes TrustedSyncPublicationOutboxEntry::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeString("entryID", entryID);
    archiver.encodeString("repositoryID", repositoryID);
    archiver.encodeString("generationID", generationID);
    archiver.encodeString("semanticCommitHash", semanticCommitHash);
    archiver.encodeString("uploadIdempotencyKey", uploadIdempotencyKey);
    archiver.encodeInt64("sequence", sequence);
    archiver.encodeString("cipherSuite", cipherSuite);
    archiver.encodeData("sealedPayload", sealedPayload);
    archiver.encodeString("sealedPayloadHash", sealedPayloadHash);
    return archiver.finish();
}

std::optional<TrustedSyncPublicationOutboxEntry> TrustedSyncPublicationOutboxEntry::unarchive(ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    TrustedSyncPublicationOutboxEntry entry;
    if (!readStrings(*archive, {{"entryID", &entry.entryID},
                                {"repositoryID", &entry.repositoryID},
                                {"generationID", &entry.generationID},
                                {"semanticCommitHash", &entry.semanticCommitHash},
                                {"uploadIdempotencyKey", &entry.uploadIdempotencyKey},
                                {"cipherSuite", &entry.cipherSuite}})) {
        return std::nullopt;
    }
    auto sealed = archive->data("sealedPayload");
    // The sealed bytes are moved into the entry only after the hash text has been read as well.
    // The two are not compared here, so a decoded entry is no proof that they match.
    if (!sealed || !readStrings(*archive, {{"sealedPayloadHash", &entry.sealedPayloadHash}})) return std::nullopt;
    entry.sealedPayload = std::move(*sealed);
    entry.sequence = archive->int64("sequence");
    return entry;
}

Bytes TrustedSyncAuthorityReceipt::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeString("receiptType", receiptType);
    archiver.encodeString("receiptID", receiptID);
    archiver.encodeString("repositoryID", repositoryID);
    archiver.encodeString("generationID", generationID);
    archiver.encodeString("semanticCommitHash", semanticCommitHash);
    archiver.encodeString("subjectHash", subjectHash);
    archiver.encodeString("remoteReference", remoteReference);
    archiver.encodeInt64("authorityEpoch", authorityEpoch);
    archiver.encodeInt64("issuedAtMilliseconds", issuedAtMilliseconds);
    archiver.encodeInt64("expiresAtMilliseconds", expiresAtMilliseconds);
    archiver.encodeObject("signedEnvelope", signedEnvelope.archive());
    return archiver.finish();
}

std::optional<TrustedSyncAuthorityReceipt> TrustedSyncAuthorityReceipt::unarchive(ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    TrustedSyncAuthorityReceipt receipt;
    // One missing string out of the seven rejects the whole receipt before any work is spent on
    // decoding the nested envelope.
    if (!readStrings(*archive, {{"receiptType", &receipt.receiptType},
                                {"receiptID", &receipt.receiptID},
                                {"repositoryID", &receipt.repositoryID},
                                {"generationID", &receipt.generationID},
                                {"semanticCommitHash", &receipt.semanticCommitHash},
                                {"subjectHash", &receipt.subjectHash},
                                {"remoteReference", &receipt.remoteReference}})) {
        return std::nullopt;
    }
    auto signedEnvelope = readObject<TrustedSyncEd25519Envelope>(*archive, "signedEnvelope");
    if (!signedEnvelope) return std::nullopt;
    receipt.signedEnvelope = std::move(*signedEnvelope);
    // Epoch and times are copied without a look at the clock, so an expired receipt decodes just
    // like a current one.
    receipt.authorityEpoch = archive->int64("authorityEpoch");
    receipt.issuedAtMilliseconds = archive->int64("issuedAtMilliseconds");
    receipt.expiresAtMilliseconds = archive->int64("expiresAtMilliseconds");
    return receipt;
}

Bytes TrustedSyncReceiptRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeObject("envelope", envelope.archive());
    archiver.encodeString("operation", operation);
    // Three levels of archive meet here: the request holds the receipt, which holds its signed
    // envelope. Inner bytes count toward the size of the outer archive, so the limit given in
    // openArchive bounds the whole nest and not just the top fields.
    archiver.encodeObject("receipt", receipt.archive());
    return archiver.finish();
}

std::optional<TrustedSyncReceiptRequest> TrustedSyncReceiptRequest::unarchive(ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    auto envelope = readObject<TrustedSyncXPCRequestEnvelope>(*archive, "envelope");
    if (!envelope) return std::nullopt;
    auto operation = archive->string("operation");
    if (!operation) return std::nullopt;
    auto receipt = readObject<TrustedSyncAuthorityReceipt>(*archive, "receipt");
    if (!receipt) return std::nullopt;
    // The message is built through its constructor, so the parts are kept in locals until all
    // three are known to be present, then moved in.
    return TrustedSyncReceiptRequest(std::move(*envelope), std::move(*operation), std::move(*receipt));
}

Bytes TrustedSyncAgentReply::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeBool("ok", fields_.ok);
    archiver.encodeString("code", fields_.code);
    archiver.encodeString("message", fields_.message);
    archiver.encodeString("operation", fields_.operation);
    archiver.encodeBool("replayed", fields_.replayed);
    archiver.encodeOptionalString("receiptHash", fields_.receiptHash);
    // An absent list and an empty one stay distinct: no list is written as null, a list of zero
    // entries as an array with no elements. unarchive() turns them back into an empty optional and
    // an empty vector.
    if (fields_.entries) {
        std::vector<Bytes> entries;
        entries.reserve(fields_.entries->size());
        for (const auto& entry : *fields_.entries) entries.push_back(entry.archive());
        archiver.encodeObjectArray("entries", entries);
    } else {
        archiver.encodeNull("entries");
    }
    archiver.encodeOptionalString("nextCursor", fields_.nextCursor);
    archiver.encodeOptionalData("encryptedResult", fields_.encryptedResult);
    archiver.encodeOptionalString("encryptedResultHash", fields_.encryptedResultHash);
    return archiver.finish();
}

// Treats bad input in two ways: an unreadable string or optional field rejects the reply, while a
// bad entries array only leaves entries absent and the reply is still returned.
std::optional<TrustedSyncAgentReply> TrustedSyncAgentReply::unarchive(ByteView bytes) {
    const auto archive = openArchive(bytes, className);
    if (!archive) return std::nullopt;
    Fields f;
    if (!readStrings(*archive, {{"code", &f.code}, {"message", &f.message}, {"operation", &f.operation}})) {
        return std::nullopt;
    }
    f.ok = archive->flag("ok");
    f.replayed = archive->flag("replayed");
    auto receiptHash = archive->optionalString("receiptHash");
    auto nextCursor = archive->optionalString("nextCursor");
    auto resultHash = archive->optionalString("encryptedResultHash");
    auto result = archive->optionalData("encryptedResult");
    // Tests only whether the four reads worked; a reply with no next cursor or no result passes,
    // since its outer optional is filled.
    if (!receiptHash || !nextCursor || !resultHash || !result) return std::nullopt;
    f.receiptHash = std::move(*receiptHash);
    f.nextCursor = std::move(*nextCursor);
    f.encryptedResultHash = std::move(*resultHash);
    f.encryptedResult = std::move(*result);
    // Entries: an array whose every element is an outbox entry, else absent.
    if (const auto elements = archive->objectArray("entries")) {
        std::vector<TrustedSyncPublicationOutboxEntry> entries;
        entries.reserve(elements->size());
        // With three elements of which the second does not decode, the loop stops at index 1,
        // whole becomes false and f.entries stays empty. The first entry is dropped as well, so a
        // shortened list cannot be taken for a complete one.
        bool whole = true;
        for (const Bytes& element : *elements) {
            auto entry = TrustedSyncPublicationOutboxEntry::unarchive(element);
            if (!entry) {
                whole = false;
                break;
            }
            entries.push_back(std::move(*entry));
        }
        if (whole) f.entries = std::move(entries);
    }
    // The reply takes its fields as one object, so it is created only after they have been
    // settled.
    return TrustedSyncAgentReply(std::move(f));
}

}  // namespace orvel::trusted_ipc
