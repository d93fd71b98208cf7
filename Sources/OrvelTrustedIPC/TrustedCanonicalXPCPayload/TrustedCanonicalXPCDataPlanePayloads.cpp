// Data-plane payloads: the request with its digests and the reply checked
// against the request it answers.
#include <algorithm>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/CanonicalPayloadRules.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"

namespace orvel::trusted_ipc {

namespace {

using Error = TrustedBoundedXPCFrameError;

using canonical_payload_rules::identifierMax;
using canonical_payload_rules::hashMax;
// The limit for the body of a request as well as of a reply, converted to the size type the
// decoder calls take.
constexpr auto payloadMax = static_cast<std::size_t>(TrustedXPCDataPlane::maximumPayloadBytes);

using canonical_payload_rules::nonCanonical;

// Ends both data plane decoders. It is meaningful only after the whole message has been written to
// the verifying encoder.
void requireSame(const TrustedCanonicalXPCEncoder& verifier) {
    if (!verifier.matchesExpected()) nonCanonical();
}

}  // namespace

// Validation comes first, so an invalid request yields no bytes. The size hint is the body plus
// 1024 for the other fields: a 4096-byte body reserves 5120.
Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCDataPlaneRequest& request) {
    request.validate();
    TrustedCanonicalXPCEncoder encoder(request.payload().size() + 1024);
    writeDataPlaneRequest(request, encoder);
    return encoder.take();
}

// Serves both encode() and the canonical check in decodeDataPlaneRequest, so the two cannot drift
// apart. The reads in the decoder are a separate list and must be changed together with this one.
void TrustedCanonicalXPCPayloadCodec::writeDataPlaneRequest(const TrustedXPCDataPlaneRequest& request,
                                                            TrustedCanonicalXPCEncoder& encoder) {
    const auto& f = request.fields();
    encoder.word(static_cast<std::uint64_t>(f.dataPlaneVersion));
    encoder.string(f.capabilitySet);
    encoder.string(f.operation);
    encoder.string(f.sessionID);
    encoder.string(f.peerSessionBindingHash);
    encoder.string(f.requestID);
    encoder.int64(f.sequence);
    // These eight are always written, even when the request has no scope; the decoder recognises
    // that case by an empty mountID.
    for (const std::string* text : {&f.accountID, &f.checkoutID, &f.namespaceID, &f.mountID, &f.mountIncarnationID,
                                    &f.leaseID, &f.viewHash, &f.generationID}) {
        encoder.string(*text);
    }
    // Optional texts keep their place when absent. The first four form the provisional group,
    // which the decoder accepts only whole or not at all.
    for (const auto* value : {&f.provisionalID, &f.provisionalMountID, &f.provisionalMountIncarnationID,
                              &f.provisionalCapability, &f.openID, &f.mutationID}) {
        encoder.optionalString(*value);
    }
    encoder.int64(f.chunkIndex);
    encoder.flag(f.finalChunk);
    encoder.bytes(f.payload);
    // The digests come last, after the fields, and the decoder compares them with those of the
    // request it rebuilds.
    encoder.string(f.replayDigest);
    encoder.string(f.requestDigest);
}

