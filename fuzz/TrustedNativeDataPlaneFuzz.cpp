// The native backend's data plane over a small fixed volume: the first byte
// picks the operation, the second the envelope around the payload (bound
// scope or none, open and mutation identifiers, chunk position), the rest is
// the payload. Every request either is answered with a reply that matches
// it or fails with a data-plane failure or a control error (request
// validation); any other outcome is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "NativeAuthorityFuzzSupport.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace {

using namespace orvel::trusted_core_service::native_authority_fuzz_support;
using orvel::trusted_ipc::TrustedXPCDataPlaneOperation;

// A fresh root every so many requests keeps the journal and the replay
// table small over a long run.
constexpr int kRequestsPerVolume = 1500;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "native data plane: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NativeAuthorityFuzzVolume volume;
    static int sent = 0;
    if (size < 2) return 0;
    if (++sent % kRequestsPerVolume == 0) volume.rebuild();

    const auto& operations = orvel::trusted_ipc::allTrustedXPCDataPlaneOperations();
    const TrustedXPCDataPlaneOperation operation = operations[data[0] % operations.size()];
    const std::uint8_t shape = data[1];
    const Bytes payload(data + 2, data + size);

    std::optional<orvel::trusted_ipc::TrustedXPCDataPlaneScope> scope;
    if (shape & 0x01) scope = volume.scope();
    std::optional<std::string> openID;
    if (shape & 0x02) openID = "open-" + std::string(48, 'a');
    std::optional<std::string> mutationID;
    if (shape & 0x04) mutationID = "mutation-" + std::to_string(shape >> 5);
    std::optional<orvel::trusted_ipc::TrustedXPCProvisionalMountAccess> provisional;
    if (shape & 0x08) {
        provisional = orvel::trusted_ipc::TrustedXPCProvisionalMountAccess{
            "provisional-1", "mount-1", fuzzRepeated('1'), fuzzRepeated('2'), fuzzRepeated('3'), kFuzzNow + 1000,
            volume.binding()};
    }
    const std::int64_t chunkIndex = (shape & 0x10) ? (shape >> 5) : 0;
    const bool finalChunk = (shape & 0x80) == 0;

    try {
        const orvel::trusted_ipc::TrustedXPCDataPlaneRequest request(
            orvel::trusted_ipc::TrustedXPCDataPlane::protocolVersion,
            std::string(orvel::trusted_ipc::TrustedXPCDataPlane::capabilitySet), operation, "session-1",
            volume.binding(), volume.nextRequestID(), 3, scope, provisional, openID, mutationID, chunkIndex,
            finalChunk, payload);
        const auto reply = volume.authority().dataPlane(request, volume.peer());
        try {
            reply.validate(request);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "reply refused: %s\n", error.what());
            finding("a reply that does not answer its request");
        }
    } catch (const orvel::trusted_ipc::TrustedXPCDataPlaneFailure&) {
    } catch (const orvel::trusted_ipc::TrustedXPCError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", std::string(orvel::trusted_ipc::wireText(operation)).c_str(), error.what());
        finding("a failure of another type");
    } catch (...) {
        finding("a thrown value that is no exception");
    }
    return 0;
}
