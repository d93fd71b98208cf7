#pragma once

#include <new>
#include <span>
#include <stdexcept>
#include <string_view>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireCoding.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeRequestPayload.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// The volume payloads inside data-plane requests and replies: one JSON object,
// members sorted by name in byte order, "/" unescaped, no white space, at most
// TrustedXPCDataPlane::maximumPayloadBytes (4096) bytes in both directions.
// The reader takes any JSON that decodes into the type: member order, white
// space and escapes are free, unknown members are ignored, and null stands
// for an absent optional. Stateless.
struct TrustedXPCVolumeWireCodec {
    TrustedXPCVolumeWireCodec() = delete;

    // The payload bytes of `value`. A value the JSON writer cannot write at all
    // throws the writer's own platform::json::JsonError; a payload over 4096
    // bytes throws TrustedXPCDataPlaneFailure(invalidArgument) with an empty
    // message.
    template <TrustedVolumeWireCodable T>
    static platform::crypto::Bytes encode(const T& value) {
        return writePayload(TrustedVolumeWireCoding<T>::encode(value));
    }

    // The value that `bytes` hold. Empty bytes, more than 4096 bytes, and bytes
    // that do not decode as a T for any reason all throw
    // TrustedXPCDataPlaneFailure(integrityFailure) with an empty message.
    template <TrustedVolumeWireCodable T>
    static T decode(platform::crypto::ByteView bytes) {
        const platform::json::Json document = readPayload(bytes);
        try {
            return TrustedVolumeWireCoding<T>::decode(platform::json::JsonView(document));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            throw undecodable();
        }
    }

    template <TrustedVolumeWireCodable T>
    static T decode(std::string_view bytes) {
        return decode<T>(platform::crypto::bytesOf(bytes));
    }

    // The request's payload as the payload type its operation calls for,
    // checked in this order: the operation names one of the type's operations
    // (else invalidArgument "payload-operation", before a payload byte is
    // read), the payload decodes, the payload's envelope check against the
    // request, its semantic check. Each failure reaches the caller unchanged.
    template <TrustedXPCVolumeRequestPayload T>
    static T decodeRequest(const TrustedXPCDataPlaneRequest& request) {
        using Conformance = TrustedXPCVolumeRequestPayloadConformance<T>;
        requireOperation(request.operation(), Conformance::operations());
        T value = decode<T>(request.payload());
        Conformance::validateEnvelope(value, request);
        Conformance::validateSemantics(value, request);
        return value;
    }

    // The pieces the templates share.
    static platform::crypto::Bytes writePayload(const platform::json::Json& document);
    static platform::json::Json readPayload(platform::crypto::ByteView bytes);
    static void requireOperation(std::string_view operationText,
                                 std::span<const TrustedXPCDataPlaneOperation> operations);
    static TrustedXPCDataPlaneFailure undecodable();
};

}  // namespace orvel::trusted_ipc