// Rebuilds a request from its payload and accepts it only if the operation matches the frame, both
// digests match, validation passes and the rewrite gives the same bytes. The views taken here
// point into the payload, which must stay alive during the call.
TrustedXPCDataPlaneRequest TrustedCanonicalXPCPayloadCodec::decodeDataPlaneRequest(
    ByteView payload, TrustedBoundedXPCOperation frameOperation) {
    // The frame's operation decides first: a control or sync agent code, such as mount, is denied
    // before the payload is read.
    const auto operation = dataPlaneOperation(frameOperation);
    if (!operation) throw Error(Error::Case::operationDenied);
    TrustedCanonicalXPCDecoder decoder(payload);
    const auto version = static_cast<std::int64_t>(decoder.uint63());
    std::string capabilitySet = decoder.string(identifierMax);
    // The payload names its operation as well, and the two must agree. A viewLookup frame whose
    // payload names another operation is denied, so the limits chosen by frame code cannot be
    // applied to a different operation.
    if (decoder.stringView(identifierMax) != wireText(*operation)) throw Error(Error::Case::operationDenied);
    std::string sessionID = decoder.string(identifierMax);
    std::string binding = decoder.string(hashMax);
    std::string requestID = decoder.string(identifierMax);
    const std::int64_t sequence = decoder.int64();
    TrustedXPCDataPlaneScope scope;
    scope.accountID = decoder.string(identifierMax);
    scope.checkoutID = decoder.string(identifierMax);
    scope.namespaceID = decoder.string(identifierMax);
    scope.mountID = decoder.string(identifierMax);
    scope.mountIncarnationID = decoder.string(hashMax);
    scope.leaseID = decoder.string(identifierMax);
    scope.viewHash = decoder.string(hashMax);
    scope.generationID = decoder.string(hashMax);
    auto provisionalID = decoder.optionalString(identifierMax);
    auto provisionalMountID = decoder.optionalString(identifierMax);
    auto provisionalIncarnation = decoder.optionalString(hashMax);
    auto provisionalCapability = decoder.optionalString(hashMax);
    auto openID = decoder.optionalString(identifierMax);
    auto mutationID = decoder.optionalString(identifierMax);
    const std::int64_t chunkIndex = decoder.int64();
    const bool finalChunk = decoder.flag();
    Bytes body = decoder.bytes(payloadMax);
    // Only compared with the digests the request computes for itself.
    const std::string_view replayDigest = decoder.stringView(hashMax);
    const std::string_view requestDigest = decoder.stringView(hashMax);
    decoder.finish();

    std::optional<TrustedXPCDataPlaneScope> boundScope;
    // An empty mountID means the request has no scope. The other seven texts are then not handed
    // to the request, so the digests and the rewrite below work without them.
    if (!scope.mountID.empty()) boundScope = std::move(scope);
    std::optional<TrustedXPCProvisionalMountAccess> provisional;
    if (!provisionalID) {
        // Without an ID, none of the other three provisional fields may be present; with one, all
        // three must be. For example, an ID and a mount ID without a capability is refused.
        if (provisionalMountID || provisionalIncarnation || provisionalCapability) nonCanonical();
    } else {
        if (!provisionalMountID || !provisionalIncarnation || !provisionalCapability) nonCanonical();
        // The payload holds one capability and no expiry, so the capability fills both the commit
        // and the abort position, and the expiry position gets 1. The binding is used here before
        // the constructor call below moves from it.
        provisional = TrustedXPCProvisionalMountAccess{*provisionalID,         *provisionalMountID,
                                                       *provisionalIncarnation, *provisionalCapability,
                                                       *provisionalCapability,  1,
                                                       binding};
    }
    // The operation passed on is the parsed one, already shown to agree with the text in the
    // payload.
    TrustedXPCDataPlaneRequest request(version, std::move(capabilitySet), *operation, std::move(sessionID),
                                       std::move(binding), std::move(requestID), sequence, boundScope, provisional,
                                       std::move(openID), std::move(mutationID), chunkIndex, finalChunk,
                                       std::move(body));
    // The request computes its digests from the fields it was given, so a changed field or digest
    // shows up here. These tests precede validate(), so a request that fails both is reported as
    // digestMismatch.
    if (replayDigest != request.replayDigest()) throw Error(Error::Case::digestMismatch);
    if (requestDigest != request.requestDigest()) throw Error(Error::Case::digestMismatch);
    request.validate();
    // Canonical check: the validated request re-encoded must be these bytes.
    auto verifier = TrustedCanonicalXPCEncoder::verifying(payload);
    writeDataPlaneRequest(request, verifier);
    requireSame(verifier);
    return request;
}

Bytes TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCDataPlaneReply& reply,
                                             const TrustedXPCDataPlaneRequest& request) {
    // The reply is validated against the request it answers, so both must belong to the same
    // exchange.
    reply.validate(request);
    TrustedCanonicalXPCEncoder encoder(reply.payload().size() + 1024);
    writeDataPlaneReply(reply, encoder);
    // The limit applies to the whole encoded reply, not only its body, so it can be tested only
    // after writing.
    if (encoder.size() > maximumDataPlaneReplyBytes) throw Error(Error::Case::overLimit);
    return encoder.take();
}

