#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneSecureEnvelope.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/EncodingError.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

namespace {

using platform::json::Json;
using platform::json::JsonView;
using RequestFields = TrustedXPCDataPlaneRequest::Fields;
using ReplyFields = TrustedXPCDataPlaneReply::Fields;

constexpr std::size_t maximumEnvelopeBytes =
    static_cast<std::size_t>(TrustedXPCDataPlane::maximumSerializedEnvelopeBytes);
constexpr std::size_t maximumPayloadBytes = static_cast<std::size_t>(TrustedXPCDataPlane::maximumPayloadBytes);
constexpr std::size_t maximumMessageBytes = static_cast<std::size_t>(TrustedXPCDataPlane::maximumMessageTextBytes);
constexpr std::size_t maximumTextBytes = 255;

// The platform encoder's sorted keys, "/" as itself.
const platform::json::CanonicalJsonOptions envelopeJson{platform::json::KeyOrder::platformSorted, false};

void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

std::string base64(const Bytes& bytes) { return platform::encoding::base64Encode(bytes); }

Bytes payloadOf(const JsonView& view) {
    return platform::encoding::base64Decode(view.string("payload"));
}

bool withinText(const std::string& text) { return text.size() <= maximumTextBytes; }
bool withinText(const std::optional<std::string>& text) { return !text || withinText(*text); }

// The TrustedXPCDataPlaneRequestEnvelope: the request's fields under their own names.
Json requestEnvelope(const RequestFields& f) {
    Json o = Json::object();
    o["dataPlaneVersion"] = f.dataPlaneVersion;
    o["capabilitySet"] = f.capabilitySet;
    o["operation"] = f.operation;
    o["sessionID"] = f.sessionID;
    o["peerSessionBindingHash"] = f.peerSessionBindingHash;
    o["requestID"] = f.requestID;
    o["sequence"] = f.sequence;
    o["accountID"] = f.accountID;
    o["checkoutID"] = f.checkoutID;
    o["namespaceID"] = f.namespaceID;
    o["mountID"] = f.mountID;
    o["mountIncarnationID"] = f.mountIncarnationID;
    o["leaseID"] = f.leaseID;
    o["viewHash"] = f.viewHash;
    o["generationID"] = f.generationID;
    putOptional(o, "provisionalID", f.provisionalID);
    putOptional(o, "provisionalMountID", f.provisionalMountID);
    putOptional(o, "provisionalMountIncarnationID", f.provisionalMountIncarnationID);
    putOptional(o, "provisionalCapability", f.provisionalCapability);
    putOptional(o, "openID", f.openID);
    putOptional(o, "mutationID", f.mutationID);
    o["chunkIndex"] = f.chunkIndex;
    o["finalChunk"] = f.finalChunk;
    o["payload"] = base64(f.payload);
    o["replayDigest"] = f.replayDigest;
    o["requestDigest"] = f.requestDigest;
    return o;
}

RequestFields requestFieldsOf(const JsonView& v) {
    RequestFields f;
    f.dataPlaneVersion = v.int64("dataPlaneVersion");
    f.capabilitySet = v.string("capabilitySet");
    f.operation = v.string("operation");
    f.sessionID = v.string("sessionID");
    f.peerSessionBindingHash = v.string("peerSessionBindingHash");
    f.requestID = v.string("requestID");
    f.sequence = v.int64("sequence");
    f.accountID = v.string("accountID");
    f.checkoutID = v.string("checkoutID");
    f.namespaceID = v.string("namespaceID");
    f.mountID = v.string("mountID");
    f.mountIncarnationID = v.string("mountIncarnationID");
    f.leaseID = v.string("leaseID");
    f.viewHash = v.string("viewHash");
    f.generationID = v.string("generationID");
    f.provisionalID = v.optionalString("provisionalID");
    f.provisionalMountID = v.optionalString("provisionalMountID");
    f.provisionalMountIncarnationID = v.optionalString("provisionalMountIncarnationID");
    f.provisionalCapability = v.optionalString("provisionalCapability");
    f.openID = v.optionalString("openID");
    f.mutationID = v.optionalString("mutationID");
    f.chunkIndex = v.int64("chunkIndex");
    f.finalChunk = v.boolean("finalChunk");
    f.payload = payloadOf(v);
    f.replayDigest = v.string("replayDigest");
    f.requestDigest = v.string("requestDigest");
    return f;
}

bool hasBoundedFields(const RequestFields& f) {
    if (f.payload.size() > maximumPayloadBytes) return false;
    const std::array<const std::string*, 15> texts{
        &f.capabilitySet, &f.operation,  &f.sessionID, &f.peerSessionBindingHash,
        &f.requestID,     &f.accountID,  &f.checkoutID, &f.namespaceID,
        &f.mountID,       &f.mountIncarnationID, &f.leaseID, &f.viewHash,
        &f.generationID,  &f.replayDigest, &f.requestDigest};
    const std::array<const std::optional<std::string>*, 6> optionals{
        &f.provisionalID, &f.provisionalMountID, &f.provisionalMountIncarnationID,
        &f.provisionalCapability, &f.openID, &f.mutationID};
    for (const auto* text : texts) {
        if (!withinText(*text)) return false;
    }
    for (const auto* text : optionals) {
        if (!withinText(*text)) return false;
    }
    return true;
}

// The TrustedXPCDataPlaneReplyEnvelope: the reply's fields under their own names.
Json replyEnvelope(const ReplyFields& f) {
    Json o = Json::object();
    o["dataPlaneVersion"] = f.dataPlaneVersion;
    o["capabilitySet"] = f.capabilitySet;
    o["operation"] = f.operation;
    o["requestID"] = f.requestID;
    o["requestDigest"] = f.requestDigest;
    o["ok"] = f.ok;
    o["code"] = f.code;
    o["message"] = f.message;
    o["replayed"] = f.replayed;
    o["payload"] = base64(f.payload);
    putOptional(o, "mountID", f.mountID);
    putOptional(o, "mountIncarnationID", f.mountIncarnationID);
    putOptional(o, "rebindCapability", f.rebindCapability);
    putOptional(o, "activePeerSessionBindingHash", f.activePeerSessionBindingHash);
    putOptional(o, "provisionalID", f.provisionalID);
    putOptional(o, "provisionalMountID", f.provisionalMountID);
    putOptional(o, "provisionalMountIncarnationID", f.provisionalMountIncarnationID);
    putOptional(o, "provisionalCommitCapability", f.provisionalCommitCapability);
    putOptional(o, "provisionalAbortCapability", f.provisionalAbortCapability);
    o["provisionalExpiresAtMilliseconds"] = f.provisionalExpiresAtMilliseconds;
    putOptional(o, "provisionalPeerSessionBindingHash", f.provisionalPeerSessionBindingHash);
    return o;
}

ReplyFields replyFieldsOf(const JsonView& v) {
    ReplyFields f;
    f.dataPlaneVersion = v.int64("dataPlaneVersion");
    f.capabilitySet = v.string("capabilitySet");
    f.operation = v.string("operation");
    f.requestID = v.string("requestID");
    f.requestDigest = v.string("requestDigest");
    f.ok = v.boolean("ok");
    f.code = v.string("code");
    f.message = v.string("message");
    f.replayed = v.boolean("replayed");
    f.payload = payloadOf(v);
    f.mountID = v.optionalString("mountID");
    f.mountIncarnationID = v.optionalString("mountIncarnationID");
    f.rebindCapability = v.optionalString("rebindCapability");
    f.activePeerSessionBindingHash = v.optionalString("activePeerSessionBindingHash");
    f.provisionalID = v.optionalString("provisionalID");
    f.provisionalMountID = v.optionalString("provisionalMountID");
    f.provisionalMountIncarnationID = v.optionalString("provisionalMountIncarnationID");
    f.provisionalCommitCapability = v.optionalString("provisionalCommitCapability");
    f.provisionalAbortCapability = v.optionalString("provisionalAbortCapability");
    f.provisionalExpiresAtMilliseconds = v.int64("provisionalExpiresAtMilliseconds");
    f.provisionalPeerSessionBindingHash = v.optionalString("provisionalPeerSessionBindingHash");
    return f;
}

bool hasBoundedFields(const ReplyFields& f) {
    if (f.payload.size() > maximumPayloadBytes || f.message.size() > maximumMessageBytes) return false;
    const std::array<const std::string*, 5> texts{&f.capabilitySet, &f.operation, &f.requestID, &f.requestDigest,
                                                  &f.code};
    const std::array<const std::optional<std::string>*, 10> optionals{
        &f.mountID,
        &f.mountIncarnationID,
        &f.rebindCapability,
        &f.activePeerSessionBindingHash,
        &f.provisionalID,
        &f.provisionalMountID,
        &f.provisionalMountIncarnationID,
        &f.provisionalCommitCapability,
        &f.provisionalAbortCapability,
        &f.provisionalPeerSessionBindingHash};
    for (const auto* text : texts) {
        if (!withinText(*text)) return false;
    }
    for (const auto* text : optionals) {
        if (!withinText(*text)) return false;
    }
    return true;
}

Bytes encodeEnvelope(const Json& envelope) {
    const std::string text = platform::json::writeCanonical(envelope, envelopeJson);
    if (text.size() > maximumEnvelopeBytes) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "serialized-envelope");
    }
    return Bytes(text.begin(), text.end());
}

