/*
 * Moves volume payloads between JSON documents and size-limited bytes, and checks that a request's
 * operation suits its payload type. The encode template passes its document to writePayload;
 * decode parses through readPayload and then converts the result, with undecodable serving both
 * stages. decodeRequest runs requireOperation ahead of both.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

#include <algorithm>
#include <new>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_ipc {

namespace {

constexpr std::size_t maximumPayloadBytes = static_cast<std::size_t>(TrustedXPCDataPlane::maximumPayloadBytes);

const platform::json::CanonicalJsonOptions& payloadOptions() {
    // Built once on first use; the language makes this initialisation thread-safe, and later calls
    // share the same constant object.
    static const platform::json::CanonicalJsonOptions options = [] {
        platform::json::CanonicalJsonOptions o;
        o.keyOrder = platform::json::KeyOrder::byteOrder;
        o.escapeSlash = false;
        return o;
    }();
    return options;
}

}  // namespace

TrustedXPCDataPlaneFailure TrustedXPCVolumeWireCodec::undecodable() {
    return TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
}

platform::crypto::Bytes TrustedXPCVolumeWireCodec::writePayload(const platform::json::Json& document) {
    // The whole document is written first and measured afterwards.
    const std::string text = platform::json::writeCanonical(document, payloadOptions());
    // The limit is inclusive and counts written bytes, escapes included: 4096 bytes pass, 4097
    // throw.
    if (text.size() > maximumPayloadBytes) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
    }
    return platform::crypto::toBytes(text);
}

platform::json::Json TrustedXPCVolumeWireCodec::readPayload(platform::crypto::ByteView bytes) {
    // A payload over the limit is refused before a byte of it is parsed.
    if (bytes.empty() || bytes.size() > maximumPayloadBytes) throw undecodable();
    try {
        // The view borrows the bytes with an explicit length, so no terminating zero is needed.
        return platform::json::parseStrict(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so this handler has to come first; otherwise
        // running out of memory would be reported as a corrupt payload.
        throw;
    } catch (const std::exception&) {
        throw undecodable();
    }
}

void TrustedXPCVolumeWireCodec::requireOperation(std::string_view operationText,
                                                 std::span<const TrustedXPCDataPlaneOperation> operations) {
    const auto operation = parseTrustedXPCDataPlaneOperation(operationText);
    // The empty optional is tested before it is dereferenced. An empty operations list refuses
    // every operation.
    if (!operation || std::find(operations.begin(), operations.end(), *operation) == operations.end()) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "payload-operation");
    }
}

}  // namespace orvel::trusted_ipc
