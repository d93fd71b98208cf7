#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCContext.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCCopyMetrics.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "Platform/XPC/XpcDictionary.hpp"

namespace orvel::trusted_ipc {

using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;

// The frame's fixed constants.
struct TrustedBoundedXPCFrame {
    static constexpr std::uint64_t version = 1;
    static constexpr std::string_view payloadKey = "payload";
    static constexpr std::string_view statusKey = "status";
    static constexpr std::size_t requestKeyCount = 13;
    static constexpr std::size_t responseKeyCount = 14;
    static constexpr std::array<std::string_view, 12> scalarKeys{"v",  "op", "seq", "len", "c0", "c1",
                                                                 "c2", "c3", "h0",  "h1",  "h2", "h3"};
    static constexpr std::string_view digestPurpose = "quillbank-bounded-xpc-frame-v1";
    // The status word that requests, which carry none, put into the digest.
    static constexpr std::uint64_t requestStatus = ~std::uint64_t{0};
};

struct TrustedBoundedXPCParsedFrame {
    TrustedBoundedXPCOperation operation;
    std::uint64_t sequence;
    TrustedBoundedXPCContext context;
    Bytes payload;
};

// An admitted request read in place: the payload is a view into the encoded
// message it came from and lives exactly as long as those bytes.
struct TrustedBoundedXPCFrameView {
    TrustedBoundedXPCOperation operation;
    std::uint64_t sequence;
    TrustedBoundedXPCContext context;
    ByteView payload;
};

struct TrustedBoundedXPCParsedResponse {
    TrustedBoundedXPCOperation operation;
    std::uint64_t sequence;
    std::uint64_t status;
    TrustedBoundedXPCContext context;
    Bytes payload;
};

// An admitted reply read in place: the payload is a view into the encoded
// message it came from and lives exactly as long as those bytes.
struct TrustedBoundedXPCResponseView {
    TrustedBoundedXPCOperation operation;
    std::uint64_t sequence;
    std::uint64_t status;
    TrustedBoundedXPCContext context;
    ByteView payload;
};

// The context under which a peer's frames are admitted.
struct TrustedBoundedXPCAdmission {
    TrustedBoundedXPCContext context;
    friend bool operator==(const TrustedBoundedXPCAdmission&, const TrustedBoundedXPCAdmission&) = default;
};

// Writes and reads bounded frames: a flat dictionary with a fixed key set,
// unsigned 64-bit scalars and one payload, sealed by a SHA-256 frame digest.
// All refusals throw TrustedBoundedXPCFrameError.
class TrustedBoundedXPCFrameCodec {
public:
    static platform::xpc::XpcDictionary makeRequest(TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                                                    const TrustedBoundedXPCContext& context, ByteView payload,
                                                    std::optional<std::uint64_t> declaredLength = std::nullopt);

    // The same request written straight into its encoded message dictionary,
    // byte for byte what XpcMessageCodec::encode makes of the dictionary
    // above. `encodedMessage` is overwritten and keeps its capacity, so a
    // connection that seals every frame into one buffer allocates only when
    // a frame outgrows all earlier ones. `payload` must not lie inside
    // `encodedMessage`.
    static void makeRequest(Bytes& encodedMessage, TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                            const TrustedBoundedXPCContext& context, ByteView payload,
                            std::optional<std::uint64_t> declaredLength = std::nullopt);

    // Refuses a payload above the operation's reply limit with overLimit.
    // Replies are tied to their request by the connection that carries them,
    // so the reply is always a fresh dictionary.
    static platform::xpc::XpcDictionary makeResponse(const platform::xpc::XpcDictionary* replyingTo,
                                                     TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                                                     std::uint64_t status, const TrustedBoundedXPCContext& context,
                                                     ByteView payload);

    // The same response written straight into its encoded message
    // dictionary, byte for byte what XpcMessageCodec::encode makes of the
    // dictionary above; refuses what it refuses. `encodedMessage` is
    // overwritten and keeps its capacity; `payload` must not lie inside it.
    static void makeResponse(Bytes& encodedMessage, TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                             std::uint64_t status, const TrustedBoundedXPCContext& context, ByteView payload);

