#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

namespace orvel::trusted_ipc {

namespace {

using platform::xpc::XpcDictionary;
using platform::xpc::XpcType;
using platform::xpc::XpcValue;
using Error = TrustedBoundedXPCFrameError;

enum class KeyKind { payload, scalar, foreign };

constexpr std::array<std::string_view, 4> contextKeys{"c0", "c1", "c2", "c3"};
constexpr std::array<std::string_view, 4> digestKeys{"h0", "h1", "h2", "h3"};

// Classifies one key by exact byte comparison.
KeyKind payloadField(std::string_view key, bool includeStatus) {
    if (key == TrustedBoundedXPCFrame::payloadKey) return KeyKind::payload;
    if (key == TrustedBoundedXPCFrame::statusKey) return includeStatus ? KeyKind::scalar : KeyKind::foreign;
    for (std::string_view scalar : TrustedBoundedXPCFrame::scalarKeys) {
        if (key == scalar) return KeyKind::scalar;
    }
    return KeyKind::foreign;
}

// Step 2 of both parses: every key known and of its type.
void checkKeys(const XpcDictionary& message, bool includeStatus) {
    std::optional<Error::Case> failure;
    message.visit([&](std::string_view key, const XpcValue& value) {
        switch (payloadField(key, includeStatus)) {
            case KeyKind::foreign: failure = Error::Case::unknownKey; return false;
            case KeyKind::payload:
                if (platform::xpc::typeOf(value) != XpcType::data) failure = Error::Case::typeMismatch;
                break;
            case KeyKind::scalar:
                if (platform::xpc::typeOf(value) != XpcType::uint64) failure = Error::Case::typeMismatch;
                break;
        }
        return !failure.has_value();
    });
    if (failure) throw Error(*failure);
}

// After the key check every scalar is known to be present and typed.
std::uint64_t scalar(const XpcDictionary& message, std::string_view key) { return *message.uint64(key); }

TrustedBoundedXPCContext readWords(const XpcDictionary& message, const std::array<std::string_view, 4>& keys) {
    return TrustedBoundedXPCContext(scalar(message, keys[0]), scalar(message, keys[1]), scalar(message, keys[2]),
                                    scalar(message, keys[3]));
}

void putWord(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
}

void setWords(XpcDictionary& message, const std::array<std::string_view, 4>& keys,
              const std::array<std::uint64_t, 4>& words) {
    for (std::size_t i = 0; i < 4; ++i) message.setUInt64(keys[i], words[i]);
}

std::array<std::uint64_t, 4> digestWords(const std::array<std::uint8_t, 32>& digest) {
    return TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32>(digest)).words;
}

}  // namespace

std::array<std::uint8_t, 103> TrustedBoundedXPCFrameCodec::digestHeader(std::uint64_t operationCode,
                                                                         std::uint64_t sequence, std::uint64_t status,
                                                                         std::uint64_t payloadCount,
                                                                         const TrustedBoundedXPCContext& context) {
    std::array<std::uint8_t, 103> header{};
    std::memcpy(header.data(), TrustedBoundedXPCFrame::digestPurpose.data(), 30);
    header[30] = 0;
    putWord(&header[31], TrustedBoundedXPCFrame::version);
    putWord(&header[39], operationCode);
    putWord(&header[47], sequence);
    putWord(&header[55], status);
    putWord(&header[63], payloadCount);
    for (std::size_t i = 0; i < 4; ++i) putWord(&header[71 + 8 * i], context.words[i]);
    return header;
}

std::array<std::uint8_t, 32> TrustedBoundedXPCFrameCodec::frameDigest(std::uint64_t operationCode,
                                                                      std::uint64_t sequence, std::uint64_t status,
                                                                      const TrustedBoundedXPCContext& context,
                                                                      ByteView payload) {
    const auto header = digestHeader(operationCode, sequence, status, payload.size(), context);
    platform::crypto::Sha256 hasher;
    hasher.update(ByteView(header.data(), header.size()));
    hasher.update(payload);
    return hasher.finalize().bytes;
}

XpcDictionary TrustedBoundedXPCFrameCodec::makeRequest(TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                                                       const TrustedBoundedXPCContext& context, ByteView payload,
                                                       std::optional<std::uint64_t> declaredLength) {
    XpcDictionary message;
    message.setUInt64("v", TrustedBoundedXPCFrame::version);
    message.setUInt64("op", rawValue(operation));
    message.setUInt64("seq", sequence);
    message.setUInt64("len", declaredLength.value_or(payload.size()));
    setWords(message, contextKeys, context.words);
    const auto digest =
        frameDigest(rawValue(operation), sequence, TrustedBoundedXPCFrame::requestStatus, context, payload);
    setWords(message, digestKeys, digestWords(digest));
    message.setData(TrustedBoundedXPCFrame::payloadKey, payload);
    return message;
}

XpcDictionary TrustedBoundedXPCFrameCodec::makeResponse([[maybe_unused]] const XpcDictionary* replyingTo,
                                                        TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                                                        std::uint64_t status, const TrustedBoundedXPCContext& context,
                                                        ByteView payload) {
    if (payload.size() > maximumReplyBytes(operation)) throw Error(Error::Case::overLimit);
    XpcDictionary message;
    message.setUInt64("v", TrustedBoundedXPCFrame::version);
    message.setUInt64("op", rawValue(operation));
    message.setUInt64("seq", sequence);
    message.setUInt64("status", status);
    message.setUInt64("len", payload.size());
    setWords(message, contextKeys, context.words);
    setWords(message, digestKeys, digestWords(frameDigest(rawValue(operation), sequence, status, context, payload)));
    message.setData(TrustedBoundedXPCFrame::payloadKey, payload);
    return message;
}