Bytes archived(std::string_view className, const Bytes& envelope) {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeData(TrustedXPCDataPlaneSecureEnvelope::archiveKey, envelope);
    return archiver.finish();
}

// The fields of the envelope stored in `archive`, or nothing (see the header).
template <typename Fields, typename Read>
std::optional<Fields> unarchivedFields(ByteView archive, std::string_view className, Read read) {
    const auto unarchiver = TrustedKeyedUnarchiver::open(archive, className);
    if (!unarchiver) return std::nullopt;
    const auto envelope = unarchiver->data(TrustedXPCDataPlaneSecureEnvelope::archiveKey);
    if (!envelope || envelope->size() > maximumEnvelopeBytes) return std::nullopt;
    try {
        const Json json = platform::json::parseStrict(platform::crypto::toString(*envelope));
        Fields fields = read(JsonView(json));
        if (!hasBoundedFields(fields)) return std::nullopt;
        return fields;
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    } catch (const platform::encoding::EncodingError&) {
        return std::nullopt;
    }
}

}  // namespace

Bytes TrustedXPCDataPlaneSecureEnvelope::envelope(const TrustedXPCDataPlaneRequest& request) {
    return encodeEnvelope(requestEnvelope(request.fields()));
}

Bytes TrustedXPCDataPlaneSecureEnvelope::envelope(const TrustedXPCDataPlaneReply& reply) {
    return encodeEnvelope(replyEnvelope(reply.fields()));
}

