// Volume wire codec: reading a payload into its typed value (and checking it,
// for a request), against parsing the same JSON text with nlohmann-json alone
// (nlohmann::json::parse into a DOM, no typed reading). Each benchmark
// reports `parse_ns`, the plain parse of the same bytes measured right after
// it in the same process, and `ratio`, its own time per payload over that.
//
//   WriteChunk2048       decodeRequest of an "overlay.write" chunk of 2048
//                        bytes through an open (Base64 decode, open-handle,
//                        identifier and bound checks included)
//   DirectoryPage100     the keyed reading of a 100-entry directory page:
//                        strict parse + typed decode. Such a page is about
//                        50 KiB, so the codec itself refuses it (4096 bytes at
//                        most; the data plane asks for 4 entries a page); the
//                        benchmark times the same reading without the gate.
//   DirectoryPage4       a 4-entry page through the codec's decode.
//
// Run with --benchmark_repetitions=10 for medians and spread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "Platform/Json/JsonReader.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::trusted_ipc;
using orvel::platform::crypto::Bytes;
using Clock = std::chrono::steady_clock;
using Codec = TrustedXPCVolumeWireCodec;

TrustedVolumeAccess access() {
    return TrustedVolumeAccess{"session-1", std::string(64, 'a'), "0f3c2a9e-5b71-4d2c-9a8e-1b2c3d4e5f60",
                               std::string(64, 'c'), std::string(64, 'd')};
}

TrustedVolumeNode node(std::uint64_t inode) {
    TrustedVolumeNode value;
    value.inode = inode;
    value.sessionID = "session-1";
    value.mountID = std::string(64, 'a');
    value.handleID = "handle-" + std::to_string(inode);
    value.leaseID = "0f3c2a9e-5b71-4d2c-9a8e-1b2c3d4e5f60";
    value.viewHash = std::string(64, 'c');
    value.generationID = std::string(64, 'd');
    value.parentInode = 2;
    value.parentHandleID = "handle-2";
    value.name = "file-" + std::to_string(inode) + ".txt";
    value.kind = TrustedVolumeNodeKind::file;
    value.size = inode * 4096;
    value.itemVersion = "v" + std::to_string(inode);
    value.mode = 0600;
    value.createdMilliseconds = 1700000000000;
    value.modifiedMilliseconds = 1700000000000 + static_cast<std::int64_t>(inode);
    return value;
}

TrustedDirectoryPage page(std::size_t entries) {
    TrustedDirectoryPage value;
    for (std::size_t i = 0; i < entries; ++i) value.entries.push_back(TrustedDirectoryEntry{node(10 + i), i + 1});
    value.verifier = 77;
    return value;
}

double parseNanoseconds(const std::string& text, std::int64_t iterations) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(iterations);
}

template <typename Read>
void runAgainstParse(benchmark::State& state, const std::string& text, Read read) {
    const auto start = Clock::now();
    for (auto _ : state) read();
    const double own =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    const double parse = parseNanoseconds(text, state.iterations());
    state.counters["parse_ns"] = parse;
    state.counters["ratio"] = own / parse;
    state.counters["payload_bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_WriteChunk2048(benchmark::State& state) {
    Bytes content(2048);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const TrustedWriteChunkPayload chunk{
        "handle-7", TrustedVolumeOpenHandle{"open-1", access(), 7, "handle-7", TrustedVolumeOpenMode::readWrite},
        1048576, content, 1048576};
    const Bytes payload = Codec::encode(chunk);
    const TrustedXPCDataPlaneRequest request(
        TrustedXPCDataPlane::protocolVersion, std::string(TrustedXPCDataPlane::capabilitySet),
        TrustedXPCDataPlaneOperation::write, "session-1", std::string(64, 'b'), "request-1", 1, std::nullopt,
        std::nullopt, std::string("open-1"), std::string("mutation-1"), 0, false, payload);
    runAgainstParse(state, std::string(payload.begin(), payload.end()), [&] {
        benchmark::DoNotOptimize(Codec::decodeRequest<TrustedWriteChunkPayload>(request));
    });
}
BENCHMARK(BM_WriteChunk2048);

void BM_DirectoryPage100(benchmark::State& state) {
    const std::string text = TrustedVolumeWireCoding<TrustedDirectoryPage>::encode(page(100)).dump();
    runAgainstParse(state, text, [&] {
        const auto json = orvel::platform::json::parseStrict(text);
        benchmark::DoNotOptimize(TrustedVolumeWireCoding<TrustedDirectoryPage>::decode(orvel::platform::json::JsonView(json)));
    });
}
BENCHMARK(BM_DirectoryPage100);

void BM_DirectoryPage4(benchmark::State& state) {
    const Bytes payload = Codec::encode(page(4));
    runAgainstParse(state, std::string(payload.begin(), payload.end()),
                    [&] { benchmark::DoNotOptimize(Codec::decode<TrustedDirectoryPage>(payload)); });
}
BENCHMARK(BM_DirectoryPage4);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("2048-byte write chunk decode / JSON parse", "BM_WriteChunk2048", "ratio", Goal::atMost(2));
        runs.reportCounter("100-entry directory page decode / JSON parse", "BM_DirectoryPage100", "ratio",
                           Goal::atMost(2));
        runs.reportCounter("4-entry directory page decode / JSON parse", "BM_DirectoryPage4", "ratio", Goal::none());
    });
}
