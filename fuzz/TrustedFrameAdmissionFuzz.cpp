// Frame admission: arbitrary bytes read as a message dictionary and offered
// to the request and reply parsers, and arbitrary payloads sealed, tampered
// with one byte and re-admitted.
#include <cstddef>
#include <cstdint>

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
    if (payload.size() >= 2) {
        const std::size_t at = (std::size_t{payload[0]} << 8 | payload[1]) % encoded.size();
        encoded[at] ^= static_cast<std::uint8_t>(mode | 1);
        try {
            parseBoth(xpc::XpcMessageCodec::decode(encoded), 7);
        } catch (const xpc::XpcError&) {
        }
    }
    return 0;
}
