/*
 * Converts the control requests and the reply between their structs and keyed archives. Each
 * `archive` writes its fields under string keys, and the matching `unarchive` must read the same
 * keys with the same value class. Session-bound requests share one path: `openRequest` opens the
 * archive for the request's class and fills the session fields, then the caller reads the fields
 * of its own. Decoding answers malformed input with an empty optional and does not judge what the
 * values mean.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"

namespace orvel::trusted_ipc {

namespace {

// Writes into the same flat key space as the request's own fields, so a request must not reuse any
// of these four keys.
void encodeSession(TrustedKeyedArchiver& archiver, const TrustedXPCAuthenticatedRequest& request) {
    archiver.encodeString("sessionID", request.sessionID);
    archiver.encodeString("peerSessionBindingHash", request.peerSessionBindingHash);
    archiver.encodeString("requestID", request.requestID);
    archiver.encodeInt64("sequence", request.sequence);
}

// Checks the three strings before assigning any of them, so a failed decode leaves `request` as it
// was.
bool decodeSession(const TrustedKeyedUnarchiver& archive, TrustedXPCAuthenticatedRequest& request) {
    auto sessionID = archive.string("sessionID");
    auto binding = archive.string("peerSessionBindingHash");
    auto requestID = archive.string("requestID");
    if (!sessionID || !binding || !requestID) return false;
    request.sessionID = std::move(*sessionID);
    request.peerSessionBindingHash = std::move(*binding);
    request.requestID = std::move(*requestID);
    // A missing sequence, or one archived with another tag, does not fail the decode; it arrives
    // as 0 and is left to later checks.
    request.sequence = archive.int64("sequence");
    return true;
}

// Reads required string objects into the given fields; false when any is
// missing or of another class.
template <std::size_t N>
bool readStrings(const TrustedKeyedUnarchiver& archive, const std::array<std::pair<std::string_view, std::string*>, N>& fields) {
    // Stops at the first failure, when earlier targets have already been overwritten. Callers
    // therefore drop the whole request on false.
    for (const auto& [key, target] : fields) {
        auto value = archive.string(key);
        if (!value) return false;
        *target = std::move(*value);
    }
    return true;
}

// `Request::className` selects the expected class, so an archive of another request type is
// refused even if its keys would fit. On success the session part of `request` is filled and the
// open archive is handed back for the remaining fields.
template <typename Request>
std::optional<TrustedKeyedUnarchiver> openRequest(ByteView bytes, Request& request) {
    auto archive = TrustedKeyedUnarchiver::open(bytes, Request::className);
    if (!archive || !decodeSession(*archive, request)) return std::nullopt;
    return archive;
}

}  // namespace

// Carries no session fields. The version is written with the platform-word integer tag, unlike the
// sequence and lease values, so it has to be read with `integer` and not `int64`; the wrong reader
// would yield 0.
Bytes TrustedXPCNegotiationRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeInteger("protocolVersion", protocolVersion);
    archiver.encodeString("role", role);
    archiver.encodeString("clientBuild", clientBuild);
    archiver.encodeData("clientNonce", clientNonce);
    return archiver.finish();
}

std::optional<TrustedXPCNegotiationRequest> TrustedXPCNegotiationRequest::unarchive(ByteView bytes) {
    auto archive = TrustedKeyedUnarchiver::open(bytes, className);
    if (!archive) return std::nullopt;
    auto role = archive->string("role");
    auto build = archive->string("clientBuild");
    auto nonce = archive->data("clientNonce");
    if (!role || !build || !nonce) return std::nullopt;
    // The values are matched to the struct's members by position, so this list has to follow their
    // declaration order. Role and build are both strings, and swapping them would still compile.
    return TrustedXPCNegotiationRequest{archive->integer("protocolVersion"), std::move(*role), std::move(*build),
                                        std::move(*nonce)};
}

Bytes TrustedXPCSessionRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    encodeSession(archiver, *this);
    return archiver.finish();
}

std::optional<TrustedXPCSessionRequest> TrustedXPCSessionRequest::unarchive(ByteView bytes) {
    TrustedXPCSessionRequest request;
    // There are no further fields to read, so the returned archive serves only as the success
    // flag.
    if (!openRequest(bytes, request)) return std::nullopt;
    return request;
}

// The keys written here are matched by name in `unarchive`; a key renamed on one side alone makes
// every decode fail.
Bytes TrustedXPCMountRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    encodeSession(archiver, *this);
    archiver.encodeString("accountID", accountID);
    archiver.encodeString("checkoutID", checkoutID);
    archiver.encodeString("mountInstanceID", mountInstanceID);
    archiver.encodeString("namespaceID", namespaceID);
    archiver.encodeString("operatingSystemVersion", operatingSystemVersion);
    archiver.encodeString("capabilityEvidenceHash", capabilityEvidenceHash);
    return archiver.finish();
}

std::optional<TrustedXPCMountRequest> TrustedXPCMountRequest::unarchive(ByteView bytes) {
    TrustedXPCMountRequest r;
    auto archive = openRequest(bytes, r);
    if (!archive) return std::nullopt;
    // The count is spelled out because it cannot be deduced from a braced list. It must equal the
    // number of pairs: one pair too many does not compile, while one too few leaves an entry with
    // an empty key and a null target.
    if (!readStrings<6>(*archive, {{{"accountID", &r.accountID},
                                    {"checkoutID", &r.checkoutID},
                                    {"mountInstanceID", &r.mountInstanceID},
                                    {"namespaceID", &r.namespaceID},
                                    {"operatingSystemVersion", &r.operatingSystemVersion},
                                    {"capabilityEvidenceHash", &r.capabilityEvidenceHash}}})) {
        return std::nullopt;
    }
    return r;
}

// Two binding hashes travel here under separate keys: the one of the current session, written by
// `encodeSession`, and the previous one.
Bytes TrustedXPCMountRebindRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    encodeSession(archiver, *this);
    archiver.encodeString("mountID", mountID);
    archiver.encodeString("mountIncarnationID", mountIncarnationID);
    archiver.encodeString("rebindCapability", rebindCapability);
    archiver.encodeString("previousPeerSessionBindingHash", previousPeerSessionBindingHash);
    return archiver.finish();
}

// The targets point into the local `r`, which is returned only once all of them have been filled.
std::optional<TrustedXPCMountRebindRequest> TrustedXPCMountRebindRequest::unarchive(ByteView bytes) {
    TrustedXPCMountRebindRequest r;
    auto archive = openRequest(bytes, r);
    if (!archive) return std::nullopt;
    if (!readStrings<4>(*archive, {{{"mountID", &r.mountID},
                                    {"mountIncarnationID", &r.mountIncarnationID},
                                    {"rebindCapability", &r.rebindCapability},
                                    {"previousPeerSessionBindingHash", &r.previousPeerSessionBindingHash}}})) {
        return std::nullopt;
    }
    return r;
}

Bytes TrustedXPCAcquireRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    encodeSession(archiver, *this);
    archiver.encodeString("mountID", mountID);
    archiver.encodeString("expectedViewHash", expectedViewHash);
    // Must stay a 64-bit integer entry, since the decoder reads it with `int64` and would see any
    // other tag as 0.
    archiver.encodeInt64("leaseMilliseconds", leaseMilliseconds);
    return archiver.finish();
}

std::optional<TrustedXPCAcquireRequest> TrustedXPCAcquireRequest::unarchive(ByteView bytes) {
    TrustedXPCAcquireRequest r;
    auto archive = openRequest(bytes, r);
    if (!archive) return std::nullopt;
    if (!readStrings<2>(*archive, {{{"mountID", &r.mountID}, {"expectedViewHash", &r.expectedViewHash}}})) {
        return std::nullopt;
    }
    // Taken as it comes: an absent lease time becomes 0, and neither negative values nor those
    // above `maximumLeaseMilliseconds` are refused here.
    r.leaseMilliseconds = archive->int64("leaseMilliseconds");
    return r;
}

Bytes TrustedXPCRenewRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    encodeSession(archiver, *this);
    archiver.encodeString("mountID", mountID);
    archiver.encodeString("leaseID", leaseID);
    archiver.encodeInt64("leaseMilliseconds", leaseMilliseconds);
    return archiver.finish();
}

// Missing strings reject the request, whereas a missing lease time only reads as 0.
std::optional<TrustedXPCRenewRequest> TrustedXPCRenewRequest::unarchive(ByteView bytes) {
    TrustedXPCRenewRequest r;
    auto archive = openRequest(bytes, r);
    if (!archive) return std::nullopt;
    if (!readStrings<2>(*archive, {{{"mountID", &r.mountID}, {"leaseID", &r.leaseID}}})) return std::nullopt;
    r.leaseMilliseconds = archive->int64("leaseMilliseconds");
    return r;
}

Bytes TrustedXPCReleaseRequest::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    encodeSession(archiver, *this);
    archiver.encodeString("mountID", mountID);
    archiver.encodeString("leaseID", leaseID);
    return archiver.finish();
}

// Reads the same two string keys as the renew request. The class name keeps them apart, so a renew
// archive does not open as a release.
std::optional<TrustedXPCReleaseRequest> TrustedXPCReleaseRequest::unarchive(ByteView bytes) {
    TrustedXPCReleaseRequest r;
    auto archive = openRequest(bytes, r);
    if (!archive) return std::nullopt;
    if (!readStrings<2>(*archive, {{{"mountID", &r.mountID}, {"leaseID", &r.leaseID}}})) return std::nullopt;
    return r;
}

// Fills only the three outcome fields. An `invalidRequest` error for field "nonce" gives code
// "invalid-request" and message "invalid nonce"; for `roleDenied` both are "role-denied".
TrustedXPCReply TrustedXPCReply::failure(const TrustedXPCError& error) {
    TrustedXPCReply reply;
    reply.ok = false;
    reply.code = std::string(error.wireCode());
    reply.message = error.failureMessage();
    return reply;
}

// The outcome fields are always written as real values, while the rest go through the optional
// encoders because a reply may lack them.
Bytes TrustedXPCReply::archive() const {
    TrustedKeyedArchiver archiver{std::string(className)};
    archiver.encodeBool("ok", ok);
    archiver.encodeString("code", code);
    archiver.encodeString("message", message);
    archiver.encodeOptionalString("sessionID", sessionID);
    archiver.encodeOptionalString("peerSessionBindingHash", peerSessionBindingHash);
    archiver.encodeOptionalData("serverNonce", serverNonce);
    archiver.encodeOptionalString("serviceBuild", serviceBuild);
    archiver.encodeOptionalString("mountID", mountID);
    archiver.encodeOptionalString("mountIncarnationID", mountIncarnationID);
    archiver.encodeOptionalString("rebindCapability", rebindCapability);
    archiver.encodeOptionalString("previousPeerSessionBindingHash", previousPeerSessionBindingHash);
    archiver.encodeOptionalString("activePeerSessionBindingHash", activePeerSessionBindingHash);
    archiver.encodeOptionalString("receiptHash", receiptHash);
    archiver.encodeOptionalString("leaseID", leaseID);
    archiver.encodeOptionalString("viewHash", viewHash);
    archiver.encodeOptionalString("status", status);
    return archiver.finish();
}

std::optional<TrustedXPCReply> TrustedXPCReply::unarchive(ByteView bytes) {
    auto archive = TrustedKeyedUnarchiver::open(bytes, className);
    if (!archive) return std::nullopt;
    TrustedXPCReply reply;
    auto code = archive->string("code");
    auto message = archive->string("message");
    if (!code || !message) return std::nullopt;
    // A missing or wrongly typed flag reads as false, so such a reply counts as a failure and
    // never as a success.
    reply.ok = archive->flag("ok");
    reply.code = std::move(*code);
    reply.message = std::move(*message);
    auto nonce = archive->optionalData("serverNonce");
    // Tests the outer optional only: empty means the entry has another class and the reply is
    // rejected. A missing or null nonce passes and leaves `serverNonce` empty.
    if (!nonce) return std::nullopt;
    reply.serverNonce = std::move(*nonce);
    // Pairs each optional text key with its member in the local `reply`. A text field added to
    // `archive` needs a row here too, otherwise its value is silently dropped on decoding.
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"sessionID", &reply.sessionID},
        {"peerSessionBindingHash", &reply.peerSessionBindingHash},
        {"serviceBuild", &reply.serviceBuild},
        {"mountID", &reply.mountID},
        {"mountIncarnationID", &reply.mountIncarnationID},
        {"rebindCapability", &reply.rebindCapability},
        {"previousPeerSessionBindingHash", &reply.previousPeerSessionBindingHash},
        {"activePeerSessionBindingHash", &reply.activePeerSessionBindingHash},
        {"receiptHash", &reply.receiptHash},
        {"leaseID", &reply.leaseID},
        {"viewHash", &reply.viewHash},
        {"status", &reply.status},
    };
    for (const auto& [key, target] : texts) {
        auto value = archive->optionalString(key);
        // One entry of the wrong class discards the whole reply, including the fields already
        // read.
        if (!value) return std::nullopt;
        *target = std::move(*value);
    }
    return reply;
}

}  // namespace orvel::trusted_ipc
