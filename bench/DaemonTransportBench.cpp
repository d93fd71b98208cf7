// Round trips per second through DaemonSocketClient against the test worker,
// compared with a bare socket echo of the same line; and one content.fetch
// reply of a 100 MiB file: throughput and the client's peak memory.
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/TestWorker.hpp"

#include "BenchGoalRun.hpp"

namespace {

using orvel::sync_model::DaemonSocketClient;
using orvel::sync_model::UnixLineSocket;
using orvel::sync_model::testing::TempDirectory;
using orvel::sync_model::testing::TestWorker;
using orvel::sync_model::testing::WorkerConnection;

const std::string runtimeInfoLine = R"({"method":"runtime.info"})";

// Matches the key as a prefix, so callers pass the colon too. std::stol skips the padding and
// stops at the unit: "VmRSS:   5120 kB" gives 5120. -1 means that no line matched.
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

void BM_ContentFetch100MiB(benchmark::State& state) {
    TempDirectory temp;
    TestWorker worker(temp / "w.sock");
    const std::size_t fileBytes = 100u * 1024 * 1024;
    // A content.fetch reply carries the file as Base64 (4 characters per 3 bytes).
    std::string reply = R"({"ok":true,"result":{"contentId":"c1","bytesBase64":")";
    // The division rounds up to whole groups of three: (104857600 + 2) / 3 * 4 = 139810136
    // characters, about 133.3 MiB for a 100 MiB file.
    reply.append((fileBytes + 2) / 3 * 4, 'Q');
    reply += "\"}}\n";
    worker.setHandler([&](WorkerConnection& c) {
        // The request is read but not looked at; whatever it asks, the answer is the prepared
        // reply.
        c.readLine();
        c.write(reply);
    });
    worker.start();
    UnixLineSocket socket(worker.socketPath().string(), 30);
    long peakDeltaKiB = 0;
    for (auto _ : state) {
        // The reset must come before the base is read, so that VmHWM starts from about the same
        // level as VmRSS. The reply built above is already resident here and is part of the base,
        // so the difference leaves it out.
        resetPeak();
        long base = statusKiB("VmRSS:");
        std::string line = socket.request(R"({"id":"f","method":"content.fetch","version":"v1"})");
        // Keeps the worst pass, not the mean. The received line is destroyed at the end of each
        // pass, before the next reset.
        peakDeltaKiB = std::max(peakDeltaKiB, statusKiB("VmHWM:") - base);
        benchmark::DoNotOptimize(line.data());
    }
    // Counts the Base64 reply, not the decoded file. This call yields the bytes_per_second counter
    // that main compares.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
    state.counters["reply_MiB"] = static_cast<double>(reply.size()) / (1024.0 * 1024.0);
    state.counters["peak_client_MiB"] = static_cast<double>(peakDeltaKiB) / 1024.0;
    // KiB to bytes, over the file size: a growth of 204800 KiB gives 2.0. One copy of the reply
    // alone costs about 1.33.
    state.counters["peak_per_file_size"] = static_cast<double>(peakDeltaKiB) * 1024.0 / static_cast<double>(fileBytes);
}
BENCHMARK(BM_ContentFetch100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string bareExchange(const std::string& path, const std::string& line);

// The same reply read by a bare blocking client, for scale.
void BM_BareFetch100MiB(benchmark::State& state) {
    TempDirectory temp;
    TestWorker worker(temp / "w.sock");
    // 133.3 MiB rounded up. Filler without JSON is enough, since the bare client looks only for
    // the newline.
    std::string reply(134u * 1024 * 1024, 'Q');
    reply += "\n";
    worker.setHandler([&](WorkerConnection& c) {
        c.readLine();
        c.write(reply);
    });
    worker.start();
    for (auto _ : state) benchmark::DoNotOptimize(bareExchange(worker.socketPath().string(), "{}"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_BareFetch100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A bare client: connect, write the line, read up to the newline, close.
std::string bareExchange(const std::string& path, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first because the memcpy below copies the path without its terminator.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return {};
    }
    // The newline ends the request for the worker's readLine. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the benchmark.
    std::string out = line + "\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is a closed peer, a negative value an error; both return what has arrived so far.
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        // Searches only the new chunk, so the cost stays linear over the 34,305 or more reads of
        // the 134 MiB reply. The newline stays in the result.
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) break;
    }
    ::close(fd);
    return reply;
}

void BM_BareSocketEcho(benchmark::State& state) {
    TempDirectory temp;
    TestWorker worker(temp / "w.sock");
    worker.setHandler([](WorkerConnection& c) {
        if (auto line = c.readLine()) c.writeLine(*line);
    });
    worker.start();
    // Built once, outside the timed loop.
    const std::string path = worker.socketPath().string();
    for (auto _ : state) benchmark::DoNotOptimize(bareExchange(path, runtimeInfoLine));
    state.SetItemsProcessed(state.iterations());
}
// Wall time, because a round trip is mostly waiting for the other side, which this thread's CPU
// time would miss.
BENCHMARK(BM_BareSocketEcho)->UseRealTime();

void BM_DaemonSocketClientRuntimeInfo(benchmark::State& state) {
    TempDirectory temp;
    TestWorker worker(temp / "w.sock");
    worker.start();
    // One client serves all iterations, so its construction is not timed, whereas bareExchange
    // opens a new socket for every call.
    DaemonSocketClient client(worker.socketPath().string(), 30);
    for (auto _ : state) benchmark::DoNotOptimize(client.runtimeInfo());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonSocketClientRuntimeInfo)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // These strings repeat the benchmark function names, so a rename must be made here too.
        // Lower is better: 30 µs against 20 µs gives 1.5 and meets the goal.
        runs.reportTimeRatio("runtime.info round trip: client / bare echo", "BM_DaemonSocketClientRuntimeInfo",
                             "BM_BareSocketEcho", Goal::atMost(2));
        // Higher is better here. Comparing rates rather than times evens out the slightly
        // different reply sizes.
        runs.reportCounterRatio("100 MiB content.fetch rate: client / bare reader", "BM_ContentFetch100MiB",
                                "bytes_per_second", "BM_BareFetch100MiB", "bytes_per_second", Goal::atLeast(0.9));
        runs.reportCounter("100 MiB content.fetch: client peak memory / file size", "BM_ContentFetch100MiB",
                           "peak_per_file_size", Goal::atMost(3));
    });
}