// Writes into the caller's buffer, so that one buffer can serve several replies. When validation,
// writing or the size limit fails, the exception leaves the buffer empty and never holding part of
// a reply.
void TrustedCanonicalXPCPayloadCodec::encode(const TrustedXPCDataPlaneReply& reply,
                                             const TrustedXPCDataPlaneRequest& request, Bytes& into) {
    into.clear();
    reply.validate(request);
    TrustedCanonicalXPCEncoder encoder(std::move(into));
    try {
        writeDataPlaneReply(reply, encoder);
    } catch (...) {
        // The encoder owns the storage while writing. Taking it back before the rethrow returns it
        // to the caller; otherwise it would be destroyed with the encoder.
        into = encoder.take();
        into.clear();
        throw;
    }
    into = encoder.take();
    if (into.size() > maximumDataPlaneReplyBytes) {
        into.clear();
        throw Error(Error::Case::overLimit);
    }
}

// Used by both encoders and by the canonical check in decodeDataPlaneReply. The field order must
// match the reads there.
void TrustedCanonicalXPCPayloadCodec::writeDataPlaneReply(const TrustedXPCDataPlaneReply& reply,
                                                          TrustedCanonicalXPCEncoder& encoder) {
    const auto& f = reply.fields();
    encoder.word(static_cast<std::uint64_t>(f.dataPlaneVersion));
    encoder.string(f.capabilitySet);
    encoder.string(f.operation);
    encoder.string(f.requestID);
    encoder.string(f.requestDigest);
    encoder.flag(f.ok);
    encoder.string(f.code);
    encoder.string(f.message);
    encoder.flag(f.replayed);
    encoder.bytes(f.payload);
    for (const auto* value : {&f.mountID, &f.mountIncarnationID, &f.rebindCapability, &f.activePeerSessionBindingHash,
                              &f.provisionalID, &f.provisionalMountID, &f.provisionalMountIncarnationID,
                              &f.provisionalCommitCapability, &f.provisionalAbortCapability}) {
        encoder.optionalString(*value);
    }
    // The expiry is a plain number and is written even without a provisional group, so the decoder
    // has to judge it together with the optional texts.
    encoder.int64(f.provisionalExpiresAtMilliseconds);
    encoder.optionalString(f.provisionalPeerSessionBindingHash);
}

