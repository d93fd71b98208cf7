// The read coordinate a replayed "handle.read" is recomputed from, as
// arbitrary stored payload bytes, against a small fixed volume. Bytes that
// do not decode as a coordinate are refused by the strict reader; a decoded
// coordinate is either refused (a data-plane failure, or the view store's
// own refusal of the read, which the composed prologue translates) or
// answered as a replayed read whose payload hashes to the coordinate's
// result digest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "NativeAuthorityFuzzSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core_service {

// The replayed read of the backend, reached as its test access reaches it.
struct TrustedNativeUnifiedProtectedCoreAuthorityTestAccess {
    static trusted_ipc::TrustedXPCDataPlaneReply replayRead(TrustedNativeUnifiedProtectedCoreAuthority& authority,
                                                            const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                            const TrustedUnifiedReplayResult& replay) {
        return authority.replayRead(request, replay, *authority.projection_);
    }
};

}  // namespace orvel::trusted_core_service

namespace {

using namespace orvel::trusted_core_service::native_authority_fuzz_support;
using orvel::trusted_core_service::TrustedUnifiedCanonical;
using orvel::trusted_core_service::TrustedUnifiedReadReplayCoordinate;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "read replay: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NativeAuthorityFuzzVolume volume;
    static const orvel::trusted_ipc::TrustedXPCDataPlaneRequest request(
        orvel::trusted_ipc::TrustedXPCDataPlane::protocolVersion,
        std::string(orvel::trusted_ipc::TrustedXPCDataPlane::capabilitySet),
        orvel::trusted_ipc::TrustedXPCDataPlaneOperation::read, "session-1", volume.binding(),
        volume.nextRequestID(), 3, volume.scope(), std::nullopt, std::string("open-1"), std::nullopt, 0, true,
        fuzzBytesOf("{}"));

    // The first byte, when set, swaps the input's first two texts for the
    // genesis view and generation, so that decoded coordinates reach the read.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1) == 1) {
        text = R"({"generationID":")" + volume.genesis().generationID + R"(","handleID":")" +
               NativeAuthorityFuzzVolume::alphaID() + R"(","logicalID":")" + NativeAuthorityFuzzVolume::alphaID() +
               R"(","viewHash":")" + volume.genesis().viewHash + "\"," + text.substr(1);
    }
    orvel::trusted_core_service::TrustedUnifiedReplayResult replay;
    replay.ok = true;
    replay.message = "handle.read";
    replay.payload = Bytes(text.begin(), text.end());

    bool decodes = false;
    TrustedUnifiedReadReplayCoordinate coordinate;
    try {
        coordinate = TrustedUnifiedCanonical::decode<TrustedUnifiedReadReplayCoordinate>(text);
        decodes = true;
    } catch (const orvel::platform::json::JsonError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        finding("the coordinate decoder failed with another type");
    }

    try {
        const auto reply = orvel::trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthorityTestAccess::replayRead(
            volume.authority(), request, replay);
        if (!decodes) finding("an undecodable coordinate was answered");
        if (!reply.fields().replayed || !reply.ok()) finding("a replayed read not marked so");
        if (orvel::trusted_ipc::TrustedIPCSHA256::hex(reply.payload()) != coordinate.resultDigest) {
            finding("a replayed read whose bytes are not the recorded ones");
        }
        const auto read = orvel::trusted_ipc::TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedReadReply>(
            reply.payload());
        if (read.bytes.size() > static_cast<std::size_t>(coordinate.length)) finding("more bytes than asked for");
    } catch (const orvel::trusted_ipc::TrustedXPCDataPlaneFailure&) {
    } catch (const orvel::trusted_core::TrustedViewStoreError&) {
        if (!decodes) finding("the view store was read for an undecodable coordinate");
    } catch (const orvel::trusted_core_service::TrustedUnifiedAuthorityError&) {
        if (!decodes) finding("the store was read for an undecodable coordinate");
    } catch (const orvel::platform::json::JsonError&) {
        if (decodes) finding("a decodable coordinate was refused by the reader");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        finding("a failure of another type");
    } catch (...) {
        finding("a thrown value that is no exception");
    }
    return 0;
}
