// Frame admission: arbitrary bytes read as a message dictionary and offered
// to the request and reply parsers, and arbitrary payloads sealed, tampered
// with one byte and re-admitted. Admission in place must agree with the
// dictionary path on every input, and sealing into a buffer must give the
// encoded dictionary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

using namespace orvel::trusted_ipc;
namespace xpc = orvel::platform::xpc;

namespace {

const TrustedBoundedXPCContext context{1, 2, 3, 4};

void parseBoth(const xpc::XpcDictionary& message, std::uint64_t sequence) {
    TrustedBoundedXPCCopyMetrics metrics;
    try {
        const auto frame = TrustedBoundedXPCFrameCodec::parseRequest(message, {context}, sequence, metrics);
        if (frame.payload.size() > maximumRequestBytes(frame.operation)) __builtin_trap();
    } catch (const TrustedBoundedXPCFrameError&) {
    }
    try {
        const auto reply = TrustedBoundedXPCFrameCodec::parseResponse(message, TrustedBoundedXPCOperation::mount,
                                                                      context, sequence);
        if (reply.payload.size() > maximumReplyBytes(TrustedBoundedXPCOperation::mount)) __builtin_trap();
    } catch (const TrustedBoundedXPCFrameError&) {
    }
}

// The error of admitting `bytes` through the generic decoder and the
// dictionary, and of admitting them in place; the two must be equal, and an
// admitted payload must be the same bytes.
void admitBothWays(xpc::ByteView bytes, std::uint64_t sequence) {
    std::optional<TrustedBoundedXPCFrameError::Case> viaDictionary, inPlace;
    std::optional<TrustedBoundedXPCParsedFrame> parsed;
    std::optional<TrustedBoundedXPCFrameView> view;
    TrustedBoundedXPCCopyMetrics dictionaryMetrics, inPlaceMetrics;
    try {
        const auto message = xpc::XpcMessageCodec::decode(bytes, xpc::XpcDecodeLimits{14, std::numeric_limits<std::size_t>::max()});
        parsed = TrustedBoundedXPCFrameCodec::parseRequest(message, {context}, sequence, dictionaryMetrics);
    } catch (const xpc::XpcError&) {
        viaDictionary = TrustedBoundedXPCFrameError::Case::malformedDictionary;
        dictionaryMetrics.recordRefused();
    } catch (const TrustedBoundedXPCFrameError& error) {
        viaDictionary = error.errorCase();
    }
    try {
        view = TrustedBoundedXPCFrameCodec::parseRequestInPlace(bytes, {context}, sequence, inPlaceMetrics);
    } catch (const TrustedBoundedXPCFrameError& error) {
        inPlace = error.errorCase();
    }
    if (viaDictionary != inPlace || parsed.has_value() != view.has_value()) __builtin_trap();
    if (!(dictionaryMetrics.snapshot() == inPlaceMetrics.snapshot())) __builtin_trap();
    if (parsed && !std::equal(parsed->payload.begin(), parsed->payload.end(), view->payload.begin(),
                              view->payload.end())) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const xpc::ByteView rest(data + 1, size - 1);
    if (mode & 1) {
        TrustedBoundedXPCCopyMetrics metrics;
        try {
            TrustedBoundedXPCFrameCodec::parseRequest(rest, {context}, 1 + (mode >> 4), metrics);
        } catch (const TrustedBoundedXPCFrameError&) {
        }
        try {
            parseBoth(xpc::XpcMessageCodec::decode(rest, xpc::XpcDecodeLimits{32, 1u << 18}), 1 + (mode >> 4));
        } catch (const xpc::XpcError&) {
        }
        admitBothWays(rest, 1 + (mode >> 4));
        return 0;
    }
    // Seal the payload under an operation, check it is admitted, then flip
    // one byte of the encoded dictionary and offer it again.
    const auto& operations = allTrustedBoundedXPCOperations();
    const auto operation = operations[rest[0] % operations.size()];
    const xpc::ByteView payload = rest.subspan(1);
    const auto frame = TrustedBoundedXPCFrameCodec::makeRequest(operation, 7, context, payload);
    TrustedBoundedXPCCopyMetrics metrics;
    try {
        const auto parsed = TrustedBoundedXPCFrameCodec::parseRequest(frame, {context}, 7, metrics);
        if (!std::equal(parsed.payload.begin(), parsed.payload.end(), payload.begin(), payload.end())) __builtin_trap();
    } catch (const TrustedBoundedXPCFrameError& error) {
        if (error.errorCase() != TrustedBoundedXPCFrameError::Case::overLimit) __builtin_trap();
    }
    auto encoded = xpc::XpcMessageCodec::encode(frame);
    xpc::Bytes sealed(static_cast<std::size_t>(mode) * 3, 0xee);
    TrustedBoundedXPCFrameCodec::makeRequest(sealed, operation, 7, context, payload);
    if (sealed != encoded) __builtin_trap();
    admitBothWays(encoded, 7);
    if (payload.size() >= 2) {
        const std::size_t at = (std::size_t{payload[0]} << 8 | payload[1]) % encoded.size();
        encoded[at] ^= static_cast<std::uint8_t>(mode | 1);
        try {
            parseBoth(xpc::XpcMessageCodec::decode(encoded), 7);
        } catch (const xpc::XpcError&) {
        }
        admitBothWays(encoded, 7);
    }
    return 0;
}
