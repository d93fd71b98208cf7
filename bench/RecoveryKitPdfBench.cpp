// Recovery kit QR read: RecoveryKitPDF::qrPayload of a one-page kit PDF (open
// with poppler, raster page 0 at 3 pixels per point, 1836 x 2376, then read
// the code) against RecoveryQR::payload of a bitmap of the same pixel size
// holding the same code at the same place and scale, measured right after it
// in the same process. The first benchmark reports `payload_ns`, that plain
// read, and `ratio`, its own time per read over it (goal: within 2).
//
//   QrPayloadFromKitPdf   the whole read from the PDF bytes
//   QrPayloadFromBitmap   the plain bitmap read alone
//
// Run with --benchmark_repetitions=10 for medians and spread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Image/RgbaBitmap.hpp"

#include "BenchGoalRun.hpp"

// fontconfig leaks a few blocks once per process while it parses its
// configuration (only matters in sanitizer builds).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using orvel::platform::image::Rgba;
using orvel::platform::image::RgbaBitmap;
using orvel::sync_model::RecoveryKitDocument;
using orvel::sync_model::RecoveryKitPDF;
using orvel::sync_model::RecoveryQR;
using BenchClock = std::chrono::steady_clock;

const std::string& benchKit() {
    static const std::string kit =
        "QBK1-recovery-kit-v1\nscope=5f2c7a0e9b1d4c3a8f6e2d1c0b9a8f7e\n"
        "sealed=AAAAbbbbCCCCddddEEEEffffGGGGhhhhIIIIjjjjKKKKllllMMMMnnnnOOOOpppp\n"
        "check=3f9a";
    return kit;
}

const std::vector<std::uint8_t>& benchKitPdf() {
    static const std::vector<std::uint8_t> pdf = RecoveryKitPDF::make(
        RecoveryKitDocument{"Quillbank", "ada@example.com", std::chrono::system_clock::time_point{},
                            "able acid acorn actor adapt agent agree aisle alarm album", benchKit()},
        "UTC");
    return pdf;
}

// The page raster's twin: white 1836 x 2376 with the code drawn 660 pixels
// square at (162, 906), where the kit draws it at 3x.
const RgbaBitmap& benchPageBitmap() {
    static const RgbaBitmap page = [] {
        RgbaBitmap bitmap = RgbaBitmap::filled(1836, 2376, Rgba::white());
        const std::optional<RgbaBitmap> code = RecoveryQR::image(benchKit(), 660);
        if (!code) std::abort();
        for (int y = 0; y < code->height(); ++y)
            for (int x = 0; x < code->width(); ++x) bitmap.setPixel(162 + x, 906 + y, code->pixel(x, y));
        return bitmap;
    }();
    return page;
}

double bitmapPayloadNanoseconds(std::int64_t iterations) {
    const auto start = BenchClock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        std::optional<std::string> payload = RecoveryQR::payload(benchPageBitmap());
        benchmark::DoNotOptimize(payload);
    }
    return std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() /
           static_cast<double>(iterations);
}

void BM_QrPayloadFromKitPdf(benchmark::State& state) {
    const std::vector<std::uint8_t>& pdf = benchKitPdf();
    if (RecoveryKitPDF::qrPayload(pdf) != benchKit() || RecoveryQR::payload(benchPageBitmap()) != benchKit()) {
        state.SkipWithError("the kit's code does not read back");
        return;
    }
    const auto start = BenchClock::now();
    for (auto _ : state) {
        std::optional<std::string> payload = RecoveryKitPDF::qrPayload(pdf);
        benchmark::DoNotOptimize(payload);
    }
    const double own =
        std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / static_cast<double>(state.iterations());
    const double plain = bitmapPayloadNanoseconds(state.iterations());
    state.counters["payload_ns"] = plain;
    state.counters["ratio"] = own / plain;
    state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
}
BENCHMARK(BM_QrPayloadFromKitPdf)->Unit(benchmark::kMillisecond);

void BM_QrPayloadFromBitmap(benchmark::State& state) {
    for (auto _ : state) {
        std::optional<std::string> payload = RecoveryQR::payload(benchPageBitmap());
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_QrPayloadFromBitmap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("QR read from the kit PDF / from a bitmap", "BM_QrPayloadFromKitPdf", "ratio",
                           Goal::atMost(2));
    });
}
