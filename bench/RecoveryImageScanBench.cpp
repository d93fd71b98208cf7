// Recovery code from a photo: RecoveryImageScan::scan of a 12-megapixel JPEG
// photo (4000 x 3000, grey with the kit's code drawn 1200 pixels wide and
// sensor noise of +-8 levels over everything) — the bounded file read, the header check, the
// decode, the RGBA bitmap and the QR read — against decoding the same file
// with QImageReader alone, measured right after it in the same process. The
// first benchmark reports `scan_ms`, its own time per scan, `decode_ms`, that
// plain decode, and `ratio`, the one over the other (goal: within 3). The scan
// runs on the thread that asks for it, so `scan_ms` is the time a caller on
// the main thread would be held.
//
//   RecoveryCodeFromPhoto          the whole scan from the file
//   PhotoDecodeWithImageReader     the plain decode alone
//   PhotoWithoutCode               the scan of a like photo without a code,
//                                  the slowest answer (reduced look, then whole)
//
// Run with --benchmark_repetitions=10 for medians and spread.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <stdlib.h>

#include "OrvelMenuBar/EncryptDriveView/RecoveryImageScan.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"

#include "BenchGoalRun.hpp"

namespace {

using orvel::orvel_menu_bar::RecoveryImageScan;
using orvel::sync_model::RecoveryQR;
using BenchClock = std::chrono::steady_clock;

constexpr int photoWidth = 4000;
constexpr int photoHeight = 3000;
constexpr int codeSide = 1200;

const std::string& benchKit() {
    static const std::string kit =
        "QBK1-recovery-kit-v1\nscope=5f2c7a0e9b1d4c3a8f6e2d1c0b9a8f7e\n"
        "sealed=AAAAbbbbCCCCddddEEEEffffGGGGhhhhIIIIjjjjKKKKllllMMMMnnnnOOOOpppp"
        "QQQQrrrrSSSSttttUUUUvvvvWWWWxxxxYYYYzzzz0000111122223333444455556666\n"
        "check=3f9a";
    return kit;
}

const std::filesystem::path& benchFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "recovery-image-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// A photo, with the code or without, written as a JPEG of quality 90.
std::filesystem::path writePhoto(bool withCode, const char* name) {
    QImage canvas(photoWidth, photoHeight, QImage::Format_RGB32);
    canvas.fill(QColor(190, 186, 180));
    if (withCode) {
        const std::optional<orvel::platform::image::RgbaBitmap> code = RecoveryQR::image(benchKit(), codeSide);
        if (!code) std::abort();
        const QImage drawn(code->bytes().data(), code->width(), code->height(),
                           static_cast<qsizetype>(code->stride()), QImage::Format_RGBA8888_Premultiplied);
        QPainter(&canvas).drawImage(1400, 900, drawn);
    }
    // Sensor noise over everything, the code included.
    std::uint32_t state = 2024;
    for (int y = 0; y < photoHeight; ++y) {
        auto* row = reinterpret_cast<QRgb*>(canvas.scanLine(y));
        for (int x = 0; x < photoWidth; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 28) - 8;
            const auto shift = [noise](int value) { return std::clamp(value + noise, 0, 255); };
            row[x] = qRgb(shift(qRed(row[x])), shift(qGreen(row[x])), shift(qBlue(row[x])));
        }
    }
    const std::filesystem::path file = benchFolder() / name;
    if (!canvas.save(QString::fromStdString(file.string()), "JPEG", 90)) std::abort();
    return file;
}

const std::filesystem::path& benchPhoto() {
    static const std::filesystem::path photo = writePhoto(true, "kit-photo.jpg");
    return photo;
}

const std::filesystem::path& benchPhotoWithoutCode() {
    static const std::filesystem::path photo = writePhoto(false, "no-code-photo.jpg");
    return photo;
}

QImage decodeAlone(const std::filesystem::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    return reader.read();
}

double decodeMilliseconds(std::int64_t iterations) {
    const auto start = BenchClock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        QImage image = decodeAlone(benchPhoto());
        benchmark::DoNotOptimize(image);
    }
    return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count() /
           static_cast<double>(iterations);
}

void BM_RecoveryCodeFromPhoto(benchmark::State& state) {
    const std::filesystem::path& photo = benchPhoto();
    if (RecoveryImageScan::scan(photo).payload != benchKit()) {
        state.SkipWithError("the photo's code does not read back");
        return;
    }
    const auto start = BenchClock::now();
    for (auto _ : state) {
        RecoveryImageScan::Result result = RecoveryImageScan::scan(photo);
        benchmark::DoNotOptimize(result);
    }
    const double own = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count() /
                       static_cast<double>(state.iterations());
    const double plain = decodeMilliseconds(state.iterations());
    state.counters["scan_ms"] = own;
    state.counters["decode_ms"] = plain;
    state.counters["ratio"] = own / plain;
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(photo));
}
BENCHMARK(BM_RecoveryCodeFromPhoto)->Unit(benchmark::kMillisecond);

void BM_PhotoDecodeWithImageReader(benchmark::State& state) {
    for (auto _ : state) {
        QImage image = decodeAlone(benchPhoto());
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_PhotoDecodeWithImageReader)->Unit(benchmark::kMillisecond);

// The slowest answer: a photo without a code is looked at reduced, then
// read whole, before "no recovery code" can be said.
void BM_PhotoWithoutCode(benchmark::State& state) {
    const std::filesystem::path& photo = benchPhotoWithoutCode();
    for (auto _ : state) {
        RecoveryImageScan::Result result = RecoveryImageScan::scan(photo);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PhotoWithoutCode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int appArgc = 1;
    char name[] = "RecoveryImageScanBench";
    char* appArgv[] = {name, nullptr};
    // The image plugins (JPEG) are found as the application finds them.
    QGuiApplication application(appArgc, appArgv);
    const int status =
        orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
            runs.reportCounter("code from a 12-megapixel photo / image decode alone", "BM_RecoveryCodeFromPhoto",
                               "ratio", orvel::bench::Goal::atMost(3));
        });
    std::error_code ignored;
    std::filesystem::remove_all(benchFolder(), ignored);
    return status;
}
