// Control message payloads: the seven requests and the one reply.
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/CanonicalPayloadRules.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {

using Error = TrustedBoundedXPCFrameError;

using canonical_payload_rules::identifierMax;
using canonical_payload_rules::hashMax;

// Reads the four fields that open every control request except negotiation, in the order
// writeAuthenticated puts them. The limit is chosen per field: 255 for identifiers, 64 for hashes.
void readAuthenticated(TrustedCanonicalXPCDecoder& decoder, TrustedXPCAuthenticatedRequest& request) {
    request.sessionID = decoder.string(identifierMax);
    request.peerSessionBindingHash = decoder.string(hashMax);
    request.requestID = decoder.string(identifierMax);
    request.sequence = decoder.int64();
}

// Takes any request through its common authenticated part. The writers call it before adding their
// own fields, so these four lead the payload.
void writeAuthenticated(const TrustedXPCAuthenticatedRequest& request, TrustedCanonicalXPCEncoder& encoder) {
    encoder.string(request.sessionID);
    encoder.string(request.peerSessionBindingHash);
    encoder.string(request.requestID);
    encoder.int64(request.sequence);
}

// The shared tail of acquire and renew. Acquire passes the expected view hash as the second text
// and renew passes the lease ID; both are plain strings, so swapping arguments at a call would
// compile and change the wire form.
void writeLease(TrustedCanonicalXPCEncoder& encoder, std::string_view first, std::string_view second,
                std::int64_t milliseconds) {
    encoder.string(first);
    encoder.string(second);
    encoder.int64(milliseconds);
}

// One writer per message, for encoding and for the decoders' canonical check.
void write(const TrustedXPCNegotiationRequest& r, TrustedCanonicalXPCEncoder& encoder) {
    // Written with int64 but read with uint63 in decodeNegotiation, so a version that decodes must
    // come out here as the same bytes or the canonical check refuses it.
    encoder.int64(r.protocolVersion);
    encoder.string(r.role);
    encoder.string(r.clientBuild);
    encoder.bytes(r.clientNonce);
}

// A session request consists of the authenticated fields and nothing else.
void write(const TrustedXPCSessionRequest& r, TrustedCanonicalXPCEncoder& encoder) { writeAuthenticated(r, encoder); }

void write(const TrustedXPCMountRequest& r, TrustedCanonicalXPCEncoder& encoder) {
    writeAuthenticated(r, encoder);
    // The list order is the wire order and must match the reads in decodeMount. All six are
    // strings, so a swap on one side would still compile; the canonical check would then refuse
    // any payload in which the swapped values differ.
    for (const std::string* text : {&r.accountID, &r.checkoutID, &r.mountInstanceID, &r.namespaceID,
                                    &r.operatingSystemVersion, &r.capabilityEvidenceHash}) {
        encoder.string(*text);
    }
}

void write(const TrustedXPCMountRebindRequest& r, TrustedCanonicalXPCEncoder& encoder) {
    writeAuthenticated(r, encoder);
    // decodeRebind reads these in the same order, with the identifier limit for mountID and the
    // hash limit for the other three.
    for (const std::string* text : {&r.mountID, &r.mountIncarnationID, &r.rebindCapability,
                                    &r.previousPeerSessionBindingHash}) {
        encoder.string(*text);
    }
}

void write(const TrustedXPCAcquireRequest& r, TrustedCanonicalXPCEncoder& encoder) {
    writeAuthenticated(r, encoder);
    writeLease(encoder, r.mountID, r.expectedViewHash, r.leaseMilliseconds);
}

void write(const TrustedXPCRenewRequest& r, TrustedCanonicalXPCEncoder& encoder) {
    writeAuthenticated(r, encoder);
    writeLease(encoder, r.mountID, r.leaseID, r.leaseMilliseconds);
}

void write(const TrustedXPCReleaseRequest& r, TrustedCanonicalXPCEncoder& encoder) {
    writeAuthenticated(r, encoder);
    encoder.string(r.mountID);
    encoder.string(r.leaseID);
}

// The reply's fields only; its envelope check and size limit belong to
// encode().
void write(const TrustedXPCReply& r, TrustedCanonicalXPCEncoder& encoder) {
    encoder.flag(r.ok);
    encoder.string(r.code);
    encoder.string(r.message);
    encoder.optionalString(r.sessionID);
    encoder.optionalString(r.peerSessionBindingHash);
    encoder.optionalBytes(r.serverNonce);
    // Each of the ten is written whether or not it holds a value. The payload has no field names,
    // so position alone tells decodeReply which field it is reading.
    for (const auto* text : {&r.serviceBuild, &r.mountID, &r.mountIncarnationID, &r.rebindCapability,
                             &r.previousPeerSessionBindingHash, &r.activePeerSessionBindingHash, &r.receiptHash,
                             &r.leaseID, &r.viewHash, &r.status}) {
        encoder.optionalString(*text);
    }
}

// Room for every control message of the usual sizes, so that one is written
// into a single allocation instead of a buffer regrown field by field; a
// larger one still grows as it is written.
constexpr std::size_t controlPayloadReserve = 1024;

// The overload of write is chosen by the message type. The reply does not go through here, because
// its encode() adds a check before writing and another after it.
template <typename Message>
Bytes encoded(const Message& message) {
    TrustedCanonicalXPCEncoder encoder(controlPayloadReserve);
    write(message, encoder);
    return encoder.take();
}

// Leftover bytes, then the canonical check: the message written again must
// be the payload, compared as it is written, with no second buffer.
template <typename Message>
Message finishDecoding(const TrustedCanonicalXPCDecoder& decoder, ByteView payload, Message message) {
    decoder.finish();
    // A payload can decode without error and still differ from what the writer produces for the
    // same values. The rewrite catches that, so one message has one accepted byte form.
    auto verifier = TrustedCanonicalXPCEncoder::verifying(payload);
    write(message, verifier);
    if (!verifier.matchesExpected()) throw Error(Error::Case::nonCanonicalPayload);
    return message;
}

}  // namespace

