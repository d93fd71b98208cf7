// Frame seal + admission + payload decode, against plain SHA-256 of the same
// bytes (the frame digest is the floor). Each pipeline benchmark reports
// `ratio`: its time per frame divided by the time of one SHA-256 over the
// payload, measured right after it in the same process. Seal and admission
// each hash the payload once, so 2.0 is the floor.
//
// At 139 KiB every frame allocates and frees a few 139 KiB buffers; with
// glibc's default trim threshold (128 KiB) the heap top is returned to the
// kernel and faulted back in on every frame, which dominates the time. Run
// with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864
// to see the figure of a process that keeps its heap.
#include <benchmark/benchmark.h>

#include <chrono>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace {

using namespace orvel::trusted_ipc;
using Clock = std::chrono::steady_clock;

const TrustedBoundedXPCContext context{1, 2, 3, 4};

double shaNanoseconds(const Bytes& bytes, std::int64_t iterations) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        benchmark::DoNotOptimize(orvel::platform::crypto::Sha256::hash(ByteView(bytes.data(), bytes.size())));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(iterations);
}

template <typename Decode>
void runPipeline(benchmark::State& state, TrustedBoundedXPCOperation operation, const Bytes& payload, Decode decode) {
    TrustedBoundedXPCCopyMetrics metrics;
    std::uint64_t sequence = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        ++sequence;
        const auto frame = TrustedBoundedXPCFrameCodec::makeRequest(operation, sequence, context, payload);
        const auto parsed = TrustedBoundedXPCFrameCodec::parseRequest(frame, {context}, sequence, metrics);
        decode(parsed.payload);
    }
    const double pipeline =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    const double sha = shaNanoseconds(payload, state.iterations());
    state.counters["sha256_ns"] = sha;
    state.counters["ratio"] = pipeline / sha;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

// A data-plane request of about 1 KiB (its own payload 900 bytes).
void BM_DataPlaneRequest1KiB(benchmark::State& state) {
    const TrustedXPCDataPlaneRequest request(
        2, std::string(TrustedXPCDataPlane::capabilitySet), TrustedXPCDataPlaneOperation::lookup, "session-1",
        std::string(64, 'b'), "request-1", 1,
        TrustedXPCDataPlaneScope{"account-1", "checkout-1", "namespace-1", "mount-1", std::string(64, '1'), "lease-1",
                                 std::string(64, '2'), std::string(64, '3')},
        std::nullopt, std::nullopt, std::nullopt, 0, true, Bytes(520, 'p'));
    const Bytes payload = TrustedCanonicalXPCPayloadCodec::encode(request);
    state.SetLabel(std::to_string(payload.size()) + " bytes");
    runPipeline(state, TrustedBoundedXPCOperation::viewLookup, payload, [](const Bytes& bytes) {
        benchmark::DoNotOptimize(
            TrustedCanonicalXPCPayloadCodec::decodeDataPlaneRequest(bytes, TrustedBoundedXPCOperation::viewLookup));
    });
}

// One length-prefixed byte field filling the frame, read with its maximum and
// checked canonically (re-encoded and compared), as the decoders do.
void BM_BytesFieldPayload(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    TrustedCanonicalXPCEncoder encoder;
    encoder.bytes(Bytes(size - 4, 's'));
    const Bytes payload = encoder.take();
    state.SetLabel(std::to_string(payload.size()) + " bytes");
    runPipeline(state, TrustedBoundedXPCOperation::syncSubmitEvidence, payload, [size](const Bytes& bytes) {
        TrustedCanonicalXPCDecoder decoder(bytes);
        const Bytes field = decoder.bytes(size);
        decoder.finish();
        auto again = TrustedCanonicalXPCEncoder::verifying(ByteView(bytes.data(), bytes.size()));
        again.bytes(field);
        if (!again.matchesExpected()) std::abort();
    });
}

void BM_Sha256(benchmark::State& state) {
    const Bytes bytes(static_cast<std::size_t>(state.range(0)), 's');
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvel::platform::crypto::Sha256::hash(ByteView(bytes.data(), bytes.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_DataPlaneRequest1KiB);
BENCHMARK(BM_BytesFieldPayload)->Arg(1024)->Arg(12288)->Arg(139264);
BENCHMARK(BM_Sha256)->Arg(1024)->Arg(12288)->Arg(139264);
BENCHMARK_MAIN();
