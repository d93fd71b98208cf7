// One 100 MiB object fetched through ContentCloudClient from the loopback
// HTTP server (a separate process serving the bytes in place), against a
// plain read of the same file and a read plus SHA-256. Each case reports its
// throughput and its peak resident growth as a multiple of the object size.
// Goals: the cloud fetch within 2x the time of read plus SHA-256 and within
// 2x the object in memory.
//
// The same 100 MiB file as an end-to-end encrypted drive's file object (its
// envelope about 178 MiB of JSON) fetched through EncryptedContentCloudClient,
// against the former road of the same bytes (the envelope decoded as a
// record, then opened): the peak growth of each as a multiple of the
// envelope. Goal: the client within 2x the envelope (no more than two forms
// of the object held at once).
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/EncryptedContentCloudClient.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEnvelopeDecryptor.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/EncryptedDriveFixtures.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

#include "BenchGoalRun.hpp"

namespace {

constexpr std::size_t objectBytes = std::size_t{100} << 20;

std::string objectPath;
std::string objectId;
// The encrypted drive holding the same bytes as "big.bin"; written by the
// parent, served by the child.
std::string encryptedDirectory;
std::string fileLogicalId;
std::string fileCtId;
std::string fileScopeId;
std::size_t envelopeBytes = 0;
int serverPort = 0;
pid_t serverPid = -1;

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

// Peak growth over the resident size at the start of one iteration, as a
// multiple of the object size.
class PeakMeter {
public:
    void start() {
        resetPeak();
        base_ = statusKiB("VmRSS:");
    }
    void stop() { worst_ = std::max(worst_, statusKiB("VmHWM:") - base_); }
    void report(benchmark::State& state) const {
        state.counters["peak_growth_MiB"] = static_cast<double>(worst_) / 1024.0;
        state.counters["peak_growth_x_object"] = static_cast<double>(worst_) * 1024.0 / objectBytes;
    }

private:
    long base_ = 0;
    long worst_ = 0;

public:
    long worstKiB() const { return worst_; }
};

void reportAgainstEnvelope(benchmark::State& state, const PeakMeter& meter) {
    state.counters["peak_growth_MiB"] = static_cast<double>(meter.worstKiB()) / 1024.0;
    state.counters["peak_growth_x_envelope"] = static_cast<double>(meter.worstKiB()) * 1024.0 / envelopeBytes;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> readFile() {
    std::ifstream in(objectPath, std::ios::binary);
    std::vector<std::uint8_t> bytes(objectBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void BM_PlainRead(benchmark::State& state) {
    PeakMeter meter;
    for (auto _ : state) {
        meter.start();
        auto bytes = readFile();
        benchmark::DoNotOptimize(bytes.data());
        meter.stop();
    }
    meter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * objectBytes));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadAndSha256(benchmark::State& state) {
    PeakMeter meter;
    for (auto _ : state) {
        meter.start();
        auto bytes = readFile();
        auto digest = orvel::sync_model::Sha256::hex(bytes);
        if (digest != objectId) state.SkipWithError("digest differs");
        meter.stop();
    }
    meter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * objectBytes));
}
BENCHMARK(BM_ReadAndSha256)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CloudFetch(benchmark::State& state) {
    auto endpoint = orvel::platform::url::Url::parse("http://127.0.0.1:" + std::to_string(serverPort));
    orvel::sync_model::ContentCloudClient client(*endpoint, "bench", "bench-token");
    PeakMeter meter;
    for (auto _ : state) {
        meter.start();
        auto fetched = client.fetch(objectId);
        if (fetched.bytes.size() != objectBytes) state.SkipWithError("short object");
        benchmark::DoNotOptimize(fetched.bytes.data());
        meter.stop();
    }
    meter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * objectBytes));
}
BENCHMARK(BM_CloudFetch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EncryptedCloudFetch(benchmark::State& state) {
    auto endpoint = orvel::platform::url::Url::parse("http://127.0.0.1:" + std::to_string(serverPort));
    orvel::sync_model::EncryptedContentCloudClient client(*endpoint, "bench", "bench-token",
                                                           orvel::test_support::encrypted_drive::recipientPrivateRaw(),
                                                           {orvel::test_support::encrypted_drive::signerSpki()});
    PeakMeter meter;
    for (auto _ : state) {
        meter.start();
        auto fetched = client.fetch(fileLogicalId);
        if (fetched.bytes.size() != objectBytes) state.SkipWithError("short object");
        benchmark::DoNotOptimize(fetched.bytes.data());
        meter.stop();
    }
    reportAgainstEnvelope(state, meter);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * objectBytes));
}
BENCHMARK(BM_EncryptedCloudFetch)->Unit(benchmark::kMillisecond)->Iterations(3);