// The seven request encoders apply no envelope check and no total size limit of their own, unlike
// the reply encoder.
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCNegotiationRequest& r) { return encoded(r); }
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCSessionRequest& r) { return encoded(r); }
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCMountRequest& r) { return encoded(r); }
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCMountRebindRequest& r) { return encoded(r); }
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCAcquireRequest& r) { return encoded(r); }
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCRenewRequest& r) { return encoded(r); }
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCReleaseRequest& r) { return encoded(r); }

// The envelope is checked before anything is written; the total size is known only afterwards. A
// reply of exactly maximumControlReplyBytes passes, and one byte more throws overLimit without
// returning the buffer.
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCReply& r) {
    TrustedXPCWireValidation::replyEnvelope(r);
    TrustedCanonicalXPCEncoder encoder(controlPayloadReserve);
    write(r, encoder);
    if (encoder.size() > maximumControlReplyBytes) throw Error(Error::Case::overLimit);
    return encoder.take();
}

// Negotiation has no authenticated fields, so readAuthenticated is not used. The numbers passed
// for role, build and nonce are upper limits; no exact length is demanded here.
TrustedXPCNegotiationRequest TrustedCanonicalXPCPayloadCodec::decodeNegotiation(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCNegotiationRequest r;
    r.protocolVersion = static_cast<std::int64_t>(decoder.uint63());
    r.role = decoder.string(32);
    r.clientBuild = decoder.string(384);
    r.clientNonce = decoder.bytes(32);
    return finishDecoding(decoder, payload, std::move(r));
}

TrustedXPCSessionRequest TrustedCanonicalXPCPayloadCodec::decodeSession(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCSessionRequest r;
    // Must run before any message-specific read, since it moves the decoder past the common
    // fields. The other request decoders rely on the same order.
    readAuthenticated(decoder, r);
    return finishDecoding(decoder, payload, std::move(r));
}

