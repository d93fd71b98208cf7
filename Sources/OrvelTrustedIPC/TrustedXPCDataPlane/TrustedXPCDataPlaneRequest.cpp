#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneSecureEnvelope.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_ipc {

namespace {

using Code = TrustedXPCDataPlaneErrorCode;
using Op = TrustedXPCDataPlaneOperation;

[[noreturn]] void failure(Code code, std::string_view message = {}) { throw TrustedXPCDataPlaneFailure(code, message); }

// LP(text): the byte count as an unsigned 64-bit big-endian number, then the bytes.
void appendLengthPrefix(Bytes& preimage, std::size_t size) {
    const std::uint64_t n = size;
    std::uint8_t word[8];
    for (int i = 0; i < 8; ++i) word[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    preimage.insert(preimage.end(), word, word + 8);
}

void appendText(Bytes& preimage, std::string_view text) {
    const std::size_t at = preimage.size();
    preimage.resize(at + 8 + text.size());
    const std::uint64_t n = text.size();
    for (std::size_t i = 0; i < 8; ++i) preimage[at + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    if (!text.empty()) std::memcpy(preimage.data() + at + 8, text.data(), text.size());
}

void appendNumber(Bytes& preimage, std::int64_t value) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error;  // 24 characters hold every 64-bit value
    appendText(preimage, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

void TrustedXPCDataPlaneRequest::append(ByteView bytes, Bytes& buffer) {
    const std::uint64_t n = bytes.size();
    for (int i = 7; i >= 0; --i) buffer.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

TrustedXPCDataPlaneRequest::TrustedXPCDataPlaneRequest(
    std::int64_t dataPlaneVersion, std::string capabilitySet, TrustedXPCDataPlaneOperation operation,
    std::string sessionID, std::string peerSessionBindingHash, std::string requestID, std::int64_t sequence,
    const std::optional<TrustedXPCDataPlaneScope>& scope,
    const std::optional<TrustedXPCProvisionalMountAccess>& provisional, std::optional<std::string> openID,
    std::optional<std::string> mutationID, std::int64_t chunkIndex, bool finalChunk, Bytes payload) {
    Fields& f = fields_;
    f.dataPlaneVersion = dataPlaneVersion;
    f.capabilitySet = std::move(capabilitySet);
    f.operation = std::string(wireText(operation));
    f.sessionID = std::move(sessionID);
    f.peerSessionBindingHash = std::move(peerSessionBindingHash);
    f.requestID = std::move(requestID);
    f.sequence = sequence;
    if (scope) {
        f.accountID = scope->accountID;
        f.checkoutID = scope->checkoutID;
        f.namespaceID = scope->namespaceID;
        f.mountID = scope->mountID;
        f.mountIncarnationID = scope->mountIncarnationID;
        f.leaseID = scope->leaseID;
        f.viewHash = scope->viewHash;
        f.generationID = scope->generationID;
    }
    if (provisional) {
        f.provisionalID = provisional->provisionalID;
        f.provisionalMountID = provisional->mountID;
        f.provisionalMountIncarnationID = provisional->mountIncarnationID;
        if (operation == Op::commitCartridge) f.provisionalCapability = provisional->commitCapability;
        if (operation == Op::abortCartridge) f.provisionalCapability = provisional->abortCapability;
    }
    f.openID = std::move(openID);
    f.mutationID = std::move(mutationID);
    f.chunkIndex = chunkIndex;
    f.finalChunk = finalChunk;
    f.payload = std::move(payload);
    deriveDigests();
}

TrustedXPCDataPlaneRequest TrustedXPCDataPlaneRequest::fromStoredFields(Fields fields) {
    return TrustedXPCDataPlaneRequest(std::move(fields));
}

TrustedXPCDataPlaneRequest::TrustedXPCDataPlaneRequest(const TrustedXPCDataPlaneRequest& other)
    : fields_(other.fields_),
      digestsDerived_(other.digestsDerived_),
      validated_(other.validated_.load(std::memory_order_relaxed)) {}

TrustedXPCDataPlaneRequest::TrustedXPCDataPlaneRequest(TrustedXPCDataPlaneRequest&& other) noexcept
    : fields_(std::move(other.fields_)),
      digestsDerived_(std::exchange(other.digestsDerived_, false)),
      validated_(other.validated_.exchange(false, std::memory_order_relaxed)) {}

// A copy made whole first, then moved in: a copy that fails part-way leaves
// this request as it was, never its marks over fields half another's.
TrustedXPCDataPlaneRequest& TrustedXPCDataPlaneRequest::operator=(const TrustedXPCDataPlaneRequest& other) {
    if (this != &other) {
        *this = TrustedXPCDataPlaneRequest(other);
    }
    return *this;
}

TrustedXPCDataPlaneRequest& TrustedXPCDataPlaneRequest::operator=(TrustedXPCDataPlaneRequest&& other) noexcept {
    if (this != &other) {
        fields_ = std::move(other.fields_);
        digestsDerived_ = std::exchange(other.digestsDerived_, false);
        validated_.store(other.validated_.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

namespace {

// Items 1 to 3 (and 4 to 7 for the request digest) after the purpose text.
void appendHead(Bytes& preimage, const TrustedXPCDataPlaneRequest::Fields& f, bool includeIdentity) {
    const std::string_view purpose = includeIdentity ? TrustedXPCDataPlaneRequest::requestDigestPurpose
                                                     : TrustedXPCDataPlaneRequest::replayDigestPurpose;
    preimage.insert(preimage.end(), purpose.begin(), purpose.end());
    preimage.push_back(0);
    appendNumber(preimage, f.dataPlaneVersion);
    appendText(preimage, f.capabilitySet);
    appendText(preimage, f.operation);
    if (includeIdentity) {
        appendText(preimage, f.sessionID);
        appendText(preimage, f.peerSessionBindingHash);
        appendText(preimage, f.requestID);
        appendNumber(preimage, f.sequence);
    }
}

// Items 8 to 23, the same in both digests, and the payload's length prefix
// (the payload itself is hashed where it lies, after them).
void appendTail(Bytes& preimage, const TrustedXPCDataPlaneRequest::Fields& f) {
    const auto optionalText = [](const std::optional<std::string>& value) -> std::string_view {
        return value ? std::string_view(*value) : std::string_view();
    };
    for (const std::string* text : {&f.accountID, &f.checkoutID, &f.namespaceID, &f.mountID, &f.mountIncarnationID,
                                    &f.leaseID, &f.viewHash, &f.generationID}) {
        appendText(preimage, *text);
    }
    for (const auto* value : {&f.provisionalID, &f.provisionalMountID, &f.provisionalMountIncarnationID,
                              &f.provisionalCapability, &f.openID, &f.mutationID}) {
        appendText(preimage, optionalText(*value));
    }
    appendNumber(preimage, f.chunkIndex);
    appendText(preimage, f.finalChunk ? "1" : "0");
    appendLengthPrefix(preimage, f.payload.size());
}

// Buffers kept per thread (their storage is reused from call to call).
struct DigestBuffers {
    Bytes head;
    Bytes tail;
};

DigestBuffers& digestBuffers() {
    thread_local DigestBuffers buffers;
    return buffers;
}

std::string hashPreimage(const Bytes& head, const Bytes& tail, const Bytes& payload) {
    return platform::crypto::Sha256::hashParts({ByteView(head.data(), head.size()), ByteView(tail.data(), tail.size()),
                                                ByteView(payload.data(), payload.size())})
        .hex();
}

}  // namespace

std::string TrustedXPCDataPlaneRequest::digest(bool includeIdentity) const {
    DigestBuffers& buffers = digestBuffers();
    buffers.head.clear();
    buffers.tail.clear();
    appendHead(buffers.head, fields_, includeIdentity);
    appendTail(buffers.tail, fields_);
    return hashPreimage(buffers.head, buffers.tail, fields_.payload);
}

void TrustedXPCDataPlaneRequest::deriveDigests() {
    // Both digests over one tail, built once.
    DigestBuffers& buffers = digestBuffers();
    buffers.tail.clear();
    appendTail(buffers.tail, fields_);
    buffers.head.clear();
    appendHead(buffers.head, fields_, false);
    fields_.replayDigest = hashPreimage(buffers.head, buffers.tail, fields_.payload);
    buffers.head.clear();
    appendHead(buffers.head, fields_, true);
    fields_.requestDigest = hashPreimage(buffers.head, buffers.tail, fields_.payload);
    digestsDerived_ = true;
}

std::string TrustedXPCDataPlaneRequest::computedRequestDigest() const { return digest(true); }
std::string TrustedXPCDataPlaneRequest::computedReplayDigest() const { return digest(false); }

std::optional<TrustedXPCDataPlaneOperation> TrustedXPCDataPlaneRequest::parsedOperation() const {
    return parseTrustedXPCDataPlaneOperation(fields_.operation);
}

std::optional<TrustedXPCDataPlaneScope> TrustedXPCDataPlaneRequest::scope() const {
    const Fields& f = fields_;
    if (f.mountID.empty()) return std::nullopt;
    return TrustedXPCDataPlaneScope{f.accountID,          f.checkoutID, f.namespaceID, f.mountID,
                                    f.mountIncarnationID, f.leaseID,    f.viewHash,    f.generationID};
}

TrustedXPCAuthenticatedRequest TrustedXPCDataPlaneRequest::authenticated() const {
    return TrustedXPCAuthenticatedRequest{fields_.sessionID, fields_.peerSessionBindingHash, fields_.requestID,
                                          fields_.sequence};
}

void TrustedXPCDataPlaneRequest::validate() const {
    if (validated_.load(std::memory_order_relaxed)) return;
    const Fields& f = fields_;
    // 1-3: version, capability set, operation.
    if (f.dataPlaneVersion != TrustedXPCDataPlane::protocolVersion) failure(Code::protocolMismatch);
    if (f.capabilitySet != TrustedXPCDataPlane::capabilitySet) failure(Code::capabilityMismatch);
    const auto parsed = parsedOperation();
    if (!parsed) failure(Code::invalidArgument, "operation");
    const Op op = *parsed;
    // 4: session identity.
    validateIdentifier(f.sessionID, "data.sessionID");
    TrustedXPCWireValidation::hash(f.peerSessionBindingHash, "data.peerSessionBindingHash");
    validateIdentifier(f.requestID, "data.requestID");
    // 5: bounds.
    if (f.sequence < 1 || f.sequence == INT64_MAX || f.chunkIndex < 0 ||
        f.payload.size() > static_cast<std::size_t>(TrustedXPCDataPlane::maximumPayloadBytes)) {
        failure(Code::invalidArgument, "bounds");
    }
    // 6: scope.
    if (!requiresBoundAccess(op)) {
        for (const std::string* text : {&f.accountID, &f.checkoutID, &f.namespaceID, &f.mountID,
                                        &f.mountIncarnationID, &f.leaseID, &f.viewHash, &f.generationID}) {
            if (!text->empty()) failure(Code::invalidArgument, "unbound-scope");
        }
    } else if (f.mountID.empty()) {
        failure(Code::staleLease);
    } else {
        TrustedXPCDataPlaneScope::validateFields(f.accountID, f.checkoutID, f.namespaceID, f.mountID,
                                                 f.mountIncarnationID, f.leaseID, f.viewHash, f.generationID);
    }
    // 7-8: provisional group.
    const int provisionalCount = int(f.provisionalID.has_value()) + int(f.provisionalMountID.has_value()) +
                                 int(f.provisionalMountIncarnationID.has_value()) +
                                 int(f.provisionalCapability.has_value());
    if (provisionalCount != 0 && provisionalCount != 4) failure(Code::invalidArgument, "provisional-shape");
    if (op == Op::commitCartridge || op == Op::abortCartridge) {
        if (provisionalCount == 0) failure(Code::invalidArgument, "provisional-required");
        validateIdentifier(*f.provisionalID, "data.provisionalID");
        validateIdentifier(*f.provisionalMountID, "data.provisionalMountID");
        TrustedXPCWireValidation::hash(*f.provisionalMountIncarnationID, "data.provisionalMountIncarnationID");
        TrustedXPCWireValidation::hash(*f.provisionalCapability, "data.provisionalCapability");
        if (!f.payload.empty()) failure(Code::invalidArgument, "provisional-payload");
    } else if (provisionalCount != 0) {
        failure(Code::invalidArgument, "unexpected-provisional");
    }
    // 9: open handle.
    if (f.openID) {
        validateIdentifier(*f.openID, "data.openID");
        if (!permitsOpenID(op)) failure(Code::invalidArgument, "unexpected-openID");
    } else if (op == Op::closeFile) {
        failure(Code::invalidArgument, "required-openID");
    }
    // 10: mutation identifier.
    if (f.mutationID) validateIdentifier(*f.mutationID, "data.mutationID");
    if (isMutation(op) && !f.mutationID) failure(Code::invalidArgument, "mutationID");
    if (!isMutation(op) && f.mutationID) failure(Code::invalidArgument, "unexpected-mutationID");
    // 11-13: chunk position and payload presence.
    if (f.chunkIndex != 0 && !permitsChunkIndex(op)) failure(Code::invalidArgument, "unexpected-chunkIndex");
    if (!f.finalChunk && op != Op::write) failure(Code::invalidArgument, "unexpected-finalChunk");
    if (op != Op::commitCartridge && op != Op::abortCartridge && f.payload.empty()) {
        failure(Code::invalidArgument, "required-payload");
    }
    // 14-15: digests (already known to match when this object derived them).
    if (!digestsDerived_) {
        if (f.requestDigest != computedRequestDigest()) failure(Code::integrityFailure, "request-digest");
        if (f.replayDigest != computedReplayDigest()) failure(Code::integrityFailure, "replay-digest");
    }
    validated_.store(true, std::memory_order_relaxed);
}

Bytes TrustedXPCDataPlaneRequest::archive() const { return TrustedXPCDataPlaneSecureEnvelope::archive(*this); }

std::optional<TrustedXPCDataPlaneRequest> TrustedXPCDataPlaneRequest::unarchive(ByteView bytes) {
    return TrustedXPCDataPlaneSecureEnvelope::unarchiveRequest(bytes);
}

}  // namespace orvel::trusted_ipc