// The former road of a file object's body: decoded as a record, then opened
// with its stored text and its file bytes.
void BM_EncryptedRecordOpen(benchmark::State& state) {
    auto endpoint = orvel::platform::url::Url::parse("http://127.0.0.1:" + std::to_string(serverPort));
    const orvel::sync_model::DriveConnection connection(*endpoint, "bench", "bench-token", nullptr);
    PeakMeter meter;
    for (auto _ : state) {
        meter.start();
        auto body = connection.requestData(orvel::sync_model::drivePath("bench", "/e2ee/object/" + fileCtId),
                                           "application/json", orvel::sync_model::DriveReplyLimits::envelopeBytes);
        const auto envelope = orvel::sync_model::OrvelSecretEnvelope::decodeText(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        std::vector<std::uint8_t>().swap(body);
        auto opened = orvel::sync_model::OrvelEnvelopeDecryptor::decrypt(
            envelope, fileCtId, fileLogicalId, fileScopeId, orvel::test_support::encrypted_drive::recipientPrivateRaw());
        if (opened.fileBytes.size() != objectBytes) state.SkipWithError("short object");
        benchmark::DoNotOptimize(opened.fileBytes.data());
        meter.stop();
    }
    reportAgainstEnvelope(state, meter);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * objectBytes));
}
BENCHMARK(BM_EncryptedRecordOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes the encrypted drive of the object file: its head, head commit and
// file envelope, one file each.
void writeEncryptedDrive() {
    namespace enc = orvel::test_support::encrypted_drive;
    const std::string bytes = readWhole(objectPath);
    const std::string stored =
        std::string(orvel::sync_model::OrvelFileBytes::binaryPrefix) +
        orvel::platform::encoding::base64Encode(orvel::platform::crypto::bytesOf(bytes));
    const enc::EncryptedDrive drive = enc::buildDrive({{"big.bin", stored}});
    encryptedDirectory = objectPath.substr(0, objectPath.rfind('/'));
    const auto& file = drive.files.at("big.bin");
    fileLogicalId = file.logicalId;
    fileCtId = file.ctId;
    fileScopeId = drive.scopeId;
    const orvel::platform::json::Json head{{"headCtId", drive.commitObject.ctId},
                                           {"epoch", 1},
                                           {"authority", drive.authority.encode()}};
    std::ofstream(encryptedDirectory + "/head.json") << head.dump();
    std::ofstream(encryptedDirectory + "/commit.json") << drive.commitObject.envelope.encode().dump();
    const std::string envelope = file.envelope.encode().dump();
    envelopeBytes = envelope.size();
    std::ofstream(encryptedDirectory + "/file.json") << envelope;
}

// Writes the object file: deterministic, incompressible-looking bytes.// Writes the object file: deterministic, incompressible-looking bytes.
void writeObject() {
    char dir[] = "/tmp/orvel-cloud-fetch-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    objectPath = std::string(dir) + "/object.bin";
    std::vector<std::uint8_t> bytes(objectBytes);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    objectId = orvel::sync_model::Sha256::hex(bytes);
    std::ofstream(objectPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}

// The server runs in a child process so that its threads and its copy of
// the object never count in this process's memory.
void startServer() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    serverPid = ::fork();
    if (serverPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        ::close(fds[0]);
        std::ifstream in(objectPath, std::ios::binary);
        auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
        orvel::test_support::LoopbackHttpServer server;
        server.setHandler([body](const orvel::test_support::RecordedRequest&) {
            orvel::test_support::HttpReply reply;
            reply.sharedBody = body;
            return reply;
        });
        const auto serveFile = [&server](const std::string& path, const std::string& file) {
            auto text = std::make_shared<const std::string>(readWhole(file));
            server.route("GET", path, [text](const orvel::test_support::RecordedRequest&) {
                orvel::test_support::HttpReply reply;
                reply.sharedBody = text;
                reply.headers = {{"Content-Type", "application/json"}};
                return reply;
            });
        };
        // Read in the child only, so its copies never count here.
        const auto commit = orvel::platform::json::parseStrict(readWhole(encryptedDirectory + "/head.json"));
        serveFile("/api/drive/bench/e2ee/head", encryptedDirectory + "/head.json");
        serveFile("/api/drive/bench/e2ee/object/" + commit.at("headCtId").get<std::string>(),
                  encryptedDirectory + "/commit.json");
        serveFile("/api/drive/bench/e2ee/object/" + fileCtId, encryptedDirectory + "/file.json");
        const int port = server.port();
        if (::write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::_Exit(1);
        ::close(fds[1]);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &serverPort, sizeof serverPort) != static_cast<ssize_t>(sizeof serverPort)) std::abort();
    ::close(fds[0]);
}

}  // namespace

int main(int argc, char** argv) {
    writeObject();
    writeEncryptedDrive();
    startServer();
    const int status =
        orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
            using orvel::bench::Goal;
            runs.reportTimeRatio("100 MiB cloud fetch time / read + SHA-256", "BM_CloudFetch", "BM_ReadAndSha256",
                                 Goal::atMost(2));
            runs.reportCounter("100 MiB cloud fetch peak memory / object size", "BM_CloudFetch",
                               "peak_growth_x_object", Goal::atMost(2));
            runs.reportCounter("100 MiB encrypted fetch peak memory / envelope size", "BM_EncryptedCloudFetch",
                               "peak_growth_x_envelope", Goal::atMost(2));
        });
    ::kill(serverPid, SIGTERM);
    ::waitpid(serverPid, nullptr, 0);
    std::remove(objectPath.c_str());
    for (const char* name : {"/head.json", "/commit.json", "/file.json"}) {
        std::remove((encryptedDirectory + name).c_str());
    }
    ::rmdir(objectPath.substr(0, objectPath.rfind('/')).c_str());
    return status;
}