TrustedBoundedXPCParsedFrame TrustedBoundedXPCFrameCodec::parseRequest(const XpcDictionary& message,
                                                                       const TrustedBoundedXPCAdmission& admission,
                                                                       std::uint64_t expectedSequence,
                                                                       TrustedBoundedXPCCopyMetrics& metrics) {
    const auto refuse = [&](Error::Case c) -> Error {
        metrics.recordRefused();
        return Error(c);
    };
    if (message.count() != TrustedBoundedXPCFrame::requestKeyCount) throw refuse(Error::Case::malformedDictionary);
    try {
        checkKeys(message, false);
    } catch (const Error& error) {
        throw refuse(error.errorCase());
    }
    const auto operation = parseTrustedBoundedXPCOperation(scalar(message, "op"));
    if (scalar(message, "v") != TrustedBoundedXPCFrame::version || !operation) {
        throw refuse(Error::Case::operationDenied);
    }
    const std::uint64_t sequence = scalar(message, "seq");
    if (sequence != expectedSequence || sequence == 0) throw refuse(Error::Case::replayDenied);
    const ByteView payload = *message.dataBytes(TrustedBoundedXPCFrame::payloadKey);
    metrics.recordInspected(payload.size());
    if (scalar(message, "len") != payload.size()) throw refuse(Error::Case::declaredLengthMismatch);
    if (payload.size() > maximumRequestBytes(*operation)) throw refuse(Error::Case::overLimit);
    if (readWords(message, contextKeys) != admission.context) throw refuse(Error::Case::contextMismatch);
    const auto carried = readWords(message, digestKeys);
    const auto digest = frameDigest(rawValue(*operation), sequence, TrustedBoundedXPCFrame::requestStatus,
                                    admission.context, payload);
    if (carried.words != digestWords(digest)) throw refuse(Error::Case::digestMismatch);
    TrustedBoundedXPCParsedFrame frame{*operation, sequence, admission.context, Bytes(payload.begin(), payload.end())};
    metrics.recordAccepted(payload.size());
    return frame;
}

TrustedBoundedXPCParsedFrame TrustedBoundedXPCFrameCodec::parseRequest(ByteView encodedMessage,
                                                                       const TrustedBoundedXPCAdmission& admission,
                                                                       std::uint64_t expectedSequence,
                                                                       TrustedBoundedXPCCopyMetrics& metrics) {
    // The largest request payload plus room for the thirteen keys.
    static constexpr platform::xpc::XpcDecodeLimits limits{TrustedBoundedXPCFrame::responseKeyCount, 139264 + 1024};
    std::optional<XpcDictionary> message;
    try {
        message = platform::xpc::XpcMessageCodec::decode(encodedMessage, limits);
    } catch (const platform::xpc::XpcError&) {
        metrics.recordRefused();
        throw Error(Error::Case::malformedDictionary);
    }
    return parseRequest(*message, admission, expectedSequence, metrics);
}

TrustedBoundedXPCParsedResponse TrustedBoundedXPCFrameCodec::parseResponse(
    const XpcDictionary& message, TrustedBoundedXPCOperation expectedOperation,
    const TrustedBoundedXPCContext& expectedContext, std::uint64_t expectedSequence) {
    if (message.count() != TrustedBoundedXPCFrame::responseKeyCount) throw Error(Error::Case::malformedDictionary);
    checkKeys(message, true);
    if (scalar(message, "v") != TrustedBoundedXPCFrame::version ||
        scalar(message, "op") != rawValue(expectedOperation) || scalar(message, "seq") != expectedSequence) {
        throw Error(Error::Case::replayDenied);
    }
    if (readWords(message, contextKeys) != expectedContext) throw Error(Error::Case::contextMismatch);
    const ByteView payload = *message.dataBytes(TrustedBoundedXPCFrame::payloadKey);
    if (payload.size() > maximumReplyBytes(expectedOperation)) throw Error(Error::Case::overLimit);
    if (scalar(message, "len") != payload.size()) throw Error(Error::Case::overLimit);
    const std::uint64_t status = scalar(message, "status");
    const auto carried = readWords(message, digestKeys);
    Bytes copy(payload.begin(), payload.end());
    const auto digest = frameDigest(rawValue(expectedOperation), expectedSequence, status, expectedContext,
                                    ByteView(copy.data(), copy.size()));
    if (carried.words != digestWords(digest)) throw Error(Error::Case::digestMismatch);
    return TrustedBoundedXPCParsedResponse{expectedOperation, expectedSequence, status, expectedContext,
                                           std::move(copy)};
}

std::uint64_t TrustedBoundedXPCFrameCodec::checkedSuccessor(std::uint64_t sequence) {
    if (sequence == ~std::uint64_t{0}) throw Error(Error::Case::sequenceExhausted);
    return sequence + 1;
}

}  // namespace orvel::trusted_ipc
