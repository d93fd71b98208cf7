// A 1 MiB write through the native backend's "overlay.write", against the
// chunked content store's own ingest of the same bytes and against the two
// steps each chunk is made of, measured in the same run on the same disk.
//
//   write     512 chunks of 2048 bytes sent through `dataPlane` as a mount
//             adapter sends them, no acknowledgement between them, the last
//             one committing the assembled write; on a fresh volume.
//   ingest    `TrustedChunkedContentAuthority::storeBytes` of the same
//             1 MiB into an empty store.
//   stage     `stageProjectionWriteChunk` of the 511 chunks before the last
//             of another write of the same bytes, straight on the view store.
//   control   511 keyed control decisions through `decide`, each shaped as a
//             chunk's acknowledgement (a new replay key each, retained until
//             acknowledged).
//
// `per chunk` is a row's time over its 512 (or 511) steps; `goal` is the
// write's time per chunk over stage + control per step, which should stay at
// most 1.5; `ratio` the write over the ingest. Each row runs `ORVEL_NATIVE_
// WRITE_BENCH_RUNS` times (3 when unset) on volumes of its own, and the
// median is reported.
//
// The volumes live in temporary directories below $TMPDIR (the system's
// temporary directory when unset); the program refuses a tmpfs, where the
// syncs would cost nothing.
//
// Figures (release preset, ext4 on a virtio disk, other builds running;
// median of 3 runs):
//
//   row        total ms   per chunk
//   write        8695.3      16.983
//   ingest          8.8           -
//   stage        3081.4       6.030
//   control      2974.8       5.821
//
//   goal 1.43 (write per chunk over stage + control); ratio write/ingest 994.
//
//   A second run on the same machine (load 6): write 8039.8 ms (15.703 per
//   chunk), ingest 10.3, stage 6.502 and control 5.508 per step; goal 1.31,
//   ratio 784. A third beside two test suites (load 9 to 10): write 15873.2
//   ms (31.002 per chunk), ingest 27.6, stage 14.277 and control 14.800 per
//   step; goal 1.07, ratio 575: the syncs slow down together.
//
//   The write is its 512 stagings and 511 acknowledgements plus what every
//   request costs besides: the replay lookup, the published and bound views,
//   the file's attributes in the base view, each an admitted store call or
//   a view store read that verifies the view, and, once, the assembled
//   write's preparation, commit and retirement. The ingest lays the same
//   1 MiB down as one content chunk and its manifest, with a handful of
//   syncs; a chunked write syncs each chunk's file and state in the view
//   store and each acknowledgement in the journal, some ten syncs a chunk,
//   which is what the ratio to the ingest measures.
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel::trusted_core_service;
using namespace orvel::trusted_core_service::native_authority_test_support;

constexpr std::size_t kWriteBytes = 1048576;
constexpr std::size_t kChunkBytes = 2048;
constexpr std::size_t kChunks = kWriteBytes / kChunkBytes;

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string content() {
    std::string text(kWriteBytes, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& c : text) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return text;
}

NativeAuthorityOptions benchOptions() {
    NativeAuthorityOptions options;
    options.viewLimits = orvel::trusted_core::TrustedViewStoreLimits::canonicalVector();
    options.viewLimits->maximumOverlayOperations = 1024;  // room for 512 chunk indexes
    return options;
}

// The chunk requests of one whole write of `bytes` to /docs/alpha.txt.
std::vector<Request> chunkRequests(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                                   const std::string& bytes, const std::string& mutationID) {
    std::vector<Request> requests;
    for (std::size_t i = 0; i < kChunks; ++i) {
        orvel::trusted_ipc::TrustedWriteChunkPayload payload;
        payload.handleID = kAlphaID;
        payload.offset = i * kChunkBytes;
        payload.bytes = bytesOf(bytes.substr(i * kChunkBytes, kChunkBytes));
        payload.totalBytes = static_cast<std::int64_t>(bytes.size());
        requests.push_back(volume.request(session, Operation::write,
                                          orvel::trusted_ipc::TrustedXPCVolumeWireCodec::encode(payload),
                                          mutationID + "-" + std::to_string(i), std::nullopt, mutationID,
                                          static_cast<std::int64_t>(i), i + 1 == kChunks));
    }
    return requests;
}

double writeRow(const std::string& bytes) {
    NativeAuthorityVolume volume(benchOptions());
    const auto session = volume.mountSession();
    const auto requests = chunkRequests(volume, session, bytes, "bench-write");
    const auto start = Clock::now();
    for (const auto& request : requests) {
        const Reply reply = volume.send(session, request);
        if (!reply.ok()) throw std::runtime_error("write refused");
    }
    return millisecondsSince(start);
}

double ingestRow(const std::string& bytes) {
    const orvel::test_support::TempTree tree;
    fs::create_directory(tree.root() / "store");
    fs::permissions(tree.root() / "store", fs::perms::owner_all);
    const orvel::trusted_core::TrustedChunkedContentAuthority store(
        tree.root() / "store" / "content-chunks-v2", tree.root() / "store" / "content-manifests-v2", 536870912);
    const Bytes data = bytesOf(bytes);
    const auto start = Clock::now();
    const auto reference = store.storeBytes(data);
    const double elapsed = millisecondsSince(start);
    if (reference.logicalLength != static_cast<std::int64_t>(bytes.size())) throw std::runtime_error("ingest size");
    return elapsed;
}