    static TrustedBoundedXPCParsedFrame parseRequest(const platform::xpc::XpcDictionary& message,
                                                     const TrustedBoundedXPCAdmission& admission,
                                                     std::uint64_t expectedSequence,
                                                     TrustedBoundedXPCCopyMetrics& metrics);

    // A request as it arrives on the transport: the encoded message
    // dictionary. Bytes that are no well-formed dictionary are refused with
    // malformedDictionary (and counted) before any frame check.
    static TrustedBoundedXPCParsedFrame parseRequest(ByteView encodedMessage,
                                                     const TrustedBoundedXPCAdmission& admission,
                                                     std::uint64_t expectedSequence,
                                                     TrustedBoundedXPCCopyMetrics& metrics);

    // The same admission without building a dictionary or copying the
    // payload: the frame's payload is a view into `encodedMessage`, typically
    // the connection's receive buffer. Refusals and counts are those of
    // parseRequest above.
    static TrustedBoundedXPCFrameView parseRequestInPlace(ByteView encodedMessage,
                                                          const TrustedBoundedXPCAdmission& admission,
                                                          std::uint64_t expectedSequence,
                                                          TrustedBoundedXPCCopyMetrics& metrics);

    // The same admission of a request already decoded into its dictionary,
    // without copying the payload: the frame's payload is a view into the
    // dictionary's payload value and lives as long as the dictionary is not
    // changed. Refusals and counts are those of the parseRequest above that
    // takes a dictionary.
    static TrustedBoundedXPCFrameView parseRequestInPlace(const platform::xpc::XpcDictionary& message,
                                                          const TrustedBoundedXPCAdmission& admission,
                                                          std::uint64_t expectedSequence,
                                                          TrustedBoundedXPCCopyMetrics& metrics);

    static TrustedBoundedXPCParsedResponse parseResponse(const platform::xpc::XpcDictionary& message,
                                                         TrustedBoundedXPCOperation expectedOperation,
                                                         const TrustedBoundedXPCContext& expectedContext,
                                                         std::uint64_t expectedSequence);
    // The same for a reply nobody reads afterwards: once it is admitted its
    // payload is moved out of `message` rather than copied. A refused reply
    // is left as it came.
    static TrustedBoundedXPCParsedResponse parseResponse(platform::xpc::XpcDictionary&& message,
                                                         TrustedBoundedXPCOperation expectedOperation,
                                                         const TrustedBoundedXPCContext& expectedContext,
                                                         std::uint64_t expectedSequence);

    // The same checks of a reply as it arrives, its encoded message
    // dictionary, without building a dictionary or copying the payload.
    // Bytes that are no well-formed dictionary are refused with
    // malformedDictionary; every other refusal is parseResponse's.
    static TrustedBoundedXPCResponseView parseResponseInPlace(ByteView encodedMessage,
                                                              TrustedBoundedXPCOperation expectedOperation,
                                                              const TrustedBoundedXPCContext& expectedContext,
                                                              std::uint64_t expectedSequence);

    // n + 1; sequenceExhausted for the largest unsigned 64-bit value.
    static std::uint64_t checkedSuccessor(std::uint64_t sequence);

    // The frame digest over the fixed 103-byte header and the payload.
    static std::array<std::uint8_t, 32> frameDigest(std::uint64_t operationCode, std::uint64_t sequence,
                                                    std::uint64_t status, const TrustedBoundedXPCContext& context,
                                                    ByteView payload);
    // The 103-byte header of the digest preimage (the payload follows it).
    static std::array<std::uint8_t, 103> digestHeader(std::uint64_t operationCode, std::uint64_t sequence,
                                                      std::uint64_t status, std::uint64_t payloadCount,
                                                      const TrustedBoundedXPCContext& context);
};

}  // namespace orvel::trusted_ipc
