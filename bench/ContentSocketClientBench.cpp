// Opening a 100 MiB drive file through the socket content client: the test
// worker answers "content.fetch" with the file as base64 in one reply line
// (prepared once; also with its slashes escaped, and in the binary marker
// form), and the client decodes, binds and proves it. Compared with
// a plain read of the same file from disk and with a read plus SHA-256.
// Each case reports MB/s of file bytes and the growth of the peak resident
// size during one call; the client cases also report both as ratios to the
// plain read (goals: time within 8x, memory within 4x).
// Saving the same file ("content.create", "content.modify") starts from the
// caller's bytes, already in memory: the growth during the call is what the
// client holds beyond them, which should not grow with the file (goal: within
// a tenth of the plain read's).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/TestWorker.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

#include "BenchGoalRun.hpp"

namespace {

using orvel::sync_model::ContentSocketClient;
using orvel::sync_model::testing::TempDirectory;
using orvel::sync_model::testing::TestWorker;
using orvel::sync_model::testing::WorkerConnection;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFileBytes = 100u * 1024 * 1024;

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

// Resets the peak resident size to the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Bytes patterned(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return bytes;
}

// The file on disk and the worker's reply for it, made once.
struct Fixture {
    TempDirectory temp;
    std::string filePath = (temp / "file.bin").string();
    std::string reply;
    std::string escapedReply;
    std::string markerReply;

    Fixture() {
        Bytes file = patterned(kFileBytes, 7);
        {
            std::ofstream out(filePath, std::ios::binary);
            out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        }
        const std::string digest = orvel::platform::crypto::Sha256::hex(file);
        auto makeReply = [&](const std::string& base64) {
            return R"({"ok":true,"result":{"bytesBase64":")" + base64 + R"(","contentId":")" + digest +
                   R"(","item":{"contentId":")" + digest +
                   R"(","filename":"file.bin","identifier":"f1","parent":"root","size":104857600,"version":"v1"}}})" +
                   "\n";
        };
        const std::string base64 = orvel::platform::encoding::base64Encode(file);
        reply = makeReply(base64);
        // The same with every "/" written "\/", as a JSON writer that escapes
        // slashes writes it.
        std::string escaped;
        escaped.reserve(base64.size() + base64.size() / 32);
        for (const char c : base64) {
            if (c == '/') escaped += '\\';
            escaped += c;
        }
        escapedReply = makeReply(escaped);
        // A binary file in its stored form: the marker and the base64 of the
        // bytes, sent as base64 once more.
        std::string stored = "__ORVEL_BINARY_V1__:" + orvel::platform::encoding::base64Encode(file);
        markerReply = makeReply(orvel::platform::encoding::base64Encode(orvel::platform::crypto::bytesOf(stored)));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

Bytes readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(fd, &info);
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

// The plain read's figures, for the ratios of the other cases.
double plainReadSeconds = 0;
double plainReadPeakKiB = 0;

// Runs `body` once per iteration, timing it and keeping the largest growth of
// the peak resident size over the size before the call.
template <class Body>
void measure(benchmark::State& state, Body body, bool isPlainRead = false) {
    long peakKiB = 0;
    double seconds = 0;
    for (auto _ : state) {
        resetPeak();
        const long base = statusKiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        body();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peakKiB = std::max(peakKiB, statusKiB("VmHWM:") - base);
    }
    const double perCall = seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
    state.counters["MBps"] = static_cast<double>(kFileBytes) / 1e6 / perCall;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    if (isPlainRead) {
        plainReadSeconds = perCall;
        plainReadPeakKiB = static_cast<double>(peakKiB);
    } else if (plainReadSeconds > 0 && plainReadPeakKiB > 0) {
        state.counters["time_x_read"] = perCall / plainReadSeconds;
        state.counters["peak_x_read"] = static_cast<double>(peakKiB) / plainReadPeakKiB;
    }
}