// Reads the fields in the order of the mount writer. A field added to the message needs a read
// here and a write there at the same position, or valid payloads fail the canonical check.
TrustedXPCMountRequest TrustedCanonicalXPCPayloadCodec::decodeMount(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCMountRequest r;
    readAuthenticated(decoder, r);
    r.accountID = decoder.string(identifierMax);
    r.checkoutID = decoder.string(identifierMax);
    r.mountInstanceID = decoder.string(identifierMax);
    r.namespaceID = decoder.string(identifierMax);
    r.operatingSystemVersion = decoder.string(identifierMax);
    r.capabilityEvidenceHash = decoder.string(hashMax);
    return finishDecoding(decoder, payload, std::move(r));
}

// Carries two binding hashes: the one in the authenticated fields and, as the last field, the
// previous one.
TrustedXPCMountRebindRequest TrustedCanonicalXPCPayloadCodec::decodeRebind(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCMountRebindRequest r;
    readAuthenticated(decoder, r);
    r.mountID = decoder.string(identifierMax);
    r.mountIncarnationID = decoder.string(hashMax);
    r.rebindCapability = decoder.string(hashMax);
    r.previousPeerSessionBindingHash = decoder.string(hashMax);
    return finishDecoding(decoder, payload, std::move(r));
}

TrustedXPCAcquireRequest TrustedCanonicalXPCPayloadCodec::decodeAcquire(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCAcquireRequest r;
    readAuthenticated(decoder, r);
    r.mountID = decoder.string(identifierMax);
    // This position has the hash limit of 64, while decodeRenew reads a lease ID there with the
    // identifier limit of 255. The otherwise equal layouts are therefore not interchangeable.
    r.expectedViewHash = decoder.string(hashMax);
    r.leaseMilliseconds = decoder.int64();
    return finishDecoding(decoder, payload, std::move(r));
}

TrustedXPCRenewRequest TrustedCanonicalXPCPayloadCodec::decodeRenew(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCRenewRequest r;
    readAuthenticated(decoder, r);
    r.mountID = decoder.string(identifierMax);
    r.leaseID = decoder.string(identifierMax);
    r.leaseMilliseconds = decoder.int64();
    return finishDecoding(decoder, payload, std::move(r));
}

// Like renew but without a lease time, so a renew payload given to this method has bytes left over
// and is refused by finishDecoding.
TrustedXPCReleaseRequest TrustedCanonicalXPCPayloadCodec::decodeRelease(ByteView payload) {
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCReleaseRequest r;
    readAuthenticated(decoder, r);
    r.mountID = decoder.string(identifierMax);
    r.leaseID = decoder.string(identifierMax);
    return finishDecoding(decoder, payload, std::move(r));
}

// Works from cheap checks to costly ones: total size, fields, leftover bytes, envelope, and last
// the canonical rewrite.
TrustedXPCReply TrustedCanonicalXPCPayloadCodec::decodeReply(ByteView payload) {
    // Tested before decoding, so an oversized payload is refused without reading or copying any
    // field.
    if (payload.size() > maximumControlReplyBytes) throw Error(Error::Case::overLimit);
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCReply r;
    r.ok = decoder.flag();
    r.code = decoder.string(identifierMax);
    r.message = decoder.string(1024);
    r.sessionID = decoder.optionalString(identifierMax);
    r.peerSessionBindingHash = decoder.optionalString(hashMax);
    r.serverNonce = decoder.optionalBytes(32);
    r.serviceBuild = decoder.optionalString(128);
    r.mountID = decoder.optionalString(identifierMax);
    r.mountIncarnationID = decoder.optionalString(hashMax);
    r.rebindCapability = decoder.optionalString(hashMax);
    r.previousPeerSessionBindingHash = decoder.optionalString(hashMax);
    r.activePeerSessionBindingHash = decoder.optionalString(hashMax);
    r.receiptHash = decoder.optionalString(hashMax);
    r.leaseID = decoder.optionalString(identifierMax);
    r.viewHash = decoder.optionalString(hashMax);
    r.status = decoder.optionalString(identifierMax);
    // finishDecoding calls finish() again. This earlier call makes leftover bytes the reported
    // error even when the envelope is wrong too.
    decoder.finish();
    // The same check as in encode(), so a reply is held to one envelope rule in both directions.
    TrustedXPCWireValidation::replyEnvelope(r);
    return finishDecoding(decoder, payload, std::move(r));
}

}  // namespace orvel::trusted_ipc