Bytes TrustedXPCDataPlaneSecureEnvelope::archive(const TrustedXPCDataPlaneRequest& request) {
    return archived(TrustedXPCDataPlaneRequest::className, envelope(request));
}

Bytes TrustedXPCDataPlaneSecureEnvelope::archive(const TrustedXPCDataPlaneReply& reply) {
    return archived(TrustedXPCDataPlaneReply::className, envelope(reply));
}

std::optional<TrustedXPCDataPlaneRequest> TrustedXPCDataPlaneSecureEnvelope::unarchiveRequest(ByteView archive) {
    auto fields = unarchivedFields<RequestFields>(archive, TrustedXPCDataPlaneRequest::className, requestFieldsOf);
    if (!fields) return std::nullopt;
    return TrustedXPCDataPlaneRequest::fromStoredFields(std::move(*fields));
}

std::optional<TrustedXPCDataPlaneReply> TrustedXPCDataPlaneSecureEnvelope::unarchiveReply(ByteView archive) {
    auto fields = unarchivedFields<ReplyFields>(archive, TrustedXPCDataPlaneReply::className, replyFieldsOf);
    if (!fields) return std::nullopt;
    return TrustedXPCDataPlaneReply::fromStoredFields(std::move(*fields));
}

}  // namespace orvel::trusted_ipc
