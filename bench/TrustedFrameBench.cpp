// Frame seal + admission + payload decode, against plain SHA-256 of the same
// bytes (the frame digest is the floor). Each pipeline benchmark reports
// `ratio`: its time per frame divided by the time of one SHA-256 over the
// payload, measured right after it in the same process. Seal and admission
// each hash the payload once, so 2.0 is the floor.
//
// The loop is a connection's: one buffer, kept for the connection's life,
// receives every sealed frame, admission reads it in place and the decoder
// reads the payload through views. No frame-sized buffer is allocated per
// frame. A loop that allocated and freed a few 139 KiB buffers per frame
// would, with glibc's default trim threshold (128 KiB), return the heap top
// to the kernel and fault it back in on every frame, which costs more than
// the copies. Running with
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864
// (a process that keeps its heap) should give the same figures.
#include <benchmark/benchmark.h>

#include <chrono>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "Platform/Crypto/Sha256.hpp"

#include "BenchGoalRun.hpp"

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
    Bytes connectionBuffer;
    const auto start = Clock::now();
    for (auto _ : state) {
        ++sequence;
        TrustedBoundedXPCFrameCodec::makeRequest(connectionBuffer, operation, sequence, context, payload);
        const auto frame =
            TrustedBoundedXPCFrameCodec::parseRequestInPlace(connectionBuffer, {context}, sequence, metrics);
        decode(frame.payload);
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
    runPipeline(state, TrustedBoundedXPCOperation::viewLookup, payload, [](ByteView bytes) {
        benchmark::DoNotOptimize(
            TrustedCanonicalXPCPayloadCodec::decodeDataPlaneRequest(bytes, TrustedBoundedXPCOperation::viewLookup));
    });
}

// One length-prefixed byte field filling the frame, read with its maximum and
// checked canonically (re-encoded and compared), as the decoders do. The field
// is only compared, so it is read in place.
void BM_BytesFieldPayload(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    TrustedCanonicalXPCEncoder encoder;
    encoder.bytes(Bytes(size - 4, 's'));
    const Bytes payload = encoder.take();
    state.SetLabel(std::to_string(payload.size()) + " bytes");
    runPipeline(state, TrustedBoundedXPCOperation::syncSubmitEvidence, payload, [size](ByteView bytes) {
        TrustedCanonicalXPCDecoder decoder(bytes);
        const ByteView field = decoder.bytesView(size);
        decoder.finish();
        auto again = TrustedCanonicalXPCEncoder::verifying(bytes);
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
int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // Seal and admission each hash the frame once: 2.0 is the floor.
        runs.reportCounter("seal + admit + decode / SHA-256, 139 KiB field", "BM_BytesFieldPayload/139264", "ratio",
                           Goal::atMost(2.3));
        runs.reportCounter("seal + admit + decode / SHA-256, 12 KiB field", "BM_BytesFieldPayload/12288", "ratio",
                           Goal::none());
        runs.reportCounter("seal + admit + decode / SHA-256, 1 KiB field", "BM_BytesFieldPayload/1024", "ratio",
                           Goal::none());
        runs.reportCounter("seal + admit + decode / SHA-256, 1 KiB data-plane request", "BM_DataPlaneRequest1KiB",
                           "ratio", Goal::none());
    });
}