double stageRow(const std::string& bytes) {
    NativeAuthorityVolume volume(benchOptions());
    const auto session = volume.mountSession();
    const auto published = volume.store().publishedView();
    const auto file = volume.view().projectionAttributes(volume.genesis(), kAlphaID);
    orvel::trusted_core::TrustedProjectionWriteAssemblyChunk chunk;
    chunk.recoveryIdentityHash = session.peer.recoveryIdentityHash;
    chunk.scopeBindingHash = repeated('5');
    chunk.ownerMountID = session.scope.mountID;
    chunk.ownerLeaseID = session.scope.leaseID;
    chunk.createdAtMilliseconds = volume.now.load();
    chunk.expiresAtMilliseconds = volume.now.load() + 300000;
    chunk.view = Coordinate{published.viewHash, published.generationID, published.routeHash};
    chunk.mutationID = "bench-stage";
    chunk.logicalID = file.logicalID;
    chunk.handleID = file.logicalID;
    chunk.inode = file.metadata.inode;
    chunk.baseItemVersion = file.itemVersion;
    chunk.totalBytes = static_cast<std::int64_t>(bytes.size());
    const auto start = Clock::now();
    for (std::size_t i = 0; i + 1 < kChunks; ++i) {
        chunk.chunkIndex = static_cast<std::int64_t>(i);
        chunk.offset = i * kChunkBytes;
        chunk.bytes = bytesOf(bytes.substr(i * kChunkBytes, kChunkBytes));
        chunk.finalChunk = false;
        static_cast<void>(volume.view().stageProjectionWriteChunk(chunk));
    }
    return millisecondsSince(start);
}

double controlRow() {
    NativeAuthorityVolume volume(benchOptions());
    const auto session = volume.mountSession();
    const Bytes ack = bytesOf("{\"acceptedChunkIndex\":0}");
    const auto start = Clock::now();
    for (std::size_t i = 0; i + 1 < kChunks; ++i) {
        const std::string requestID = volume.requestID("bench-control-" + std::to_string(i));
        TrustedUnifiedReplayResult result;
        result.ok = true;
        result.message = "overlay.write";
        result.payload = ack;
        TrustedUnifiedDecision decision;
        decision.decisionID = "xpc-overlay.write-" + requestID;
        decision.expectedViewHash = volume.store().publishedView().viewHash;
        decision.replayKey =
            TrustedUnifiedReplayKey{session.peer.recoveryIdentityHash, "overlay.write", "bench-control",
                                    static_cast<std::int64_t>(i)};
        decision.replayCursorRequestID = requestID;
        decision.replayDigest = repeated('d');
        decision.replayResult = result;
        decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
        static_cast<void>(volume.store().decide(decision));
    }
    return millisecondsSince(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool onTmpfs(const fs::path& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

}  // namespace

int main() {
    try {
        if (onTmpfs(fs::temp_directory_path())) {
            std::fprintf(stderr, "the temporary directory is a tmpfs; set TMPDIR to a directory on a disk\n");
            return 2;
        }
        int runs = 3;
        if (const char* text = std::getenv("ORVEL_NATIVE_WRITE_BENCH_RUNS")) runs = std::max(1, std::atoi(text));
        const std::string bytes = content();

        std::vector<double> write, ingest, stage, control;
        const auto row = [](const char* name, const std::function<double()>& body) {
            try {
                return body();
            } catch (const std::exception& error) {
                throw std::runtime_error(std::string(name) + ": " + error.what());
            }
        };
        for (int run = 0; run < runs; ++run) {
            write.push_back(row("write", [&] { return writeRow(bytes); }));
            ingest.push_back(row("ingest", [&] { return ingestRow(bytes); }));
            stage.push_back(row("stage", [&] { return stageRow(bytes); }));
            control.push_back(row("control", [] { return controlRow(); }));
        }
        const double writeMs = median(write);
        const double ingestMs = median(ingest);
        const double stageStep = median(stage) / static_cast<double>(kChunks - 1);
        const double controlStep = median(control) / static_cast<double>(kChunks - 1);
        const double writeStep = writeMs / static_cast<double>(kChunks);

        std::printf("%-10s %12s %12s\n", "row", "total ms", "per chunk");
        std::printf("%-10s %12.1f %12.3f\n", "write", writeMs, writeStep);
        std::printf("%-10s %12.1f %12s\n", "ingest", ingestMs, "-");
        std::printf("%-10s %12.1f %12.3f\n", "stage", median(stage), stageStep);
        std::printf("%-10s %12.1f %12.3f\n", "control", median(control), controlStep);
        std::printf("ratio write/ingest %.1f; goal write per chunk / (stage + control) %.2f (at most 1.5)\n",
                    writeMs / ingestMs, writeStep / (stageStep + controlStep));
        std::printf("runs %d; every row the median of its runs\n", runs);
        orvel::bench::reportRatio("1 MiB write per chunk / (staged chunk + control decision)",
                                  writeStep / (stageStep + controlStep), orvel::bench::Goal::atMost(1.5));
        orvel::bench::reportRatio("1 MiB write / chunk store ingest", writeMs / ingestMs, orvel::bench::Goal::none());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
