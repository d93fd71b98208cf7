// The native backend's replay acknowledgement with arbitrary payload bytes,
// sent by a live session of a small fixed volume (request validation and the
// gate are the data-plane target's). A payload that decodes and
// validates is either refused as "replay-ack-canonical" exactly when its
// bytes differ from the codec's own encoding of what it holds, or handed to
// the store; every other outcome is a data-plane failure or a control error
// (the payload's identifier checks).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "NativeAuthorityFuzzSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service {

// The acknowledgement of the backend past the dispatcher's gate, reached as
// its test access reaches it: the gate's full activation check on every
// input would leave the fuzzer a few runs a second.
struct TrustedNativeUnifiedProtectedCoreAuthorityTestAccess {
    static trusted_ipc::TrustedXPCDataPlaneReply acknowledgeReplay(
        TrustedNativeUnifiedProtectedCoreAuthority& authority, const trusted_ipc::TrustedXPCDataPlaneRequest& request,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peer) {
        return authority.acknowledgeReplay(request, peer);
    }
};

}  // namespace orvel::trusted_core_service

namespace {

using namespace orvel::trusted_core_service::native_authority_fuzz_support;
using orvel::trusted_ipc::TrustedXPCDataPlaneErrorCode;
using orvel::trusted_ipc::TrustedXPCDataPlaneFailure;
using orvel::trusted_ipc::TrustedXPCReplayAcknowledgementPayload;
using Codec = orvel::trusted_ipc::TrustedXPCVolumeWireCodec;

constexpr int kAcknowledgementsPerVolume = 2000;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "replay acknowledgement: %s\n", what);
    std::abort();
}

// Whether the payload decodes and validates, and then whether its bytes are
// the codec's own: the two facts the canonical check stands on.
struct Expectation {
    bool decodesAndValidates = false;
    bool canonical = false;
};

Expectation expected(const Bytes& payload) {
    Expectation result;
    try {
        const auto value = Codec::decode<TrustedXPCReplayAcknowledgementPayload>(payload);
        value.validate();
        result.decodesAndValidates = true;
        result.canonical = Codec::encode(value) == payload;
    } catch (const std::exception&) {
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NativeAuthorityFuzzVolume volume;
    static int sent = 0;
    if (size == 0 || size > 4096) return 0;
    if (++sent % kAcknowledgementsPerVolume == 0) volume.rebuild();

    const Bytes payload(data, data + size);
    const Expectation expectation = expected(payload);
    const orvel::trusted_ipc::TrustedXPCDataPlaneRequest request(
        orvel::trusted_ipc::TrustedXPCDataPlane::protocolVersion,
        std::string(orvel::trusted_ipc::TrustedXPCDataPlane::capabilitySet),
        orvel::trusted_ipc::TrustedXPCDataPlaneOperation::acknowledgeReplay, "session-1", volume.binding(),
        volume.nextRequestID(), 3, volume.scope(), std::nullopt, std::nullopt, std::nullopt, 0, true, payload);
    try {
        const auto reply = orvel::trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthorityTestAccess::
            acknowledgeReplay(volume.authority(), request, volume.peer());
        if (!expectation.canonical) finding("a non-canonical payload was acknowledged");
        if (reply.message() != "replay-acknowledged") finding("an acknowledgement with another message");
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        const bool refusedAsNonCanonical =
            failure.code() == TrustedXPCDataPlaneErrorCode::invalidArgument && failure.message() == "replay-ack-canonical";
        if (refusedAsNonCanonical && (!expectation.decodesAndValidates || expectation.canonical)) {
            finding("refused as non-canonical, but the payload is canonical or does not validate");
        }
        if (!refusedAsNonCanonical && expectation.decodesAndValidates && !expectation.canonical) {
            finding("a non-canonical payload got past the canonical check");
        }
    } catch (const orvel::trusted_ipc::TrustedXPCError&) {
        if (expectation.decodesAndValidates && expectation.canonical) {
            // Only the store's answer may follow for a canonical payload;
            // a control error here is the payload's own validation.
            finding("a control error for a payload that validates");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        finding("a failure of another type");
    } catch (...) {
        finding("a thrown value that is no exception");
    }
    return 0;
}