void BM_PlainRead100MiB(benchmark::State& state) {
    const std::string& path = fixture().filePath;
    measure(
        state, [&] { benchmark::DoNotOptimize(readFile(path).data()); }, true);
}
BENCHMARK(BM_PlainRead100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReadAndSha256_100MiB(benchmark::State& state) {
    const std::string& path = fixture().filePath;
    measure(state, [&] {
        Bytes bytes = readFile(path);
        benchmark::DoNotOptimize(orvel::platform::crypto::Sha256::hex(bytes));
    });
}
BENCHMARK(BM_ReadAndSha256_100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void fetchThroughClient(benchmark::State& state, const std::string& reply) {
    TestWorker worker(fixture().temp / "w.sock");
    worker.setHandler([&](WorkerConnection& c) {
        c.readLine();
        c.write(reply);
    });
    worker.start();
    ContentSocketClient client(worker.socketPath().string(), 60);
    measure(state, [&] {
        auto fetched = client.fetch("f1", "v1");
        if (fetched.bytes.size() != kFileBytes) state.SkipWithError("wrong size");
        benchmark::DoNotOptimize(fetched.bytes.data());
    });
}

void BM_SocketClientFetch100MiB(benchmark::State& state) { fetchThroughClient(state, fixture().reply); }
BENCHMARK(BM_SocketClientFetch100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The reply with its slashes escaped.
void BM_SocketClientFetchEscaped100MiB(benchmark::State& state) { fetchThroughClient(state, fixture().escapedReply); }
BENCHMARK(BM_SocketClientFetchEscaped100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same file in the binary marker form: the client also decodes the
// marker's payload.
void BM_SocketClientFetchMarker100MiB(benchmark::State& state) { fetchThroughClient(state, fixture().markerReply); }
BENCHMARK(BM_SocketClientFetchMarker100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The caller's bytes of a file to save, made once.
const Bytes& savedBytes() {
    static const Bytes bytes = patterned(kFileBytes, 11);
    return bytes;
}

// A worker that reads a request line as it arrives, holding no more than a
// receive of it, and answers `reply` once the line has ended. The line's
// length is kept for the check.
void serveDiscarding(TestWorker& worker, const std::string& reply, std::atomic<std::size_t>& lineBytes) {
    worker.setHandler([&](WorkerConnection& c) {
        std::size_t length = 0;
        for (;;) {
            const std::string some = c.readSome(64 * 1024);
            if (some.empty()) return;
            const std::size_t newline = some.find('\n');
            if (newline != std::string::npos) {
                length += newline;
                break;
            }
            length += some.size();
        }
        lineBytes = length;
        c.writeLine(reply);
    });
    worker.start();
}

// The base64 of the saved bytes is 4/3 of them, and the line a little more.
bool carriedTheFile(std::size_t lineBytes) { return lineBytes > kFileBytes / 3 * 4; }

const std::string savedItem =
    R"({"ok":true,"result":{"identifier":"f1","parent":"root","filename":"file.bin","contentId":"c1","size":104857600,"version":"v2"}})";

// Saves the file once per iteration through `save`, which is given the
// client and the caller's bytes.
template <class Save>
void saveThroughClient(benchmark::State& state, const char* socketName, Save save) {
    TestWorker worker(fixture().temp / socketName);
    std::atomic<std::size_t> lineBytes{0};
    serveDiscarding(worker, savedItem, lineBytes);
    ContentSocketClient client(worker.socketPath().string(), 60);
    const Bytes& bytes = savedBytes();
    measure(state, [&] {
        benchmark::DoNotOptimize(save(client, bytes));
        if (!carriedTheFile(lineBytes)) state.SkipWithError("the line did not carry the file");
    });
}

void BM_SocketClientCreate100MiB(benchmark::State& state) {
    saveThroughClient(state, "c.sock", [](ContentSocketClient& client, const Bytes& bytes) {
        return client.createReceipt("root", std::nullopt, "file.bin", bytes, std::nullopt, false);
    });
}
BENCHMARK(BM_SocketClientCreate100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SocketClientModify100MiB(benchmark::State& state) {
    saveThroughClient(state, "m.sock",
                      [](ContentSocketClient& client, const Bytes& bytes) { return client.modify("f1", "v1", bytes); });
}
BENCHMARK(BM_SocketClientModify100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("100 MiB socket fetch time / plain read", "BM_SocketClientFetch100MiB", "time_x_read",
                           Goal::atMost(8));
        runs.reportCounter("100 MiB socket fetch peak memory / plain read's", "BM_SocketClientFetch100MiB",
                           "peak_x_read", Goal::atMost(4));
        runs.reportCounter("100 MiB socket fetch, slashes escaped, time / plain read",
                           "BM_SocketClientFetchEscaped100MiB", "time_x_read", Goal::atMost(8));
        runs.reportCounter("100 MiB socket fetch, slashes escaped, peak memory / plain read's",
                           "BM_SocketClientFetchEscaped100MiB", "peak_x_read", Goal::atMost(4));
        runs.reportCounter("100 MiB socket create peak memory beyond its bytes / plain read's",
                           "BM_SocketClientCreate100MiB", "peak_x_read", Goal::atMost(0.1));
        runs.reportCounter("100 MiB socket modify peak memory beyond its bytes / plain read's",
                           "BM_SocketClientModify100MiB", "peak_x_read", Goal::atMost(0.1));
        runs.reportCounter("100 MiB socket create time / plain read", "BM_SocketClientCreate100MiB",
                           "time_x_read", Goal::atMost(8));
    });
}