// Decodes a reply as the answer to one given request. It tests the echoed fields and the optional
// groups, builds the reply, and then requires the built reply to give the same code and the same
// bytes as the payload.
TrustedXPCDataPlaneReply TrustedCanonicalXPCPayloadCodec::decodeDataPlaneReply(
    ByteView payload, const TrustedXPCDataPlaneRequest& request) {
    if (payload.size() > maximumDataPlaneReplyBytes) throw Error(Error::Case::overLimit);
    TrustedCanonicalXPCDecoder decoder(payload);
    TrustedXPCDataPlaneReply::Fields f;
    f.dataPlaneVersion = static_cast<std::int64_t>(decoder.uint63());
    // The echoed fields and the code are only compared; the reply copies the
    // message itself. All of them are read in place.
    const std::string_view capabilitySet = decoder.stringView(identifierMax);
    const std::string_view operation = decoder.stringView(identifierMax);
    const std::string_view requestID = decoder.stringView(identifierMax);
    const std::string_view requestDigest = decoder.stringView(hashMax);
    f.ok = decoder.flag();
    const std::string_view code = decoder.stringView(identifierMax);
    const std::string_view message =
        decoder.stringView(static_cast<std::size_t>(TrustedXPCDataPlane::maximumMessageTextBytes));
    f.replayed = decoder.flag();
    f.payload = decoder.bytes(payloadMax);
    f.mountID = decoder.optionalString(identifierMax);
    f.mountIncarnationID = decoder.optionalString(hashMax);
    f.rebindCapability = decoder.optionalString(hashMax);
    f.activePeerSessionBindingHash = decoder.optionalString(hashMax);
    f.provisionalID = decoder.optionalString(identifierMax);
    f.provisionalMountID = decoder.optionalString(identifierMax);
    f.provisionalMountIncarnationID = decoder.optionalString(hashMax);
    f.provisionalCommitCapability = decoder.optionalString(hashMax);
    f.provisionalAbortCapability = decoder.optionalString(hashMax);
    f.provisionalExpiresAtMilliseconds = decoder.int64();
    f.provisionalPeerSessionBindingHash = decoder.optionalString(hashMax);
    decoder.finish();

    // The echo ties the reply to this request: a reply to another request, even one for the same
    // operation, differs in its request ID or digest and is refused.
    if (f.dataPlaneVersion != TrustedXPCDataPlane::protocolVersion ||
        capabilitySet != TrustedXPCDataPlane::capabilitySet || operation != request.operation() ||
        requestID != request.requestID() || requestDigest != request.requestDigest()) {
        nonCanonical();
    }
    const int mountCount = int(f.mountID.has_value()) + int(f.mountIncarnationID.has_value()) +
                           int(f.rebindCapability.has_value()) + int(f.activePeerSessionBindingHash.has_value());
    // The mount access is all or nothing: 0 or 4 texts pass, while 1 to 3 would leave a partly
    // filled group.
    if (mountCount != 0 && mountCount != 4) nonCanonical();
    const int provisionalTexts = int(f.provisionalID.has_value()) + int(f.provisionalMountID.has_value()) +
                                 int(f.provisionalMountIncarnationID.has_value()) +
                                 int(f.provisionalCommitCapability.has_value()) +
                                 int(f.provisionalAbortCapability.has_value()) +
                                 int(f.provisionalPeerSessionBindingHash.has_value());
    // Present means six texts and a positive expiry; absent means no text and an expiry of zero or
    // less. Six texts with expiry 0, or no text with expiry 5, satisfy neither and are refused.
    const bool provisionalPresent = provisionalTexts == 6 && f.provisionalExpiresAtMilliseconds > 0;
    const bool provisionalAbsent = provisionalTexts == 0 && f.provisionalExpiresAtMilliseconds <= 0;
    if (!provisionalPresent && !provisionalAbsent) nonCanonical();

    std::optional<TrustedXPCDataPlaneErrorCode> errorCode;
    // An unknown code becomes ioFailure only for the moment: the reply built from it must still
    // report the code received, which is compared below. On success errorCode stays empty.
    if (!f.ok) errorCode = parseTrustedXPCDataPlaneErrorCode(code).value_or(TrustedXPCDataPlaneErrorCode::ioFailure);
    // The groups are moved out of `f`, which is not read again.
    std::optional<TrustedXPCMountAccess> mountAccess;
    if (mountCount == 4) {
        // Dereferencing the four optionals is valid because a count of 4 means each one holds a
        // value.
        mountAccess = TrustedXPCMountAccess{std::move(*f.mountID), std::move(*f.mountIncarnationID),
                                            std::move(*f.rebindCapability),
                                            std::move(*f.activePeerSessionBindingHash)};
    }
    std::optional<TrustedXPCProvisionalMountAccess> provisional;
    if (provisionalPresent) {
        // Unlike in a request, the commit and abort capabilities are separate here, and the expiry
        // is the received one, known to be positive.
        provisional = TrustedXPCProvisionalMountAccess{std::move(*f.provisionalID),
                                                       std::move(*f.provisionalMountID),
                                                       std::move(*f.provisionalMountIncarnationID),
                                                       std::move(*f.provisionalCommitCapability),
                                                       std::move(*f.provisionalAbortCapability),
                                                       f.provisionalExpiresAtMilliseconds,
                                                       std::move(*f.provisionalPeerSessionBindingHash)};
    }
    TrustedXPCDataPlaneReply reply(request, f.ok, errorCode, message, f.replayed, std::move(f.payload), mountAccess,
                                   provisional);
    // Covers success as well: the code text must be the one the reply derives from its own state,
    // so a successful reply with a foreign code is refused.
    if (reply.code() != code) nonCanonical();
    reply.validate(request);
    // Canonical check; the payload is already known to be within the limit.
    auto verifier = TrustedCanonicalXPCEncoder::verifying(payload);
    writeDataPlaneReply(reply, verifier);
    requireSame(verifier);
    return reply;
}

}  // namespace orvel::trusted_ipc
